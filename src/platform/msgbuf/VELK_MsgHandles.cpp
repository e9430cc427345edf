// Checked handles.
//
// A handle's 16 bytes:
//   opaque[0] = generation << 24 | slot index     (index: 24 bits, generation: 40 bits)
//   opaque[1] = Seal(opaque[0])                   keyed with this process's random key
// A slot's generation is odd while a handle is live in it and even while it is free, so a
// zero-filled handle (generation 0) is never live and a destroyed one stops matching as soon
// as it is destroyed. The seal is a bijection of opaque[0], so a live handle with any bit of
// opaque[0] changed fails it, and a handle from another process (other keys) or made up
// passes it only by a 1 in 2^64 chance. A live slot keeps its handle's seal, which lookups
// compare.
//
// Slots live in chunks that are allocated on demand and never moved or freed, so looking up a
// handle reads only atomics and takes no lock, even while other threads create and destroy
// handles. Creating and destroying take no lock either: each thread keeps a stock of free
// slots and released records, and goes to the table's mutex only to refill or empty it, a
// batch at a time (VELK_MsgTable.cpp). Ending a handle is one compare-exchange of its slot's
// generation, so that of two threads destroying one handle only one succeeds.
#include "VELK_MsgHandles.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <mutex>
#include <new>
#include <type_traits>

namespace velk::msg {

namespace {

// Records bigger than this are freed rather than pooled.
constexpr size_t kPooledItems = 64;
constexpr size_t kPooledBytes = 1024;

bool Poolable(const SharedRecord& shared) noexcept {
    return shared.record.items.capacity() <= kPooledItems &&
           shared.record.arena.capacity() <= kPooledBytes;
}

#if defined(_WIN32)

// Windows: the compiler emulates thread-locals there, in storage that its runtime may free
// before the thread-local destructors run, so a drain at a thread-local's end would meet a
// fresh, empty stock. The stock lives on the heap instead, found through a TLS slot of the
// system's, and the image's TLS callback drains it when the thread ends: after the images that
// use this library have ended their part of the thread, as the system ends images in the
// reverse order of their start.

// Shared by the threads that have no stock of their own: one whose stock went back, one for
// which there was no memory or TLS slot. Closed, so it holds nothing and is never written.
constinit ThreadStock g_unstocked = {{}, 0, {}, 0, false, true};

// The TLS slot of the stocks; allocated when the image is loaded, before any of its code runs.
DWORD g_stockSlot = TLS_OUT_OF_INDEXES;

ThreadStock* NewStock() noexcept {
    auto* stock = new (std::nothrow) ThreadStock{};
    if (stock == nullptr) {
        return &g_unstocked;
    }
    if (!TlsSetValue(g_stockSlot, stock)) {
        delete stock;
        return &g_unstocked;
    }
    return stock;
}

ThreadStock& Stock() noexcept {
    if (g_stockSlot == TLS_OUT_OF_INDEXES) [[unlikely]] {
        return g_unstocked;
    }
    // TlsGetValue clears the thread's last error, which is the caller's.
    const DWORD error = GetLastError();
    auto* stock = static_cast<ThreadStock*>(TlsGetValue(g_stockSlot));
    if (stock == nullptr) [[unlikely]] {
        stock = NewStock();
    }
    SetLastError(error);
    return *stock;
}

// Runs under the loader lock. Draining takes the table's mutex, which is never held while
// waiting for the loader: the only call under it that could load a module draws the handle
// key, before any stock holds a slot to drain.
void NTAPI StockCallback(PVOID, DWORD reason, PVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_stockSlot = TlsAlloc();
        break;
    case DLL_THREAD_DETACH:
        if (g_stockSlot != TLS_OUT_OF_INDEXES) {
            auto* stock = static_cast<ThreadStock*>(TlsGetValue(g_stockSlot));
            if (stock != nullptr && stock != &g_unstocked) {
                g_table.Drain(*stock);
                TlsSetValue(g_stockSlot, &g_unstocked);
                delete stock;
            }
        }
        break;
    case DLL_PROCESS_DETACH:
        // Unloaded while the process goes on: the slot goes back. What the other threads'
        // stocks hold stays, as the table does.
        if (reserved == nullptr && g_stockSlot != TLS_OUT_OF_INDEXES) {
            TlsFree(g_stockSlot);
            g_stockSlot = TLS_OUT_OF_INDEXES;
        }
        break;
    default:
        break;
    }
}

// The image's TLS directory lists the callbacks of the .CRT$XL* sections, in name order.
[[gnu::section(".CRT$XLM"), gnu::used]] const PIMAGE_TLS_CALLBACK g_stockCallback = StockCallback;

#else

// Zero-initialised and trivially destructible, so that reaching it costs no initialisation
// check.
thread_local ThreadStock t_stock;

// Gives the thread's stock back when the thread ends. Constructed on the thread's first use of
// its stock, which registers the destructor.
struct StockDrain {
    void Arm() noexcept {}
    ~StockDrain() { g_table.Drain(t_stock); }
};
thread_local StockDrain t_drain;

ThreadStock& Stock() noexcept {
    ThreadStock* address = &t_stock;
#if defined(__GNUC__)
    // Keeps the address in a register: the compiler would otherwise look the thread-local up
    // again, a call each time, at every use.
    asm("" : "+r"(address));
#endif
    ThreadStock& stock = *address;
    if (!stock.drainArmed) [[unlikely]] {
        stock.drainArmed = true;
        t_drain.Arm();
    }
    return stock;
}

#endif

} // namespace

// The slot table is never torn down: a lookup without a lock must never meet a freed chunk,
// also not from another library's static destructors at exit. What its pool holds at exit
// stays reachable.
constinit SlotTable g_table;
static_assert(std::is_trivially_destructible_v<SlotTable>);

int32_t SlotTable::Reserve(uint32_t& index, SharedRecord** record) noexcept {
    ThreadStock& stock = Stock();
    if (stock.slotCount == 0) [[unlikely]] {
        if (stock.closed) {
            return ReserveUnstocked(index, record);
        }
        if (const int32_t rc = Refill(stock); rc != VELK_MSG_OK) {
            return rc;
        }
    }
    index = stock.slots[--stock.slotCount];
    if (record == nullptr) {
        return VELK_MSG_OK;
    }
    *record = stock.recordCount > 0 ? stock.records[--stock.recordCount]
                                    : new (std::nothrow) SharedRecord();
    if (*record == nullptr) {
        stock.slots[stock.slotCount++] = index;
        return VELK_MSG_E_NOMEM;
    }
    return VELK_MSG_OK;
}

void SlotTable::Cancel(uint32_t index) noexcept {
    GiveSlot(Stock(), index);
}

void SlotTable::GiveSlot(ThreadStock& stock, uint32_t index) noexcept {
    if (stock.slotCount < kStockSlots && !stock.closed) [[likely]] {
        stock.slots[stock.slotCount++] = index;
        return;
    }
    GiveSlotToTable(stock, index);
}

int32_t SlotTable::Remove(const VELK_DataHandle& handle) noexcept {
    Slot* slot = Find(handle);
    if (slot == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    // Of two threads ending one handle, only one moves the generation on.
    uint64_t generation = handle.opaque[0] >> kIndexBits;
    if (!slot->generation.compare_exchange_strong(generation, (generation + 1) & kGenerationMask,
                                                  std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
        return VELK_MSG_E_HANDLE;
    }
    // The slot is this thread's now: no exchange needed.
    SharedRecord* record = slot->record.load(std::memory_order_relaxed);
    slot->record.store(nullptr, std::memory_order_relaxed);
    ThreadStock& stock = Stock();
    GiveSlot(stock, static_cast<uint32_t>(handle.opaque[0] & kIndexMask));
    if (record->DropReference()) {
        Keep(stock, record);
    }
    return VELK_MSG_OK;
}

SharedRecord* SlotTable::NewRecord() {
    ThreadStock& stock = Stock();
    if (stock.recordCount > 0) {
        return stock.records[--stock.recordCount];
    }
    {
        std::lock_guard<os::StaticMutex> lock(m_mutex);
        if (m_pooled > 0) {
            return m_pool[--m_pooled];
        }
    }
    return new SharedRecord();
}

void SlotTable::Recycle(SharedRecord* shared) noexcept {
    Keep(Stock(), shared);
}

void SlotTable::Keep(ThreadStock& stock, SharedRecord* shared) noexcept {
    if (!Poolable(*shared)) {
        delete shared;
        return;
    }
    // Clearing keeps the capacity; it costs only the wipe of the values' bytes.
    shared->record.Clear();
    shared->m_refs.store(1, std::memory_order_relaxed);
    if (stock.recordCount < kStockRecords && !stock.closed) [[likely]] {
        stock.records[stock.recordCount++] = shared;
        return;
    }
    KeepInTable(stock, shared);
}

int32_t Install(RecordRef&& record, VELK_DataHandle* target) noexcept {
    if (Slot* slot = g_table.Find(*target)) {
        slot->Replace(std::move(record));
        return VELK_MSG_OK;
    }
    uint32_t index = 0;
    if (const int32_t rc = g_table.Reserve(index, nullptr); rc != VELK_MSG_OK) {
        return rc;
    }
    Reservation(index).Publish(std::move(record), target);
    return VELK_MSG_OK;
}

} // namespace velk::msg

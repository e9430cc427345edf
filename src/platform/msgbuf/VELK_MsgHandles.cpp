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
// batch at a time. Ending a handle is one compare-exchange of its slot's generation, so that
// of two threads destroying one handle only one succeeds.
#include "VELK_MsgHandles.h"

#include "VELK_OS.h"

#include <chrono>
#include <mutex>
#include <new>
#include <type_traits>

namespace velk::msg {

namespace {

// The finaliser of MurmurHash3: a bijective mix of 64 bits, to make keys from weak entropy.
constexpr uint64_t Mix(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Records bigger than this are freed rather than pooled.
constexpr size_t kPooledItems = 64;
constexpr size_t kPooledBytes = 1024;

// A thread keeps at most this many free slots and released records, and moves half as many
// at once between its stock and the table. Free slots in other threads' stocks are not
// available to a thread, so the table can run out of slots up to this many per thread early.
constexpr uint32_t kStockSlots = 64;
constexpr uint32_t kStockRecords = 16;

bool Poolable(const SharedRecord& shared) noexcept {
    return shared.record.items.capacity() <= kPooledItems &&
           shared.record.arena.capacity() <= kPooledBytes;
}

} // namespace

struct ThreadStock {
    uint32_t slots[kStockSlots];
    uint32_t slotCount;
    SharedRecord* records[kStockRecords];
    uint32_t recordCount;
    bool drainArmed; // the drain at the thread's exit is registered
    // Drained at the thread's exit: whatever the thread still does (other thread-local
    // destructors) goes straight to the table, so that nothing stays behind in the stock.
    bool closed;
};

namespace {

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

} // namespace

// Records to free once the table's mutex is released.
class SlotTable::FreeLater {
public:
    FreeLater() = default;
    FreeLater(const FreeLater&) = delete;
    FreeLater& operator=(const FreeLater&) = delete;
    ~FreeLater() {
        for (uint32_t i = 0; i < m_count; ++i) {
            delete m_records[i];
        }
    }
    void Add(SharedRecord* record) noexcept { m_records[m_count++] = record; }

private:
    SharedRecord* m_records[kStockRecords + 1] = {};
    uint32_t m_count = 0;
};

// The slot table is never torn down: a lookup without a lock must never meet a freed chunk,
// also not from another library's static destructors at exit. What its pool holds at exit
// stays reachable.
constinit SlotTable g_table;
static_assert(std::is_trivially_destructible_v<SlotTable>);

int32_t SlotTable::Reserve(uint32_t& index, SharedRecord** record) noexcept {
    ThreadStock& stock = Stock();
    if (stock.slotCount == 0) {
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

int32_t SlotTable::Refill(ThreadStock& stock) noexcept {
    // A closed stock takes one slot at a time, which the caller uses at once.
    const uint32_t wanted = stock.closed ? 1 : kStockSlots / 2;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_keyed) {
        DrawKey();
        m_keyed = true;
    }
    int32_t rc = VELK_MSG_OK;
    while (stock.slotCount < wanted) {
        uint32_t index = m_freeHead;
        if (index != kNoSlot) {
            m_freeHead = At(index)->nextFree;
        } else {
            if (m_used == kMaxSlots) {
                rc = VELK_MSG_E_LIMIT;
                break;
            }
            if ((m_used & (kChunkSize - 1)) == 0) {
                Slot* chunk = new (std::nothrow) Slot[kChunkSize];
                if (chunk == nullptr) {
                    rc = VELK_MSG_E_NOMEM;
                    break;
                }
                m_chunks[m_used >> kChunkBits].store(chunk, std::memory_order_release);
            }
            index = m_used++;
        }
        stock.slots[stock.slotCount++] = index;
    }
    while (!stock.closed && stock.recordCount < kStockRecords / 2 && m_pooled > 0) {
        stock.records[stock.recordCount++] = m_pool[--m_pooled];
    }
    return stock.slotCount > 0 ? VELK_MSG_OK : rc;
}

void SlotTable::Cancel(uint32_t index) noexcept {
    GiveSlot(Stock(), index);
}

void SlotTable::GiveSlot(ThreadStock& stock, uint32_t index) noexcept {
    if (stock.slotCount < kStockSlots && !stock.closed) [[likely]] {
        stock.slots[stock.slotCount++] = index;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FreeSlotLocked(index);
    while (!stock.closed && stock.slotCount > kStockSlots / 2) {
        FreeSlotLocked(stock.slots[--stock.slotCount]);
    }
}

void SlotTable::FreeSlotLocked(uint32_t index) noexcept {
    At(index)->nextFree = m_freeHead;
    m_freeHead = index;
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
        std::lock_guard<std::mutex> lock(m_mutex);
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
    // Clearing keeps the capacity, and costs nothing: items and bytes are trivial.
    shared->record.Clear();
    shared->m_refs.store(1, std::memory_order_relaxed);
    if (stock.recordCount < kStockRecords && !stock.closed) [[likely]] {
        stock.records[stock.recordCount++] = shared;
        return;
    }
    // Records that neither the stock nor the pool keeps are freed outside the lock.
    FreeLater unpooled;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!PoolLocked(shared)) {
        unpooled.Add(shared);
    }
    while (!stock.closed && stock.recordCount > kStockRecords / 2) {
        SharedRecord* record = stock.records[--stock.recordCount];
        if (!PoolLocked(record)) {
            unpooled.Add(record);
        }
    }
}

bool SlotTable::PoolLocked(SharedRecord* record) noexcept {
    if (m_pooled == kPoolSize) {
        return false;
    }
    m_pool[m_pooled++] = record;
    return true;
}

void SlotTable::Drain(ThreadStock& stock) noexcept {
    FreeLater unpooled;
    std::lock_guard<std::mutex> lock(m_mutex);
    while (stock.slotCount > 0) {
        FreeSlotLocked(stock.slots[--stock.slotCount]);
    }
    while (stock.recordCount > 0) {
        SharedRecord* record = stock.records[--stock.recordCount];
        if (!PoolLocked(record)) {
            unpooled.Add(record);
        }
    }
    stock.closed = true;
}

void SlotTable::DrawKey() noexcept {
    uint64_t key[2] = {};
    if (!os::SecureRandom(key, sizeof key)) {
        // Without the OS's random source, still differ from other processes and runs.
        const auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key[0] = Mix(now ^ os::CurrentProcessId());
        key[1] = Mix(key[0] ^ reinterpret_cast<uintptr_t>(&key));
    }
    m_key[0].store(key[0], std::memory_order_relaxed);
    m_key[1].store(key[1] | 1, std::memory_order_relaxed);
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

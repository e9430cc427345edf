// VELK_MsgHandles.h - checked handles and the reference-counted records they name.
#pragma once

#include "VELK_MsgRecord.h"

#include "VELK_OS.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace velk::msg {

// A record with the count of handles that name it; the last handle to go releases it.
class SharedRecord {
public:
    SharedRecord(const SharedRecord&) = delete;
    SharedRecord& operator=(const SharedRecord&) = delete;

    void Retain() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; true when it was the last.
    bool DropReference() noexcept {
        // The last reference needs no atomic decrement: no other handle is left to race with
        // it. The acquire load still orders the other handles' last uses before the reuse.
        return m_refs.load(std::memory_order_acquire) == 1 ||
               m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    // Drops one reference and gives the record back to the slot table after the last.
    // Defined after the table.
    void Release() noexcept;

    // Not locked: the API contract makes a writer the record's only user; readers share it.
    Record record;

private:
    friend class SlotTable;
    SharedRecord() = default;
    ~SharedRecord() = default;

    std::atomic<uint32_t> m_refs{1}; // atomic
};

// Owns one reference to a SharedRecord.
class RecordRef {
public:
    RecordRef() = default;
    // Takes over a reference the caller holds.
    static RecordRef Adopt(SharedRecord* record) noexcept {
        RecordRef ref;
        ref.m_record = record;
        return ref;
    }
    // A further reference to record.
    static RecordRef Share(SharedRecord* record) noexcept {
        record->Retain();
        return Adopt(record);
    }
    RecordRef(RecordRef&& other) noexcept : m_record(std::exchange(other.m_record, nullptr)) {}
    RecordRef& operator=(RecordRef&&) = delete;
    ~RecordRef() {
        if (m_record != nullptr) {
            m_record->Release();
        }
    }

    SharedRecord* Get() const noexcept { return m_record; }
    // Hands the reference to the caller.
    SharedRecord* Detach() noexcept { return std::exchange(m_record, nullptr); }

private:
    SharedRecord* m_record = nullptr;
};

// Slots of handles (the layout is described in VELK_MsgHandles.cpp). Declared here so that
// looking a handle up, which every function does first, compiles inline.
constexpr unsigned kIndexBits = 24;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr uint64_t kGenerationMask = (uint64_t{1} << (64 - kIndexBits)) - 1;
constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
constexpr uint32_t kChunkCount = uint32_t{1} << (kIndexBits - kChunkBits);
constexpr uint32_t kMaxSlots = uint32_t{1} << kIndexBits;
constexpr uint32_t kNoSlot = UINT32_MAX;
// Released records the table keeps for any thread, beyond those each thread keeps.
constexpr size_t kPoolSize = 64;

struct Slot {
    // Odd while live. Read without a lock. Changed only by the thread that holds the slot: the
    // one that reserved it, until it publishes a handle, and the one whose compare-exchange
    // ends that handle.
    std::atomic<uint64_t> generation{0};
    // The live handle's seal (its opaque[1]), so that a lookup compares it rather than
    // computing it; set before the generation publishes it. Atomic.
    std::atomic<uint64_t> seal{0};
    // The live handle's reference; set before the generation publishes it. Atomic.
    std::atomic<SharedRecord*> record{nullptr};
    // Guarded by SlotTable::m_mutex; set when the slot joins the free list. Zero until then,
    // so that the table's first chunk takes no room in the library's file.
    uint32_t nextFree = 0;

    // Makes a live slot hold fresh instead of its record, which it releases.
    void Replace(RecordRef&& fresh) noexcept;
};

// A thread keeps at most this many free slots and released records, and moves half as many
// at once between its stock and the table. Free slots in other threads' stocks are not
// available to a thread, so the table can run out of slots up to this many per thread early.
constexpr uint32_t kStockSlots = 64;
constexpr uint32_t kStockRecords = 16;

// The free slots and released records of one thread.
struct ThreadStock {
    uint32_t slots[kStockSlots];
    uint32_t slotCount;
    SharedRecord* records[kStockRecords];
    uint32_t recordCount;
    bool drainArmed; // the drain at the thread's exit is registered (POSIX)
    // Drained at the thread's exit: whatever the thread still does (other thread-local
    // destructors) goes straight to the table, so that nothing stays behind in the stock. A
    // closed stock holds nothing and is not written.
    bool closed;
};

// The slots, and a pool of released records. Each thread keeps a stock of free slots and
// released records of its own, so that making and ending handles takes no lock; the table's
// mutex guards only the shared free list and pool, which stocks draw from and give back to
// in batches.
class SlotTable {
public:
    // Constant: the table exists before any code runs, whatever the order of static
    // initialisers across libraries. The key is drawn with the first handle.
    constexpr SlotTable() noexcept = default;
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    Slot* Find(const VELK_DataHandle& handle) noexcept {
        const uint64_t word = handle.opaque[0];
        const uint64_t generation = word >> kIndexBits;
        if ((generation & 1) == 0) {
            return nullptr;
        }
        const auto index = static_cast<uint32_t>(word & kIndexMask);
        Slot* chunk = m_firstChunk;
        if (index >= kChunkSize) [[unlikely]] {
            chunk = m_chunks[index >> kChunkBits].load(std::memory_order_acquire);
            if (chunk == nullptr) {
                return nullptr;
            }
        }
        Slot& slot = chunk[index & (kChunkSize - 1)];
        // The seal is checked after the generation: acquiring a live generation makes the seal
        // stored with it visible.
        if (slot.generation.load(std::memory_order_acquire) != generation ||
            handle.opaque[1] != slot.seal.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        return &slot;
    }

    // Takes a free slot, and when record is not null an empty record with one reference.
    // VELK_MSG_E_LIMIT when every slot is taken, VELK_MSG_E_NOMEM.
    int32_t Reserve(uint32_t& index, SharedRecord** record) noexcept;
    // Makes a reserved slot live with record and writes its handle. Takes no lock: the slot
    // is the caller's alone until then.
    void Publish(uint32_t index, SharedRecord* record, VELK_DataHandle* out) noexcept {
        Slot* slot = At(index);
        const uint64_t generation =
            (slot->generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
        const uint64_t word = generation << kIndexBits | index;
        const uint64_t seal = Seal(word);
        slot->record.store(record, std::memory_order_relaxed);
        slot->seal.store(seal, std::memory_order_relaxed);
        slot->generation.store(generation, std::memory_order_release);
        out->opaque[0] = word;
        out->opaque[1] = seal;
    }
    // Gives a reserved slot back.
    void Cancel(uint32_t index) noexcept;
    // Ends a live handle and releases its reference; VELK_MSG_E_HANDLE when it is not live.
    int32_t Remove(const VELK_DataHandle& handle) noexcept;
    // An empty record with one reference, from a pool when one holds one.
    SharedRecord* NewRecord();
    // Takes back a record whose last reference went.
    void Recycle(SharedRecord* record) noexcept;
    // Gives everything in a thread's stock back to the table (at the thread's exit).
    void Drain(ThreadStock& stock) noexcept;

private:
    // Multiplying by an odd number is a bijection.
    uint64_t Seal(uint64_t word) const noexcept {
        return (word ^ m_key[0].load(std::memory_order_relaxed)) *
               m_key[1].load(std::memory_order_relaxed);
    }
    void DrawKey() noexcept;
    Slot* At(uint32_t index) noexcept {
        Slot* chunk = index < kChunkSize
                          ? m_firstChunk
                          : m_chunks[index >> kChunkBits].load(std::memory_order_relaxed);
        return chunk + (index & (kChunkSize - 1));
    }
    // Moves a batch of free slots (new ones when the free list is empty) and pooled records
    // into the stock. VELK_MSG_E_LIMIT or VELK_MSG_E_NOMEM when it got no slot.
    int32_t Refill(ThreadStock& stock) noexcept;
    // Reserve for a thread whose stock is closed: straight from the table and its pool.
    int32_t ReserveUnstocked(uint32_t& index, SharedRecord** record) noexcept;
    // A free slot, or a new one when the free list is empty; draws the key first.
    int32_t TakeSlotLocked(uint32_t& index) noexcept;
    // Puts the slot on the stock, giving half the stock back to the table when it is full.
    void GiveSlot(ThreadStock& stock, uint32_t index) noexcept;
    // GiveSlot when the stock is full or closed.
    void GiveSlotToTable(ThreadStock& stock, uint32_t index) noexcept;
    // Recycle, with the stock of the calling thread.
    void Keep(ThreadStock& stock, SharedRecord* record) noexcept;
    // Keep, for an emptied record, when the stock is full or closed.
    void KeepInTable(ThreadStock& stock, SharedRecord* record) noexcept;
    void FreeSlotLocked(uint32_t index) noexcept;
    // Keeps an emptied record in the pool; false when the pool is full.
    bool PoolLocked(SharedRecord* record) noexcept;
    class FreeLater;

    // Written once, under m_mutex, before the first handle is published. Atomic.
    std::atomic<uint64_t> m_key[2] = {};
    bool m_keyed = false; // guarded by m_mutex
    // A lock that needs no constructor: the table is constant-initialised, and std::mutex is
    // not constexpr-constructible with every C++ runtime the library is built with.
    os::StaticMutex m_mutex;
    // The first chunk is part of the table: the handles of most processes never outnumber
    // it, and a lookup there, which every function makes first, loads no chunk address.
    Slot m_firstChunk[kChunkSize] = {};
    // The chunks after the first (m_chunks[0] stays null). Written under m_mutex, read
    // without it; a chunk once stored stays. Atomic.
    std::atomic<Slot*> m_chunks[kChunkCount] = {};
    uint32_t m_used = 0;           // guarded by m_mutex: slots handed out so far
    uint32_t m_freeHead = kNoSlot; // guarded by m_mutex
    // Released records kept with the capacity of their vectors, so that the steady traffic of
    // a process (build, send, parse, read, destroy) allocates nothing.
    SharedRecord* m_pool[kPoolSize] = {}; // guarded by m_mutex
    size_t m_pooled = 0;                  // guarded by m_mutex
};

// The process's one table.
extern SlotTable g_table;

inline void SharedRecord::Release() noexcept {
    if (DropReference()) {
        g_table.Recycle(this);
    }
}

// A live handle's record is changed only by the handle's owner (the API contract makes a
// writer exclusive), so swapping it in needs no exchange. The former record is released.
inline void Slot::Replace(RecordRef&& fresh) noexcept {
    const RecordRef released = RecordRef::Adopt(record.load(std::memory_order_relaxed));
    record.store(fresh.Detach(), std::memory_order_release);
}

// The record that a live handle of this process names, or null for anything else. Takes no
// lock. The pointer stays valid while the handle is not destroyed or refilled.
inline SharedRecord* Resolve(const VELK_DataHandle& handle) noexcept {
    const Slot* slot = g_table.Find(handle);
    return slot != nullptr ? slot->record.load(std::memory_order_relaxed) : nullptr;
}

// A reserved slot, given back unless it is published.
class Reservation {
public:
    explicit Reservation(uint32_t index) noexcept : m_index(index) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (m_index != kNoSlot) {
            g_table.Cancel(m_index);
        }
    }
    void Publish(RecordRef&& record, VELK_DataHandle* out) noexcept {
        g_table.Publish(std::exchange(m_index, kNoSlot), record.Detach(), out);
    }

private:
    uint32_t m_index;
};

// Makes *target name a record that fill(Record&) builds from empty, and returns fill's result.
// A live target keeps its slot and value and releases its former record after fill is done;
// any other target gets a new handle. On failure, and when fill throws, *target is untouched.
template <typename Fill>
int32_t FillTarget(VELK_DataHandle* target, Fill&& fill) {
    if (Slot* slot = g_table.Find(*target)) {
        RecordRef fresh = RecordRef::Adopt(g_table.NewRecord());
        if (const int32_t rc = fill(fresh.Get()->record); rc != VELK_MSG_OK) {
            return rc;
        }
        slot->Replace(std::move(fresh));
        return VELK_MSG_OK;
    }
    uint32_t index = 0;
    SharedRecord* record = nullptr;
    if (const int32_t rc = g_table.Reserve(index, &record); rc != VELK_MSG_OK) {
        return rc;
    }
    Reservation reservation(index);
    RecordRef fresh = RecordRef::Adopt(record);
    if (const int32_t rc = fill(record->record); rc != VELK_MSG_OK) {
        return rc;
    }
    reservation.Publish(std::move(fresh), target);
    return VELK_MSG_OK;
}

// Makes *target a handle of record (a reference the caller gives up). A live target keeps its
// slot and value and releases its former record; any other target gets a new handle. On
// failure *target is untouched.
int32_t Install(RecordRef&& record, VELK_DataHandle* target) noexcept;

// Ends a live handle and releases its reference; VELK_MSG_E_HANDLE when it is not live.
inline int32_t Destroy(const VELK_DataHandle& handle) noexcept {
    return g_table.Remove(handle);
}

} // namespace velk::msg

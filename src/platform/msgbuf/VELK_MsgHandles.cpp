// Checked handles.
//
// A handle's 16 bytes:
//   opaque[0] = generation << 24 | slot index     (index: 24 bits, generation: 40 bits)
//   opaque[1] = Seal(opaque[0])                   keyed with this process's random key
// A slot's generation is odd while a handle is live in it and even while it is free, so a
// zero-filled handle (generation 0) is never live and a destroyed one stops matching as soon
// as it is destroyed. The seal is a bijection of opaque[0], so a live handle with any bit of
// opaque[0] changed fails it, and a handle from another process (other keys) or made up
// passes it only by a 1 in 2^64 chance.
//
// Slots live in chunks that are allocated on demand and never moved or freed, so looking up a
// handle reads only atomics and takes no lock, even while other threads create and destroy
// handles. Creating and destroying take one mutex, for the free list and the record pool.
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

} // namespace

// The slot table is never torn down: a lookup without a lock must never meet a freed chunk,
// also not from another library's static destructors at exit. What its pool holds at exit
// stays reachable.
constinit SlotTable g_table;
static_assert(std::is_trivially_destructible_v<SlotTable>);

int32_t SlotTable::Reserve(uint32_t& index, SharedRecord** record) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_keyed) {
            DrawKey();
            m_keyed = true;
        }
        if (m_freeHead != kNoSlot) {
            index = m_freeHead;
            m_freeHead = At(index)->nextFree;
        } else {
            if (m_used == kMaxSlots) {
                return VELK_MSG_E_LIMIT;
            }
            if ((m_used & (kChunkSize - 1)) == 0) {
                Slot* chunk = new (std::nothrow) Slot[kChunkSize];
                if (chunk == nullptr) {
                    return VELK_MSG_E_NOMEM;
                }
                m_chunks[m_used >> kChunkBits].store(chunk, std::memory_order_release);
            }
            index = m_used++;
        }
        if (record == nullptr) {
            return VELK_MSG_OK;
        }
        *record = m_pooled > 0 ? m_pool[--m_pooled] : nullptr;
    }
    if (*record == nullptr) {
        *record = new (std::nothrow) SharedRecord();
        if (*record == nullptr) {
            Cancel(index);
            return VELK_MSG_E_NOMEM;
        }
    }
    return VELK_MSG_OK;
}

void SlotTable::Publish(uint32_t index, SharedRecord* record, VELK_DataHandle* out) noexcept {
    Slot* slot = At(index);
    slot->record.store(record, std::memory_order_relaxed);
    const uint64_t generation =
        (slot->generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
    slot->generation.store(generation, std::memory_order_release);
    const uint64_t word = generation << kIndexBits | index;
    out->opaque[0] = word;
    out->opaque[1] = Seal(word);
}

void SlotTable::Cancel(uint32_t index) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    At(index)->nextFree = m_freeHead;
    m_freeHead = index;
}

int32_t SlotTable::Remove(const VELK_DataHandle& handle) noexcept {
    SharedRecord* unpooled = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looked up again under the lock so that two threads destroying one handle cannot
        // both succeed.
        Slot* slot = Find(handle);
        if (slot == nullptr) {
            return VELK_MSG_E_HANDLE;
        }
        // Only this handle's owner changes the slot's record: no exchange needed.
        SharedRecord* record = slot->record.load(std::memory_order_relaxed);
        slot->record.store(nullptr, std::memory_order_relaxed);
        const uint64_t generation = slot->generation.load(std::memory_order_relaxed);
        slot->generation.store((generation + 1) & kGenerationMask, std::memory_order_release);
        slot->nextFree = m_freeHead;
        m_freeHead = static_cast<uint32_t>(handle.opaque[0] & kIndexMask);
        // SharedRecord::Release, without taking the lock again.
        if (record->DropReference() && !KeepLocked(record)) {
            unpooled = record;
        }
    }
    // A record too big for the pool, perhaps a large tree, is freed outside the lock.
    delete unpooled;
    return VELK_MSG_OK;
}

SharedRecord* SlotTable::NewRecord() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pooled > 0) {
            return m_pool[--m_pooled];
        }
    }
    return new SharedRecord();
}

void SlotTable::Recycle(SharedRecord* record) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (KeepLocked(record)) {
            return;
        }
    }
    delete record;
}

bool SlotTable::KeepLocked(SharedRecord* shared) noexcept {
    Record& record = shared->record;
    if (m_pooled == kPoolSize || record.items.capacity() > kPooledItems ||
        record.arena.capacity() > kPooledBytes) {
        return false;
    }
    // Clearing keeps the capacity, and costs nothing: items and bytes are trivial.
    record.Clear();
    shared->m_refs.store(1, std::memory_order_relaxed);
    m_pool[m_pooled++] = shared;
    return true;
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

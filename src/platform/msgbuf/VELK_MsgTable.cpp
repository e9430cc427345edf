// The slot table's slow paths: refilling and emptying the threads' stocks, the shared free
// list and pool, the key. They run once in dozens of calls at most, under the table's mutex.
//
// A file of their own, linked after the others: the speed of the library's short functions
// moved by a sixth with where their code lay in memory, and every change to code linked before
// them moves them. Here changes to the slow paths leave the paths of every call in place.
#include "VELK_MsgHandles.h"

#include <chrono>
#include <mutex>
#include <new>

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

int32_t SlotTable::ReserveUnstocked(uint32_t& index, SharedRecord** record) noexcept {
    {
        std::lock_guard<os::StaticMutex> lock(m_mutex);
        if (const int32_t rc = TakeSlotLocked(index); rc != VELK_MSG_OK) {
            return rc;
        }
        if (record == nullptr) {
            return VELK_MSG_OK;
        }
        *record = m_pooled > 0 ? m_pool[--m_pooled] : nullptr;
    }
    if (*record == nullptr) {
        *record = new (std::nothrow) SharedRecord();
    }
    if (*record == nullptr) {
        std::lock_guard<os::StaticMutex> lock(m_mutex);
        FreeSlotLocked(index);
        return VELK_MSG_E_NOMEM;
    }
    return VELK_MSG_OK;
}

int32_t SlotTable::TakeSlotLocked(uint32_t& index) noexcept {
    if (!m_keyed) {
        DrawKey();
        m_keyed = true;
    }
    if (m_freeHead != kNoSlot) {
        index = m_freeHead;
        m_freeHead = At(index)->nextFree;
        return VELK_MSG_OK;
    }
    if (m_used == kMaxSlots) {
        return VELK_MSG_E_LIMIT;
    }
    if (m_used >= kChunkSize && (m_used & (kChunkSize - 1)) == 0) {
        Slot* chunk = new (std::nothrow) Slot[kChunkSize];
        if (chunk == nullptr) {
            return VELK_MSG_E_NOMEM;
        }
        m_chunks[m_used >> kChunkBits].store(chunk, std::memory_order_release);
    }
    index = m_used++;
    return VELK_MSG_OK;
}

int32_t SlotTable::Refill(ThreadStock& stock) noexcept {
    std::lock_guard<os::StaticMutex> lock(m_mutex);
    int32_t rc = VELK_MSG_OK;
    while (stock.slotCount < kStockSlots / 2) {
        uint32_t index = 0;
        rc = TakeSlotLocked(index);
        if (rc != VELK_MSG_OK) {
            break;
        }
        stock.slots[stock.slotCount++] = index;
    }
    while (stock.recordCount < kStockRecords / 2 && m_pooled > 0) {
        stock.records[stock.recordCount++] = m_pool[--m_pooled];
    }
    return stock.slotCount > 0 ? VELK_MSG_OK : rc;
}

void SlotTable::GiveSlotToTable(ThreadStock& stock, uint32_t index) noexcept {
    std::lock_guard<os::StaticMutex> lock(m_mutex);
    FreeSlotLocked(index);
    while (!stock.closed && stock.slotCount > kStockSlots / 2) {
        FreeSlotLocked(stock.slots[--stock.slotCount]);
    }
}

void SlotTable::FreeSlotLocked(uint32_t index) noexcept {
    At(index)->nextFree = m_freeHead;
    m_freeHead = index;
}

void SlotTable::KeepInTable(ThreadStock& stock, SharedRecord* shared) noexcept {
    // Records that neither the stock nor the pool keeps are freed outside the lock.
    FreeLater unpooled;
    std::lock_guard<os::StaticMutex> lock(m_mutex);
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
    if (stock.slotCount == 0 && stock.recordCount == 0) {
        stock.closed = true;
        return;
    }
    FreeLater unpooled;
    std::lock_guard<os::StaticMutex> lock(m_mutex);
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

} // namespace velk::msg

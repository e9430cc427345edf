// The policy of a server that every transport shares (VELK_RPC_ServerCore.h).
#include "VELK_RPC_ServerCore.h"

#include <algorithm>
#include <cstring>

namespace velk::ipc::detail {

bool PartialBudget::Take(size_t more) noexcept {
    // fetch_add returns the total before the addition, so adding `more` again gives this caller's
    // own total. Adding first and undoing on refusal keeps two threads from both passing on one
    // stale reading.
    if (m_bytes.fetch_add(more, std::memory_order_relaxed) + more > kMaxPartialBytes) {
        m_bytes.fetch_sub(more, std::memory_order_relaxed);
        return false;
    }
    return true;
}

FrameScan NextFrame(const uint8_t* data, size_t size) noexcept {
    if (size < 4) {
        return {FrameScan::Incomplete, 0};
    }
    const uint32_t length = GetU32(data);
    if (length > kMaxFrameBytes) {
        return {FrameScan::TooLarge, length};
    }
    // Subtracting from `size`, at least 4 here, cannot wrap. A length of 6 is Complete at 10 bytes
    // and Incomplete at 9.
    return {size - 4 < length ? FrameScan::Incomplete : FrameScan::Complete, length};
}

bool FrameInput::Charge(PartialBudget& budget, size_t capacity) noexcept {
    // A rise is taken before the buffer grows and a fall given back after it shrinks, so the
    // budget never counts less than this charge covers.
    const size_t more = capacity > m_charged ? capacity - m_charged : 0;
    if (more > 0 && !budget.Take(more)) {
        return false;
    }
    try {
        m_bytes.resize(capacity);
    } catch (...) {
        // A failed resize leaves the vector and m_charged as they were, so returning `more` undoes
        // the whole step.
        budget.Give(more);
        return false;
    }
    if (m_charged > capacity) {
        budget.Give(m_charged - capacity);
    }
    m_charged = capacity;
    return true;
}

bool FrameInput::Hold(PartialBudget& budget) noexcept {
    return m_charged == m_bytes.size() || Charge(budget, m_bytes.size());
}

bool FrameInput::Grow(PartialBudget& budget) noexcept {
    if (RoomSize() > 0) {
        return true;
    }
    if (m_bytes.empty()) {
        try {
            m_bytes.resize(kMinPartialBuffer);
        } catch (...) {
            return false;
        }
        return true;
    }
    // What the frame under way needs in all, as far as its length is known yet. The caller
    // has answered every whole frame first, so it needs more than the buffer holds.
    const size_t needed = m_used < 4 ? size_t(4) : 4 + size_t(GetU32(m_bytes.data()));
    const size_t doubled = std::min(needed, 2 * m_bytes.size());
    // The last term guarantees a byte of room: a receive into none would return 0, which Progress
    // takes for a closed connection.
    return Charge(budget, std::max({kMinPartialBuffer, doubled, m_bytes.size() + 1}));
}

void FrameInput::Received(size_t got, Clock::time_point now) noexcept {
    // Later pieces do not restart the clock, so a peer that trickles bytes gains no time.
    if (m_used == 0) {
        m_frameStart = now;
    }
    m_used += got;
}

bool FrameInput::Keep(PartialBudget& budget, const uint8_t* bytes, size_t size,
                      Clock::time_point now) noexcept {
    if (!Charge(budget, std::max(size, kMinPartialBuffer))) {
        return false;
    }
    std::memcpy(m_bytes.data(), bytes, size);
    m_used = size;
    m_frameStart = now;
    return true;
}

bool FrameInput::Append(PartialBudget& budget, const uint8_t* bytes, size_t size,
                        Clock::time_point now) noexcept {
    if (size == 0) {
        return Hold(budget);
    }
    // Taking the larger size keeps the buffer from shrinking. `bytes` must lie outside it, since
    // growth may move the storage.
    if (!Charge(budget, std::max(m_bytes.size(), m_used + size))) {
        return false;
    }
    std::memcpy(m_bytes.data() + m_used, bytes, size);
    Received(size, now);
    return true;
}

void FrameInput::Consume(PartialBudget& budget, size_t consumed, Clock::time_point now) noexcept {
    if (consumed == 0) {
        return;
    }
    const size_t rest = m_used - consumed;
    if (rest == 0) {
        Free(budget); // an idle connection holds no buffer
        return;
    }
    // The ranges can overlap: with 60 bytes used and 20 consumed, 40 move from offset 20 to 0.
    std::memmove(m_bytes.data(), m_bytes.data() + consumed, rest);
    m_used = rest;
    m_frameStart = now;
}

void FrameInput::Free(PartialBudget& budget) noexcept {
    budget.Give(m_charged);
    m_charged = 0;
    m_used = 0;
    // Swapping with an empty vector releases the storage, which clear() would keep.
    std::vector<uint8_t>().swap(m_bytes);
}

Expiry Expired(Clock::time_point now, bool replyWaiting, Clock::time_point replyStart,
               bool framePartial, Clock::time_point frameStart,
               Clock::time_point lastActive) noexcept {
    // Tested first because input behind a waiting reply is not read or answered until that reply
    // has gone, so its age says nothing about the peer.
    if (replyWaiting) {
        return now - replyStart > kFrameTimeout ? Expiry::ReplyNotTaken : Expiry::None;
    }
    if (framePartial) {
        return now - frameStart > kFrameTimeout ? Expiry::IncompleteFrame : Expiry::None;
    }
    return now - lastActive > kIdleTimeout ? Expiry::Idle : Expiry::None;
}

const char* ExpiryReason(Expiry expiry) noexcept {
    switch (expiry) {
    case Expiry::ReplyNotTaken:
        return "the reply was not taken";
    case Expiry::IncompleteFrame:
        return "incomplete frame";
    case Expiry::Idle:
    case Expiry::None:
        break;
    }
    return nullptr;
}

// m_cap is declared first, so m_perPeer can use it. A cap of 0 becomes 1, and its share, 1 / 2 =
// 0, is raised to 1.
ConnectionCounts::ConnectionCounts(unsigned cap) noexcept
    : m_cap(std::max(cap, 1u)), m_perPeer(std::clamp(m_cap / 2, 1u, kMaxConnectionsPerPeer)) {}

ConnectionCounts::Admission ConnectionCounts::Admit(uint64_t peer) {
    const auto it = m_byPeer.find(peer);
    // Checked before the cap, so a peer at its share is refused without another connection being
    // evicted for it.
    if (it != m_byPeer.end() && it->second >= m_perPeer) {
        return Admission::PeerFull;
    }
    if (m_inUse >= m_cap) {
        return Admission::ServerFull;
    }
    // This insertion may throw, so it precedes the total, which then stays in step.
    ++m_byPeer[peer];
    ++m_inUse;
    return Admission::Admitted;
}

void ConnectionCounts::Remove(uint64_t peer) noexcept {
    const auto it = m_byPeer.find(peer);
    if (it != m_byPeer.end() && --it->second == 0) {
        // Dropping peers at zero keeps the map from growing with every process that ever
        // connected.
        m_byPeer.erase(it);
    }
    --m_inUse;
}

} // namespace velk::ipc::detail

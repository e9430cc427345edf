// VELK_RPC_ServerCore.h - the policy of a server, the same over every transport: how frames are
// cut from a connection's bytes, how the buffer of a frame under way grows and what it may
// cost, the bounds the sweep holds connections to, the connection caps, and which connection
// eviction closes. The transports (VELK_RPC_Server_posix.cpp, VELK_RPC_Server_win32.cpp) move
// the bytes and call these; none of it does I/O, takes a lock of its own, or knows a platform.
// Nothing here is exported.
#pragma once

#include "VELK_IPC_Common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velk::ipc::detail {

// The bytes of frames under way that one server holds, across all its connections, against
// kMaxPartialBytes (which says which bytes count).
class PartialBudget {
public:
    // False, taking nothing, when `more` bytes would pass the budget.
    bool Take(size_t more) noexcept;
    void Give(size_t less) noexcept { m_bytes.fetch_sub(less, std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_bytes{0};
};

// What cutting a frame off the front of some bytes finds.
struct FrameScan {
    enum Kind {
        Incomplete, // its length or its body has not all come
        Complete,   // `length` bytes of body follow the prefix
        TooLarge    // its length passes kMaxFrameBytes: the connection is to close
    };
    Kind kind;
    uint32_t length; // of the body, once the prefix has come
};
FrameScan NextFrame(const uint8_t* data, size_t size) noexcept;

// The 4-byte prefix of a reply of `size` bytes (at most kMaxFrameBytes, as HandlerTable
// bounds it).
inline void ReplyPrefix(uint8_t (&prefix)[4], size_t size) noexcept {
    PutU32(prefix, static_cast<uint32_t>(size));
}

// The bytes read from one connection and not yet answered: part of a frame, or whole frames
// that wait behind a reply. Its buffer is charged to the server's PartialBudget while it holds
// part of a frame, and freed once nothing is left in
// it. Used by one thread at a time, the one that serves the connection.
class FrameInput {
public:
    FrameInput() = default;
    FrameInput(const FrameInput&) = delete;
    FrameInput& operator=(const FrameInput&) = delete;

    const uint8_t* Data() const noexcept { return m_bytes.data(); }
    size_t Used() const noexcept { return m_used; }
    bool Empty() const noexcept { return m_used == 0; }
    // When the frame now at the front began to arrive; meaningful while not Empty.
    Clock::time_point FrameStart() const noexcept { return m_frameStart; }

    // Makes room for the next read: kMinPartialBuffer, not charged, while Empty; then, for the
    // frame under way, doubling but never past what it needs, so that a length prefix alone
    // reserves nothing, all of it charged. False when the budget refuses (the connection is to
    // close).
    bool Grow(PartialBudget& budget) noexcept;
    // The bytes held are part of a frame that has not all come: the buffer is charged from
    // now on. False when the budget refuses (the connection is to close).
    bool Hold(PartialBudget& budget) noexcept;
    // Where the next read goes, and how much it may bring; after Grow.
    uint8_t* Room() noexcept { return m_bytes.data() + m_used; }
    size_t RoomSize() const noexcept { return m_bytes.size() - m_used; }
    // `got` bytes were read into Room(), at `now`.
    void Received(size_t got, Clock::time_point now) noexcept;
    // Keeps `size` bytes read elsewhere (what followed the last whole frame of a read into
    // a transport's own buffer) as the connection's input, which was Empty. False when the
    // budget refuses.
    bool Keep(PartialBudget& budget, const uint8_t* bytes, size_t size,
              Clock::time_point now) noexcept;
    // Adds `size` bytes of the frame under way, received elsewhere, behind those held, all of
    // the buffer charged. False when the budget refuses (the connection is to close).
    bool Append(PartialBudget& budget, const uint8_t* bytes, size_t size,
                Clock::time_point now) noexcept;
    // The first `consumed` bytes have been answered; a frame left behind them begins `now`.
    void Consume(PartialBudget& budget, size_t consumed, Clock::time_point now) noexcept;
    // Frees the buffer and gives its charge back.
    void Free(PartialBudget& budget) noexcept;

private:
    // Makes the buffer `capacity` bytes, all of them charged.
    bool Charge(PartialBudget& budget, size_t capacity) noexcept;

    std::vector<uint8_t> m_bytes; // its size is the capacity
    size_t m_charged = 0;         // of the capacity, what the budget counts: all or nothing
    size_t m_used = 0;
    Clock::time_point m_frameStart;
};

// Why the sweep closes a connection, if it does.
enum class Expiry { None, ReplyNotTaken, IncompleteFrame, Idle };

// The bound a connection has passed at `now`, given what it waits for: a reply the peer has
// not taken since `replyStart`, the rest of a frame begun at `frameStart`, or (neither) a
// next request since `lastActive`. A reply or a frame is held to kFrameTimeout, idleness to
// kIdleTimeout.
Expiry Expired(Clock::time_point now, bool replyWaiting, Clock::time_point replyStart,
               bool framePartial, Clock::time_point frameStart,
               Clock::time_point lastActive) noexcept;
// The words of the log line for a connection closed for `expiry`; null for Idle and None,
// which are nothing a peer did wrong.
const char* ExpiryReason(Expiry expiry) noexcept;

// Connections one server holds at once: kMaxServerConnections, and on a platform with a
// descriptor limit at most its kServerDescriptorShare-th part. Supplied by the transport.
unsigned ServerConnectionCap() noexcept;

// The connections of one server, counted in all and by peer process, against its cap and
// each peer's share: kMaxConnectionsPerPeer, and never more than half the cap, so that one
// process cannot take every connection. The caller guards it with its own lock.
class ConnectionCounts {
public:
    explicit ConnectionCounts(unsigned cap) noexcept;

    enum class Admission {
        Admitted,
        PeerFull,  // the peer holds its share already: refused
        ServerFull // every connection is taken: one must be evicted first
    };
    // Whether `peer` may have one more connection now; counts it when Admitted.
    Admission Admit(uint64_t peer);
    // A connection of `peer` that Admit counted has closed.
    void Remove(uint64_t peer) noexcept;

    unsigned Cap() const noexcept { return m_cap; }
    unsigned PerPeer() const noexcept { return m_perPeer; }
    unsigned InUse() const noexcept { return m_inUse; }

private:
    unsigned m_cap;
    unsigned m_perPeer;
    unsigned m_inUse = 0;
    std::unordered_map<uint64_t, unsigned> m_byPeer;
};

// Makes room for one connection when the server is full, or when accepting failed for lack of
// descriptors: the connection idle longest is closed, since a peer that has sent nothing for
// longest is the likeliest to have gone away. A connection whose request has come already is
// never closed so (its request would be lost unanswered): it is busy, not idle, and the look
// goes on to the next oldest. So does a look whose choice another thread took meanwhile.
// `looks` bounds the looks (as many as there are connections), so that connections that keep
// turning out busy cannot hold the caller for ever.
//
// The transport supplies what differs: `offerIdle(offer)` calls `offer(connection,
// lastActive)` for each connection that is idle by its own state (no request under way, no
// part of a frame held, no reply waiting); `tryClose(connection)` closes the one chosen and
// returns true, or returns false when it turned out busy (marking it active now, so that the
// next look passes it by) or was taken by another thread. True when one was closed.
template <typename Connection, typename OfferIdle, typename TryClose>
bool EvictIdleLongest(size_t looks, OfferIdle&& offerIdle, TryClose&& tryClose) noexcept {
    for (size_t look = 0; look < looks; ++look) {
        Connection* oldest = nullptr;
        Clock::time_point oldestActive;
        offerIdle([&](Connection& connection, Clock::time_point lastActive) noexcept {
            if (oldest == nullptr || lastActive < oldestActive) {
                oldest = &connection;
                oldestActive = lastActive;
            }
        });
        if (oldest == nullptr) {
            return false; // nothing idle
        }
        if (tryClose(*oldest)) {
            return true;
        }
    }
    return false;
}

} // namespace velk::ipc::detail

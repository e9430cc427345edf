// The server policy that both transports share, without sockets: what the partial-frame budget
// charges, how a frame's buffer grows, where frames end, which bound the sweep applies, and the
// connection caps. The same source serves both platforms, so these hold for both.
#include "VELK_RPC_ServerCore.h"

#include <gtest/gtest.h>

#include <vector>

namespace detail = velk::ipc::detail;
using detail::Clock;
using detail::kMinPartialBuffer;

namespace {

std::vector<uint8_t> Prefixed(uint32_t length, size_t bodyBytes) {
    std::vector<uint8_t> bytes(4 + bodyBytes, 0x33);
    detail::PutU32(bytes.data(), length);
    return bytes;
}

TEST(IpcServerPolicy, NextFrameFindsTheEndOrRefusesTheLength) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        detail::FrameScan::Kind kind;
    };
    const Case cases[] = {
        {"nothing", {}, detail::FrameScan::Incomplete},
        {"part of the length", {5, 0, 0}, detail::FrameScan::Incomplete},
        {"length without its body", Prefixed(5, 4), detail::FrameScan::Incomplete},
        {"whole frame", Prefixed(5, 5), detail::FrameScan::Complete},
        {"whole frame and more", Prefixed(5, 9), detail::FrameScan::Complete},
        {"empty frame", Prefixed(0, 0), detail::FrameScan::Complete},
        {"largest frame's length", Prefixed(velk::ipc::kMaxFrameBytes, 0),
         detail::FrameScan::Incomplete},
        {"length past the bound", Prefixed(velk::ipc::kMaxFrameBytes + 1, 0),
         detail::FrameScan::TooLarge},
        {"length of all ones", Prefixed(0xffffffffu, 0), detail::FrameScan::TooLarge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::NextFrame(c.bytes.data(), c.bytes.size()).kind, c.kind) << c.label;
    }
}

TEST(IpcServerPolicy, ALengthAloneReservesNothingAndEveryHeldByteIsCharged) {
    detail::PartialBudget budget;
    detail::FrameInput in;
    const Clock::time_point now = Clock::now();

    // The read buffer of a connection with nothing under way is not charged...
    ASSERT_TRUE(in.Grow(budget));
    EXPECT_EQ(in.RoomSize(), kMinPartialBuffer);
    // ... so that the whole budget is still there for frames under way.
    ASSERT_TRUE(budget.Take(velk::ipc::detail::kMaxPartialBytes));
    EXPECT_FALSE(in.Hold(budget)) << "a buffer holding part of a frame went uncharged";
    budget.Give(velk::ipc::detail::kMaxPartialBytes);

    // A frame announcing the largest size, of which only its first bytes have come.
    const std::vector<uint8_t> start = Prefixed(velk::ipc::kMaxFrameBytes, 100);
    std::copy(start.begin(), start.end(), in.Room());
    in.Received(start.size(), now);
    ASSERT_TRUE(in.Hold(budget));
    // Filling the first buffer, then growing: doubling only, never to the announced size.
    in.Received(in.RoomSize(), now);
    ASSERT_TRUE(in.Grow(budget));
    EXPECT_EQ(in.Used() + in.RoomSize(), 2 * kMinPartialBuffer);
    // Charged in full: what is left of the budget is less by the two buffers.
    EXPECT_FALSE(budget.Take(velk::ipc::detail::kMaxPartialBytes - kMinPartialBuffer));
    EXPECT_TRUE(budget.Take(velk::ipc::detail::kMaxPartialBytes - 2 * kMinPartialBuffer));
    budget.Give(velk::ipc::detail::kMaxPartialBytes - 2 * kMinPartialBuffer);
    // Once the frame has been answered, the whole charge comes back.
    in.Consume(budget, in.Used(), now);
    EXPECT_TRUE(in.Empty());
    EXPECT_TRUE(budget.Take(velk::ipc::detail::kMaxPartialBytes));
}

TEST(IpcServerPolicy, GrowthStopsAtWhatTheFrameNeedsAndTheBudgetRefusesPastItsBound) {
    detail::PartialBudget budget;
    detail::FrameInput in;
    const Clock::time_point now = Clock::now();
    // A frame of 5000 bytes: the buffer grows to exactly its size, not to twice the first.
    const std::vector<uint8_t> start = Prefixed(4996, kMinPartialBuffer - 4);
    ASSERT_TRUE(in.Keep(budget, start.data(), start.size(), now));
    ASSERT_TRUE(in.Grow(budget));
    EXPECT_EQ(in.Used() + in.RoomSize(), 5000u);
    in.Free(budget);

    // With the budget all but spent, a frame that needs more closes its connection.
    ASSERT_TRUE(budget.Take(velk::ipc::detail::kMaxPartialBytes - kMinPartialBuffer));
    const std::vector<uint8_t> large = Prefixed(1u << 20, kMinPartialBuffer - 4);
    ASSERT_TRUE(in.Keep(budget, large.data(), large.size(), now));
    EXPECT_FALSE(in.Grow(budget));
    EXPECT_EQ(in.Used(), large.size()) << "a refused growth lost bytes";
    in.Free(budget);
    EXPECT_TRUE(budget.Take(kMinPartialBuffer)) << "the refused growth kept a charge";
}

TEST(IpcServerPolicy, FramesBehindAnAnsweredOneKeepTheirBytesAndBeginAnew) {
    detail::PartialBudget budget;
    detail::FrameInput in;
    const Clock::time_point first = Clock::now();
    std::vector<uint8_t> two = Prefixed(2, 2);
    two.push_back(9); // the first byte of the next frame's length
    ASSERT_TRUE(in.Keep(budget, two.data(), two.size(), first));
    const Clock::time_point later = first + std::chrono::seconds(3);
    in.Consume(budget, 6, later);
    ASSERT_EQ(in.Used(), 1u);
    EXPECT_EQ(in.Data()[0], 9);
    EXPECT_EQ(in.FrameStart(), later) << "the next frame's bound counts from when it began";
    in.Free(budget);
}

TEST(IpcServerPolicy, TheSweepHoldsEachWaitToItsOwnBound) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point fresh = now - std::chrono::milliseconds(10);
    const Clock::time_point pastFrame = now - detail::kFrameTimeout - std::chrono::milliseconds(1);
    const Clock::time_point pastIdle = now - detail::kIdleTimeout - std::chrono::milliseconds(1);
    struct Case {
        const char* label;
        bool replyWaiting;
        Clock::time_point replyStart;
        bool partial;
        Clock::time_point frameStart;
        Clock::time_point lastActive;
        detail::Expiry expected;
    };
    const Case cases[] = {
        {"fresh reply", true, fresh, false, {}, pastIdle, detail::Expiry::None},
        {"reply not taken", true, pastFrame, false, {}, fresh, detail::Expiry::ReplyNotTaken},
        {"fresh frame", false, {}, true, fresh, pastIdle, detail::Expiry::None},
        {"frame not finished", false, {}, true, pastFrame, fresh, detail::Expiry::IncompleteFrame},
        {"idle within its bound", false, {}, false, {}, pastFrame, detail::Expiry::None},
        {"idle past its bound", false, {}, false, {}, pastIdle, detail::Expiry::Idle},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::Expired(now, c.replyWaiting, c.replyStart, c.partial, c.frameStart,
                                  c.lastActive),
                  c.expected)
            << c.label;
    }
}

TEST(IpcServerPolicy, OnePeerGetsItsShareAndTheCapAsksForAnEviction) {
    detail::ConnectionCounts counts(10);
    EXPECT_EQ(counts.PerPeer(), 5u) << "half the cap when that is below the per-peer bound";
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(counts.Admit(1), detail::ConnectionCounts::Admission::Admitted);
    }
    EXPECT_EQ(counts.Admit(1), detail::ConnectionCounts::Admission::PeerFull);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(counts.Admit(2), detail::ConnectionCounts::Admission::Admitted);
    }
    EXPECT_EQ(counts.Admit(3), detail::ConnectionCounts::Admission::ServerFull);
    counts.Remove(1);
    EXPECT_EQ(counts.Admit(3), detail::ConnectionCounts::Admission::Admitted);
    EXPECT_EQ(counts.InUse(), 10u);

    EXPECT_EQ(detail::ConnectionCounts(velk::ipc::kMaxServerConnections).PerPeer(),
              velk::ipc::kMaxConnectionsPerPeer);
    EXPECT_EQ(detail::ConnectionCounts(1).PerPeer(), 1u) << "a cap of one still admits";
}

// A connection as eviction sees it: how long ago it was last active, whether its transport
// counts it idle, and how many more tries will find its request already come.
struct EvictionPeer {
    int secondsIdle;
    bool idle;
    int busyTries;
};

struct EvictionCase {
    const char* name;
    std::vector<EvictionPeer> peers;
    size_t looks;
    int closed; // index of the connection closed; -1: none
    int tries;  // how many chosen connections were tried
};

TEST(IpcServerPolicy, EvictionClosesTheConnectionIdleLongestAndNeverABusyOne) {
    const EvictionCase cases[] = {
        {"the one idle longest", {{20, true, 0}, {30, true, 0}, {10, true, 0}}, 3, 1, 1},
        {"only idle ones count", {{30, false, 0}, {20, true, 0}, {10, true, 0}}, 3, 1, 1},
        {"a request already come passes it by", {{30, true, 1}, {20, true, 0}}, 2, 1, 2},
        {"nothing idle", {{30, false, 0}, {20, false, 0}}, 2, -1, 0},
        {"the looks are bounded", {{30, true, 99}, {20, true, 99}, {10, true, 99}}, 3, -1, 3},
    };
    for (const EvictionCase& c : cases) {
        SCOPED_TRACE(c.name);
        struct Peer {
            EvictionPeer state;
            Clock::time_point active;
            bool closed = false;
        };
        const Clock::time_point now = Clock::now();
        std::vector<Peer> peers;
        for (const EvictionPeer& p : c.peers) {
            peers.push_back({p, now - std::chrono::seconds(p.secondsIdle)});
        }
        int tries = 0;
        const bool evicted = detail::EvictIdleLongest<Peer>(
            c.looks,
            [&](auto&& offer) {
                for (Peer& p : peers) {
                    if (p.state.idle && !p.closed) {
                        offer(p, p.active);
                    }
                }
            },
            [&](Peer& p) {
                if (++tries > 100) {
                    return true; // a loop without bound: stop it, the count fails the case
                }
                if (p.state.busyTries > 0) {
                    --p.state.busyTries;
                    p.active = Clock::now(); // what a transport does with a busy one
                    return false;
                }
                p.closed = true;
                return true;
            });
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(evicted, c.closed >= 0);
        for (size_t i = 0; i < peers.size(); ++i) {
            EXPECT_EQ(peers[i].closed, static_cast<int>(i) == c.closed) << "connection " << i;
        }
    }
}

} // namespace

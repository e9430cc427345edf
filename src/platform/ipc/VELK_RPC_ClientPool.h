// VELK_RPC_ClientPool.h - the process-wide pool of idle client connections, the same over
// every transport: which connection a call may reuse, for how long, and how many are kept.
// The transports (VELK_RPC_Client_posix.cpp, VELK_RPC_Client_win32.cpp) make, use and close
// the connections; `Connection` is theirs: movable, closed by its destructor, valid when it
// holds a connection (Valid()), with a field `returned` of type PoolTime for the pool's use.
// Nothing here is exported.
#pragma once

#include "VELK_IPC_Common.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::ipc::detail {

// The pool's clock. Its bound is seconds long and a few milliseconds either way change nothing
// (kIdleConnectionMs leaves it seconds to spare), so a transport may supply a coarse clock
// that is cheaper to read than the one deadlines use.
using PoolTime = std::chrono::nanoseconds;
PoolTime PoolNow() noexcept;

inline constexpr auto kPoolReuse = std::chrono::milliseconds(kPooledConnectionReuseMs);

// A connection goes back to the pool only after a complete, well-formed reply, so that a reply
// that arrives late can never be read as the answer to the next request; one returned more
// than kPooledConnectionReuseMs ago is never reused (the server may be closing it for
// idleness). At most kIdlePerPath connections per endpoint and kIdleTotal in all are kept.
template <typename Connection>
class ConnectionPool {
public:
    // An idle connection to `address`, or an invalid one when there is none.
    Connection Take(const std::string& address) {
        IdleMap inherited;             // declared before the lock: closed after it is released
        std::vector<Connection> stale; // likewise
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forked) {
            DropInherited(inherited);
        }
        auto it = m_idle.find(address);
        if (it == m_idle.end() || it->second.empty()) {
            return Connection();
        }
        // The list is in the order of return: when the newest is too old, all are.
        if (PoolNow() - it->second.back().returned > kPoolReuse) {
            m_total -= it->second.size();
            stale.swap(it->second);
            m_idle.erase(it);
            return Connection();
        }
        Connection connection = std::move(it->second.back());
        it->second.pop_back();
        --m_total;
        if (it->second.empty()) {
            m_idle.erase(it);
        }
        return connection;
    }

    // Keeps `connection`, which has just brought a complete reply and was stamped `returned`
    // then, for the next call.
    void Give(const std::string& address, Connection connection) {
        IdleMap inherited; // declared before the lock: closed after it is released
        Connection surplus;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forked) {
            DropInherited(inherited);
        }
        std::vector<Connection>& idle = m_idle[address];
        if (idle.size() >= kIdlePerPath) {
            surplus = std::move(connection);
            return;
        }
        if (m_total >= kIdleTotal) {
            // Full: the connection idle longest goes. Connections to endpoints that went
            // away are the ones nobody takes, so they go first instead of filling the pool
            // for good.
            surplus = EvictOldest(&idle);
        }
        idle.push_back(std::move(connection));
        ++m_total;
    }

    // Forks this process came through, for connections a transport keeps outside the pool.
    uint64_t Forks() const noexcept { return m_forks.load(std::memory_order_relaxed); }

    // The hooks a transport with fork runs around it (velk::os::RunAroundForks): the lock is
    // held across the fork, so that a child never inherits it locked by a thread that does
    // not exist there, and the child then starts with an empty pool.
    void BeforeFork() { m_mutex.lock(); }
    void AfterForkInParent() { m_mutex.unlock(); }
    void AfterForkInChild() {
        m_forked = true;
        m_forks.fetch_add(1, std::memory_order_relaxed);
        m_mutex.unlock();
    }

private:
    using IdleMap = std::unordered_map<std::string, std::vector<Connection>>;

    // Removes the connection returned longest ago: the front of some address's list, which
    // holds its connections in the order they came back. A list left empty goes too, unless
    // it is `keep`. Caller holds m_mutex; m_total > 0.
    Connection EvictOldest(const std::vector<Connection>* keep) {
        auto oldest = m_idle.end();
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
            if (!it->second.empty() &&
                (oldest == m_idle.end() ||
                 it->second.front().returned < oldest->second.front().returned)) {
                oldest = it;
            }
        }
        Connection evicted = std::move(oldest->second.front());
        oldest->second.erase(oldest->second.begin());
        --m_total;
        if (oldest->second.empty() && &oldest->second != keep) {
            m_idle.erase(oldest);
        }
        return evicted;
    }

    // A child process shares the parent's connections: a request written by the child could
    // be answered to the parent. The child moves the inherited entries into `inherited`, to
    // be closed unused (the parent's copies stay open), and starts with an empty pool.
    // Caller holds m_mutex.
    void DropInherited(IdleMap& inherited) {
        inherited.swap(m_idle);
        m_total = 0;
        m_forked = false;
    }

    std::mutex m_mutex;
    IdleMap m_idle;        // guarded by m_mutex
    size_t m_total = 0;    // guarded by m_mutex
    bool m_forked = false; // guarded by m_mutex: set in a child, entries are the parent's
    // Forks this process came through, so that a connection cached by a thread before one is
    // never used after it. (In a child, the connections other threads of the parent had
    // cached stay open unused until it execs or exits: their threads are not there.)
    std::atomic<uint64_t> m_forks{0};
};

} // namespace velk::ipc::detail

// TestWaits.h - bounded waits of tests: polling a condition, and a gate that threads arrive at
// and wait to be opened. Every wait ends by its bound, so that a fault fails a test instead of
// hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#endif

namespace velk_test {

inline constexpr auto kWaitBound = std::chrono::seconds(20);

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#if !defined(_WIN32)
// Waits at most `limit` for the forked `child` and kills it when it overstays; its wait
// status, or -1 when it had to be killed.
inline int WaitForChild(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    const bool exited =
        WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return status;
}
#endif

// Lets threads wait until a count has arrived or the gate is opened.
class Gate {
public:
    void Arrive() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_cv.notify_all();
    }
    // Counts the caller in and waits until `n` have arrived; false when the bound passed.
    bool ArriveAndWait(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_cv.notify_all();
        return m_cv.wait_for(lock, kWaitBound, [&] { return m_arrived >= n; });
    }
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWaitBound, [&] { return m_arrived >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool WaitOpen() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWaitBound, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived = 0;   // guarded by m_mutex
    bool m_open = false; // guarded by m_mutex
};

} // namespace velk_test

// TestWaits.h - bounded waits of tests: polling a condition, and a gate that threads arrive at
// and wait to be opened. Every wait ends by its bound, so that a fault fails a test instead of
// hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

// Deliveries.h - the messages that the simulator sends, as the master does, to the callback
// endpoints of its hosts: command results and events. They go from threads of their own, so
// that a host that is gone or never answers holds up only the delivery to it (each delivery
// ends by the RPC time-out at the latest), never the answers to requests.
#pragma once

#include "Simulator.h"

#include <VELK_IPC.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk_sim {

// The message IDs of the callback endpoint: command results and events.
inline constexpr int kMsgIdCommandResult = 0x2008;
// The record of a command result, which carries the tracking ID, the result code and the name
// ID of the report that the caller puts into it.
inline constexpr uint32_t kRecordCommandResult = 0x1000B;
OwnedRecord CommandResultMessage(const std::string& trackingId, int32_t code, uint32_t reportId);
inline constexpr int kMsgIdEvent = 0x4001;
// The request ID by which a test hands the running simulator one line of script to carry out
// now (a delivery); the line is the text item kItemControlLine of the request's body.
inline constexpr int32_t kControlRequestId = 0x7F01;
inline constexpr uint32_t kItemControlLine = 1;

inline constexpr unsigned kDefaultDeliveryThreads = 4;
// Enough for a benchmark's parallel deliveries; more would only contend.
inline constexpr unsigned kMaxDeliveryThreads = 64;
// Deliveries waiting beyond this are dropped and logged, so that hosts that answer slowly
// cannot make the simulator's memory grow without bound.
inline constexpr size_t kMaxQueuedDeliveries = 1u << 18;

// One answer of a callback endpoint, as the simulator read it back.
struct DeliveryReply {
    bool answered = false; // false: nothing came back (gone, silent, refused) within the time-out
    bool hasLead = false;  // an int came first (202 for a command result)
    int32_t lead = 0;
    bool hasRecord = false; // then a record
    OwnedRecord record = OwnedRecord::None();
};

// The name of a callback endpoint, given as UTF-8 text.
CComponentID EndpointId(const std::string& endpoint);

class Deliverer {
public:
    explicit Deliverer(Core& core) : m_core(core) {}
    ~Deliverer() { Stop(); }
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // Before serving: how many threads deliver at once.
    void SetThreads(unsigned threads);
    // Drops the deliveries that have not begun and waits for those that run (each ends by the
    // RPC time-out). The families that post jobs call it before they go; later posts fail.
    void Stop();
    // Queues a job for a delivery thread; false (and a log line) when the queue is full.
    bool Post(std::function<void()> job);
    // Queues `count` runs of one job, with the indexes 1 to count, which the delivery threads
    // take side by side. Queued under one lock: posting them one by one would make the poster
    // contend with every delivery thread for each of them. The runs beyond the queue's bound
    // are dropped, each with a log line; false when any was.
    bool PostEach(uint32_t count, std::function<void(uint32_t index)> job);
    // Sends one message under msgId to the callback endpoint `target`: `body` as its record,
    // or, when hasBody is false, an int in its place (a message holding no data handle).
    // Returns what came back, read as an int and a record when leadFirst (the answer to a
    // command result), else as a record (an acknowledgement). Runs on a delivery thread.
    DeliveryReply Send(const CComponentID& target, int msgId, bool hasBody, VELK_DataHandle body,
                       bool leadFirst) const;

    Core& core() const { return m_core; }

private:
    // One run of a posted job; the runs of one PostEach share the job.
    struct Queued {
        std::shared_ptr<const std::function<void(uint32_t)>> job;
        uint32_t index = 0;
    };

    void Run();

    Core& m_core;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Queued> m_jobs;          // guarded by m_mutex
    std::vector<std::thread> m_threads; // started by the first Post; guarded by m_mutex
    unsigned m_threadCount = kDefaultDeliveryThreads; // guarded by m_mutex
    bool m_stopping = false;                          // guarded by m_mutex
};

} // namespace velk_sim

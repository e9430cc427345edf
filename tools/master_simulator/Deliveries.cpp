#include "Deliveries.h"

#include <VELK_OS.h>

#include <string>

namespace velk_sim {

OwnedRecord CommandResultMessage(const std::string& trackingId, int32_t code, uint32_t reportId) {
    OwnedRecord message(kRecordCommandResult);
    const VELK_DataHandle m = message.Handle();
    VELK_Msg_PutString(m, kItemTrackingId, trackingId.data(),
                       static_cast<uint32_t>(trackingId.size()));
    VELK_Msg_PutInt32(m, kItemResultCode, code);
    VELK_Msg_PutInt32(m, kItemReportId, static_cast<int32_t>(reportId));
    return message;
}

void Deliverer::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
        // Taken out under the lock but joined after it: a waiting thread needs m_mutex to wake and
        // see m_stopping. A second call finds no threads and returns.
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Deliverer::SetThreads(unsigned threads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadCount = threads;
}

bool Deliverer::Post(std::function<void()> job) {
    return PostEach(1, [job = std::move(job)](uint32_t) { job(); });
}

bool Deliverer::PostEach(uint32_t count, std::function<void(uint32_t index)> job) {
    const auto shared = std::make_shared<const std::function<void(uint32_t)>>(std::move(job));
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return false;
        }
        for (uint32_t index = 1; index <= count; ++index) {
            if (m_jobs.size() >= kMaxQueuedDeliveries) {
                // With 262142 runs waiting and a count of 5, indexes 1 and 2 fit and index 3 finds
                // the queue full, so 5 - 3 + 1 = 3 are dropped.
                dropped = count - index + 1;
                break;
            }
            m_jobs.push_back(Queued{shared, index});
        }
        // Only adds threads: a lower count set after the first post ends none.
        while (m_threads.size() < m_threadCount) {
            m_threads.emplace_back([this] { Run(); });
        }
    }
    if (count > 1) {
        m_wake.notify_all();
    } else {
        m_wake.notify_one();
    }
    for (size_t i = 0; i < dropped && m_core.Describes(); ++i) {
        m_core.RecordLine("delivery dropped: " + std::to_string(kMaxQueuedDeliveries) +
                              " deliveries wait already",
                          "{\"delivery\":\"dropped\"}");
    }
    return dropped == 0;
}

void Deliverer::Run() {
    for (;;) {
        Queued queued;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) {
                return;
            }
            queued = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        (*queued.job)(queued.index);
    }
}

CComponentID EndpointId(const std::string& endpoint) {
    return CComponentID(velk::os::Utf8ToUtf16(endpoint).c_str());
}

DeliveryReply Deliverer::Send(const CComponentID& target, int msgId, bool hasBody,
                              VELK_DataHandle body, bool leadFirst) const {
    CIPCMsgBuffer request(1024, false);
    request << msgId;
    if (hasBody) {
        request << body;
    } else {
        request << 0;
    }
    CIPCMsgBuffer answer(1024, false);
    CRPCClientHelper(target, nullptr).SendRequest(request, answer);
    DeliveryReply reply;
    reply.answered = !answer.Empty();
    if (!reply.answered) {
        return reply;
    }
    // What does not read as expected is left unread: the record then says what is missing.
    try {
        if (leadFirst) {
            int lead = 0;
            answer >> lead;
            reply.hasLead = true;
            reply.lead = lead;
        }
        answer >> *reply.record.Target();
        reply.hasRecord = true;
    } catch (const CIPCMsgBufferException&) {
    }
    return reply;
}

} // namespace velk_sim

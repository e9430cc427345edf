#include "Deliveries.h"

#include <VELK_OS.h>

#include <string>

namespace velk_sim {

void Deliverer::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return false;
        }
        if (m_jobs.size() >= kMaxQueuedDeliveries) {
            m_core.RecordLine("delivery dropped: " + std::to_string(kMaxQueuedDeliveries) +
                                  " deliveries wait already",
                              "{\"delivery\":\"dropped\"}");
            return false;
        }
        m_jobs.push_back(std::move(job));
        while (m_threads.size() < m_threadCount) {
            m_threads.emplace_back([this] { Run(); });
        }
    }
    m_wake.notify_one();
    return true;
}

void Deliverer::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

DeliveryReply Deliverer::Send(const std::string& endpoint, int msgId, bool hasBody,
                              VELK_DataHandle body, bool leadFirst) const {
    CIPCMsgBuffer request(1024, false);
    request << msgId;
    if (hasBody) {
        request << body;
    } else {
        request << 0;
    }
    CIPCMsgBuffer answer(1024, false);
    {
        const velk::os::WString name = velk::os::Utf8ToUtf16(endpoint);
        CRPCClientHelper client(CComponentID(name.c_str()), nullptr);
        client.SendRequest(request, answer);
    }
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

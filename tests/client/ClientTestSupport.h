// ClientTestSupport.h - what the client library's tests with a master in the test process
// share: a private runtime directory for the endpoints of one test, a master that answers
// requests and records them, and the messages that the master sends to a callback endpoint.
#pragma once

#include "TestSystem.h"
#include "TestWaits.h"

#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velk_test {

// What a host callback does besides recording, set by the test while callbacks may run on
// other threads: each call runs its own copy, so that a change meanwhile cannot pull the
// function from under a running call.
template <typename... Args>
class CallbackHook {
public:
    void Set(std::function<void(Args...)> function) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_function = std::move(function);
    }
    void Run(Args... args) const {
        std::function<void(Args...)> function;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            function = m_function;
        }
        if (function) {
            function(args...);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::function<void(Args...)> m_function; // guarded by m_mutex
};

// The endpoints of one test in a directory of their own, so that tests running at the same
// time each have their own master.
class PrivateRuntimeDir {
public:
    PrivateRuntimeDir() {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("velk-client-" + std::to_string(ProcessId()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        SetEnv("VELK_RUNTIME_DIR", m_path.string().c_str());
    }
    ~PrivateRuntimeDir() {
        UnsetEnv("VELK_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

private:
    std::filesystem::path m_path;
};

// Owns one data handle; zero-filled when it holds none.
class Handle {
public:
    Handle() = default;
    explicit Handle(uint32_t nameId) { VELK_Msg_CreateDataHandle(nameId, &m_h); }
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset() {
        if (m_h.opaque[0] != 0 || m_h.opaque[1] != 0) {
            VELK_Msg_DestroyDataHandle(&m_h);
        }
    }
    VELK_DataHandle& operator*() { return m_h; }
    VELK_DataHandle get() const { return m_h; }
    VELK_DataHandle* out() { return &m_h; }

private:
    VELK_DataHandle m_h{};
};

inline std::string TextOf(VELK_DataHandle h, uint32_t nameId) {
    uint32_t length = 0;
    if (VELK_Msg_GetStringAt(h, nameId, 0, nullptr, 0, &length) < 0) {
        return "<missing>";
    }
    std::string text(length + 1, '\0');
    VELK_Msg_GetStringAt(h, nameId, 0, text.data(), length + 1, &length);
    text.resize(length);
    return text;
}

inline int32_t Int32Of(VELK_DataHandle h, uint32_t nameId, int32_t missing = -12345) {
    int32_t value = missing;
    VELK_Msg_GetInt32At(h, nameId, 0, &value);
    return value;
}

inline uint32_t UInt32Of(VELK_DataHandle h, uint32_t nameId, uint32_t missing = 0xDEADu) {
    uint32_t value = missing;
    VELK_Msg_GetUInt32At(h, nameId, 0, &value);
    return value;
}

// A stand-in for the master inside the test process, on the real endpoint "ID_VELK_MASTER":
// it records every request and answers each with a result item, `answer` unless `onRequest`
// gives another one.
class RecordingMaster : public CIPCServerRequestCallback {
public:
    struct Request {
        int id = 0;
        std::string sender;     // the request header's sender name
        uint32_t bodyId = 0;    // the header's body record ID
        std::string contextKey; // 0x20516 of an interest body
        uint32_t eventId = 0;   // 0x2070E of an interest body
    };

    std::atomic<uint32_t> answer{0x20FF0000u};
    // Runs on the master's thread before the answer is written; may change the answer.
    std::function<void(const Request&, uint32_t& answer)> onRequest;

    RecordingMaster() {
        CRPCServerParameter parameter(VELK_WTEXT("ncalrpc"));
        m_server = std::make_unique<CRPCServerHelper>(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), 4,
                                                      parameter);
        m_server->RegisterHandler(*this);
    }
    ~RecordingMaster() override {
        m_server->UnRegisterHandler(*this);
        m_server.reset();
    }

    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t CountOf(int id) const {
        size_t n = 0;
        for (const Request& r : Requests()) {
            n += r.id == id ? 1 : 0;
        }
        return n;
    }

    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{0x2016};
        *count = 1;
        return true;
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
    void operator()(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        Request r;
        r.id = id;
        Handle record;
        try {
            request >> *record;
        } catch (const CIPCMsgBufferException&) {
        }
        r.sender = TextOf(record.get(), 0x20643);
        r.bodyId = UInt32Of(record.get(), 0x20709);
        Handle body;
        if (VELK_Msg_GetDataAt(record.get(), r.bodyId, 0, body.out()) >= 0) {
            r.contextKey = TextOf(body.get(), 0x20516);
            r.eventId = UInt32Of(body.get(), 0x2070E);
        }
        uint32_t code = answer.load();
        if (onRequest) {
            onRequest(r, code);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(r);
        }
        Handle answerRecord(0);
        VELK_Msg_PutInt32(answerRecord.get(), 0x20708, static_cast<int32_t>(code));
        reply << 0 << answerRecord.get();
    }

private:
    std::unique_ptr<CRPCServerHelper> m_server;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests; // guarded by m_mutex
};

} // namespace velk_test

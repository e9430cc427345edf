// The update: the host's update command runs with a command callback of the library, which
// hands every result, one update event each, to the host's callback registered for its type.
#include "client_manager/VELK_ClientManager.h"

#include "client_library/VELK_ClientLibraryState.h"
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_UpdateRecords.h"

#include <VELK_ClientLibraryUpdate.hpp>
#include <VELK_Trace.h>

#include <atomic>
#include <exception>
#include <new>

namespace velk_client {
namespace {

constexpr const char* kExtractName = "CmdCbExtractExcuteUEvtCb";

// Items of an update event's report.
constexpr uint32_t kItemUpdateEvent = 0xBF;    // int32: the update event type
constexpr uint32_t kItemValue192 = 0xC0;       // uint32
constexpr uint32_t kItemValue193 = 0xC1;       // uint32
constexpr uint32_t kItemText194 = 0xC2;        // wide text
constexpr uint32_t kItemText195 = 0xC3;        // wide text
constexpr uint32_t kItemFinalResult = 0x9000B; // int32: the update's outcome, event 12
constexpr uint32_t kRecordReplyReport = 0;     // the reply report that carries event 1's list

// The update event types that carry values.
enum UpdateEventType : int32_t {
    kEventItemList = 1,
    kEventValue193 = 2,
    kEventValues = 3,
    kEventTexts = 4,
    kEventText = 5,
    kEventDetailList = 6,
    kEventTextsToo = 7,
    kEventEntryList = 9,
    kEventValue192 = 10,
    kEventValuePair = 11,
    kEventEnd = 12,
};

// What one update event hands the host: everything UpdateEventData points to lives here, and
// only as long as the callback runs.
struct CUpdateEventValues {
    UpdateEventData data{};
    VELK_WString text194;
    VELK_WString text195;
    UpdateItemList inputList;
    UpdateItemList outputList;
    UpdateDetailList detailList;
    UpdateEntryList entryList;
    UpdateValuePair valuePair;
    int32_t finalResult = static_cast<int32_t>(VELK_RESULT_OK);

    // Reads what the table of update events gives the type out of the report. Event 12 is
    // read by the caller: only when a callback takes it.
    void Extract(int32_t updateEvent, VELK_DataHandleWrapper& report) {
        CUpdateRecordReader records;
        switch (updateEvent) {
        case kEventItemList:
            records.Read(report, inputList);
            data.payload = &inputList;
            data.output = &outputList;
            break;
        case kEventValue193:
            report.Get(kItemValue193, data.value193);
            break;
        case kEventValues:
            report.Get(kItemValue193, data.value193);
            report.Get(kItemValue192, data.value192);
            break;
        case kEventTexts:
        case kEventTextsToo:
            report.Get(kItemValue193, data.value193);
            report.Get(kItemValue192, data.value192);
            report.Get(kItemText194, text194);
            report.Get(kItemText195, text195);
            data.text194 = text194.c_str();
            data.payload = const_cast<VELK_WCHAR*>(text195.c_str());
            break;
        case kEventText:
            report.Get(kItemValue193, data.value193);
            report.Get(kItemText194, text194);
            data.text194 = text194.c_str();
            break;
        case kEventDetailList:
            report.Get(kItemValue193, data.value193);
            report.Get(kItemValue192, data.value192);
            report.Get(kItemText194, text194);
            data.text194 = text194.c_str();
            records.Read(report, detailList);
            data.payload = &detailList;
            break;
        case kEventEntryList:
            records.Read(report, entryList);
            data.payload = &entryList;
            break;
        case kEventValue192:
            report.Get(kItemValue192, data.value192);
            break;
        case kEventValuePair:
            records.Read(report, valuePair);
            data.payload = &valuePair;
            break;
        default: // 8 and every type without values: all zero
            break;
        }
    }
};

// Runs the host's update callback. Its answer, or VELK_RESULT_GENERAL_FAILURE when it throws:
// nothing of the host's may travel up into the callback server.
uint32_t CallHost(const UpdateCallback& cb, int32_t updateEvent, UpdateEventData& data) {
    try {
        return cb.callback(updateEvent, &data, cb.context);
    } catch (...) {
        VELK_TRACE(kTraceLevelError,
                   "update callback threw an exception, update Event: ", updateEvent);
        return VELK_RESULT_GENERAL_FAILURE;
    }
}

// Puts the output list of update event 1 into the reply as its report.
void ReplyWithList(const UpdateItemList& list, CommandResult& reply) {
    VELK_DataHandleWrapper report(kRecordReplyReport);
    WriteUpdateRecord(report, list);
    VELK_Msg_DestroyDataHandle(&reply.pReport); // nothing but a report the reply got before
    report.Duplicate(&reply.pReport);
}

// The update command's callback, to the point where it may run out of memory.
uint32_t ExtractAndCall(CommandResult& result, CommandResult& reply) {
    VELK_DataHandleWrapper report(result.pReport);
    if (report.CountOf(kItemUpdateEvent) == 0) {
        return VELK_RESULT_INVALID_ARGUMENT; // the reply stays as the dispatcher prepared it
    }
    int32_t updateEvent = 0;
    report.Get(kItemUpdateEvent, updateEvent);
    VELK_TRACE(kTraceLevelInfo, "update Event: ", updateEvent);

    CVELK_ClientManager* manager = g_pClientManager.load();
    if (manager == nullptr) {
        VELK_TRACE(kTraceLevelError, "client manager is not initialized");
        reply.iResultCode = static_cast<int32_t>(VELK_RESULT_NOT_INITIALIZED);
        return VELK_RESULT_NOT_INITIALIZED;
    }
    UpdateCallback cb{};
    manager->GetUpdateEventCbData(updateEvent, &cb);

    CUpdateEventValues values;
    values.Extract(updateEvent, report);

    if (updateEvent == kEventEnd) {
        // The end of the update reaches the host even when it asked to cancel; what the
        // callback answers is not the master's business.
        if (cb.callback != nullptr) {
            report.Get(kItemFinalResult, values.finalResult);
            values.data.payload = &values.finalResult;
            CallHost(cb, updateEvent, values.data);
        }
        manager->unRegisterAllUpdateEvt();
        reply.iResultCode = static_cast<int32_t>(VELK_RESULT_UPDATE_ENDED);
        return static_cast<uint32_t>(values.finalResult);
    }
    if (manager->IsCancel() == VELK_RESULT_OK) {
        reply.iResultCode = static_cast<int32_t>(VELK_RESULT_UPDATE_CANCELLED);
        return VELK_RESULT_OK;
    }
    uint32_t ret = VELK_RESULT_OK;
    if (cb.callback != nullptr) {
        ret = CallHost(cb, updateEvent, values.data);
        reply.iResultCode = static_cast<int32_t>(ret);
    } else {
        reply.iResultCode = static_cast<int32_t>(VELK_RESULT_FUNCTION_MISSING);
    }
    if (updateEvent == kEventItemList) {
        ReplyWithList(values.outputList, reply); // an empty list when the host filled none
    }
    VELK_TRACE_EXIT(kExtractName, ret);
    return ret;
}

} // namespace

uint32_t CVELK_ClientManager::TriggerUpdate(CommandRecord* command, size_t count,
                                            const UpdateCallbackEntry* entries) {
    CommandResult immediate{};
    if (count != 0 && entries != nullptr) {
        const uint32_t registered = RegisterAllUpdateEvt(count, entries);
        if (VELK_FAILED(registered)) {
            return registered;
        }
    }
    const uint32_t result = ExecuteCommand(command, CmdCbExtractExcuteUEvtCb, &immediate);
    VELK_Msg_DestroyDataHandle(&immediate.pReport); // the immediate reply is not the host's
    if (VELK_FAILED(result)) {
        VELK_TRACE(kTraceLevelWarning,
                   "Execute command failed, Unregister Update Events. ret=", result);
        unRegisterAllUpdateEvt();
    }
    return result;
}

uint32_t CVELK_ClientManager::RegisterAllUpdateEvt(size_t count,
                                                   const UpdateCallbackEntry* entries) {
    // Built before the lock, so that running out of memory leaves no half registration.
    std::map<int32_t, UpdateCallback> callbacks;
    try {
        for (size_t i = 0; i < count; ++i) {
            callbacks[entries[i].updateEvent] =
                UpdateCallback{entries[i].context, entries[i].callback};
        }
    } catch (const std::bad_alloc&) {
        return VELK_RESULT_TEXT_NO_MEMORY;
    }
    CCriticalSectionGuard guard(m_csUpdateCallback);
    VELK_TRACE(kTraceLevelInfo, "RegisterAllUpdateEvt, is callback map empty? ",
               m_mapUpdateCallback.empty());
    if (!m_mapUpdateCallback.empty()) {
        return VELK_RESULT_UPDATE_RUNNING;
    }
    m_mapUpdateCallback.swap(callbacks);
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::unRegisterAllUpdateEvt() {
    VELK_TRACE(kTraceLevelInfo, "unRegisterAllUpdateEvt");
    CCriticalSectionGuard guard(m_csUpdateCallback);
    m_mapUpdateCallback.clear();
    m_bCancelUpdate = 0;
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::GetUpdateEventCbData(int32_t updateEvent, UpdateCallback* out) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::GetUpdateEventCbData";
    VELK_TRACE_ENTRY(kName, updateEvent, " <= updateEvent & UpdateCallback => ", out != nullptr);
    if (out == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    {
        CCriticalSectionGuard guard(m_csUpdateCallback);
        const auto found = m_mapUpdateCallback.find(updateEvent);
        if (found != m_mapUpdateCallback.end()) {
            *out = found->second;
        }
    }
    VELK_TRACE_EXIT(kName, VELK_RESULT_OK);
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::CmdCbExtractExcuteUEvtCb(const char* szTrackingID,
                                                       CommandResult* result,
                                                       CommandResult* reply) {
    VELK_TRACE_ENTRY(kExtractName, szTrackingID);
    if (szTrackingID == nullptr || result == nullptr) {
        if (reply != nullptr) {
            reply->iResultCode = static_cast<int32_t>(VELK_RESULT_UPDATE_NO_RESULT);
        }
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    if (reply == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    try {
        return ExtractAndCall(*result, *reply);
    } catch (const std::bad_alloc&) {
        // A report whose records do not fit in memory: the master learns it, the host does
        // not see a part of them.
        VELK_TRACE(kTraceLevelError, "CmdCbExtractExcuteUEvtCb: out of memory");
        reply->iResultCode = static_cast<int32_t>(VELK_RESULT_TEXT_NO_MEMORY);
        return VELK_RESULT_TEXT_NO_MEMORY;
    }
}

uint32_t CVELK_ClientManager::IsUpdating(bool cancel) {
    bool running = false;
    {
        CCriticalSectionGuard guard(m_csUpdateCallback);
        m_bCancelUpdate = cancel ? 1 : 0;
        running = !m_mapUpdateCallback.empty();
    }
    return running ? VELK_RESULT_OK : VELK_RESULT_NOT_FOUND;
}

uint32_t CVELK_ClientManager::IsCancel() const {
    return m_bCancelUpdate.load() == 1 ? VELK_RESULT_OK : VELK_RESULT_NOT_FOUND;
}

} // namespace velk_client

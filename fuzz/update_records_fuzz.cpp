// libFuzzer target for the update event records and the update command's callback: any bytes
// that parse as a data handle are read as every update record, and handed as the report of a
// result to the callback that dispatches update events to the host. Neither may crash,
// overrun, leak or allocate by a count it has not seen items for, and the reply it leaves must
// read back.
//
// The first byte chooses the state the result meets: bit 0 requests cancellation, bit 1 leaves
// the host's callbacks unregistered, bit 2 gives a null tracking ID. The rest is the report.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_ClientManager.h"
#include "messaging/VELK_UpdateRecords.h"

#include <VELK_ClientLibrary.h>
#include <VELK_ClientLibraryUpdate.hpp>
#include <VELK_Msg.h>

#include "ClientTestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::atomic<size_t> g_sink{0}; // keeps the reads from being optimised away

void Touch(const UpdateItemHeader& header) {
    g_sink += header.strText7.size() + static_cast<size_t>(header.iValue1 & 1);
}

size_t Touch(const UpdateItemList& list) {
    Touch(list.header);
    size_t elements = list.groups.size();
    for (const UpdateItemGroup& group : list.groups) {
        Touch(group.header);
        elements += group.pairs.size();
        for (const UpdateItemPair& pair : group.pairs) {
            Touch(pair.header1);
            Touch(pair.header2);
            g_sink += static_cast<size_t>(pair.uiRaw16 & 1) + pair.bFlag20;
        }
    }
    return elements;
}

size_t Touch(const UpdateDetailList& list) {
    Touch(list.header);
    size_t elements = list.groups.size();
    for (const UpdateDetailGroup& group : list.groups) {
        elements += group.pairs.size();
        for (const UpdateDetailPair& pair : group.pairs) {
            Touch(pair.header2);
            g_sink += pair.strText9.size();
        }
    }
    return elements;
}

size_t Touch(const UpdateEntryList& list) {
    for (const UpdateEntry& entry : list.entries) {
        Touch(entry.header);
    }
    return list.entries.size();
}

// Texts must end within their buffers; records are walked whole. The output list of event 1
// gets the input list back, so that the writer sees what the readers made of the bytes.
uint32_t OnUpdate(int32_t type, UpdateEventData* data, void*) {
    Check(data != nullptr);
    if (data->text194 != nullptr) {
        for (const VELK_WCHAR* c = data->text194; *c != 0; ++c) {
            ++g_sink;
        }
    }
    if (data->payload == nullptr) {
        return VELK_RESULT_OK;
    }
    switch (type) {
    case 1:
        Check(data->output != nullptr);
        *static_cast<UpdateItemList*>(data->output) =
            *static_cast<const UpdateItemList*>(data->payload);
        Touch(*static_cast<const UpdateItemList*>(data->payload));
        break;
    case 4:
    case 7:
        for (auto* c = static_cast<const VELK_WCHAR*>(data->payload); *c != 0; ++c) {
            ++g_sink;
        }
        break;
    case 6:
        Touch(*static_cast<const UpdateDetailList*>(data->payload));
        break;
    case 9:
        Touch(*static_cast<const UpdateEntryList*>(data->payload));
        break;
    case 11:
        g_sink += static_cast<const UpdateValuePair*>(data->payload)->uiValue22;
        break;
    case 12:
        g_sink += static_cast<uint32_t>(*static_cast<const int32_t*>(data->payload));
        break;
    default:
        std::abort(); // no other type has a payload
    }
    return VELK_RESULT_OK;
}

std::vector<UpdateCallbackEntry> AllTypes() {
    std::vector<UpdateCallbackEntry> entries;
    for (int32_t type = 0; type <= 13; ++type) {
        entries.push_back(UpdateCallbackEntry{type, nullptr, &OnUpdate});
    }
    return entries;
}

// Every reader on one handle, each with a parent of its own so that its cursors start at 0.
void ReadEveryRecord(VELK_DataHandle report) {
    const auto read = [report](auto record) {
        VELK_DataHandleWrapper parent(report);
        velk_client::CUpdateRecordReader().Read(parent, record);
        return record;
    };
    // Zero-filled elements stay within their bound; the others stand for items on the wire.
    Check(Touch(read(UpdateItemList{})) <=
          velk_client::kMaxZeroFilledElements + VELK_MSG_MAX_ITEMS);
    Check(Touch(read(UpdateDetailList{})) <=
          velk_client::kMaxZeroFilledElements + VELK_MSG_MAX_ITEMS);
    Check(Touch(read(UpdateEntryList{})) <=
          velk_client::kMaxZeroFilledElements + VELK_MSG_MAX_ITEMS);
    g_sink += read(UpdateValuePair{}).uiValue23;
    Touch(read(UpdateItemHeader{}));
    g_sink += read(UpdateItemPair{}).bFlag20;
    g_sink += read(UpdateItemGroup{}).pairs.size();
    g_sink += read(UpdateDetailPair{}).strText9.size();
    g_sink += read(UpdateDetailGroup{}).pairs.size();
    g_sink += read(UpdateEntry{}).uiValue26;
}

// A report the callback left in the reply reads back as a list.
void CheckReply(CommandResult& reply) {
    VELK_DataHandle none{};
    if (std::memcmp(&reply.pReport, &none, sizeof none) == 0) {
        return;
    }
    {
        VELK_DataHandleWrapper parent(reply.pReport);
        UpdateItemList list;
        velk_client::CUpdateRecordReader().Read(parent, list);
        Touch(list);
    }
    Check(VELK_Msg_DestroyDataHandle(&reply.pReport) == VELK_MSG_OK);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static velk_test::PrivateRuntimeDir runtime;
    Check(VELK_CLI_Init(nullptr, 1) == VELK_RESULT_OK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size - 1 > VELK_MSG_MAX_WIRE_BYTES) {
        return 0;
    }
    VELK_DataHandle report{};
    if (VELK_Msg_Parse(data + 1, static_cast<uint32_t>(size - 1), &report) < 0) {
        return 0;
    }
    ReadEveryRecord(report);

    velk_client::CVELK_ClientManager& manager = *g_pClientManager.load();
    const uint8_t flags = data[0];
    manager.unRegisterAllUpdateEvt();
    if ((flags & 2) == 0) {
        const auto entries = AllTypes();
        Check(manager.RegisterAllUpdateEvt(entries.size(), entries.data()) == VELK_RESULT_OK);
    }
    manager.IsUpdating((flags & 1) != 0);

    CommandResult result{};
    result.pReport = report;
    CommandResult reply{};
    velk_client::CVELK_ClientManager::CmdCbExtractExcuteUEvtCb(
        (flags & 4) != 0 ? nullptr : "fuzz-tracking-id", &result, &reply);
    CheckReply(reply);
    Check(VELK_Msg_DestroyDataHandle(&report) == VELK_MSG_OK);
    return 0;
}

// libFuzzer target for the client manager's request dispatcher: any bytes, handed over as the
// request buffer of a message from the master, must be answered or refused without a crash,
// an overrun or a leak, and whatever the reply holds must read back.
//
// The first byte chooses the message ID (command results, events, or one the manager does not
// list); the rest is the request buffer. Event callbacks are registered for a few event IDs,
// the reset event among them, so that deliveries reach host code that reads every field.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_ClientManager.h"

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include "ClientTestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kMsgIds[] = {0x2008, 0x4001, 0x3000};
constexpr uint32_t kEventIds[] = {0, 0x100, 0xFF002};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads what a host would: every text up to its NUL, every data handle through a dump.
void TouchHandle(VELK_DataHandle handle) {
    uint32_t length = 0;
    if (VELK_Msg_Dump(handle, nullptr, 0, &length) >= 0) {
        std::vector<char> text(length + 1);
        VELK_Msg_Dump(handle, text.data(), static_cast<uint32_t>(text.size()), &length);
    }
}

std::atomic<size_t> g_sink{0}; // keeps the reads from being optimised away
bool g_bReset = false; // the reset event came: the other registrations are gone

void OnEvent(const ClientContext* context, const EventRecord* event, uint64_t, uint32_t,
             const EventEndpoint* endpoint) {
    Check(context != nullptr && event != nullptr);
    Check(memchr(event->szEventText, 0, sizeof event->szEventText) != nullptr);
    g_sink += strlen(event->szEventText) + strlen(context->contextKey);
    TouchHandle(event->pEventData);
    if (endpoint != nullptr) {
        Check(endpoint->uiEndpointKind != 0);
        Check(memchr(endpoint->identity.szEndpointName, 0, VELK_KEY_SIZE) != nullptr);
        g_sink += strlen(endpoint->identity.szEndpointName);
        TouchHandle(endpoint->identity.pIdentityData);
    }
    if (event->uiEventID == 0xFF002) {
        g_bReset = true;
    }
}

ClientContext g_context{};

void RegisterAll() {
    for (uint32_t id : kEventIds) {
        VELK_CLI_RegisterInterestedEvent(&g_context, id, 0, 0, &OnEvent);
    }
}

// Whatever the dispatcher answered: the event acknowledgement, or 202 and a reply record.
void CheckReply(const CIPCMsgBuffer& reply) {
    if (reply.Empty()) {
        return;
    }
    velk_test::Handle record;
    try {
        int lead = 0;
        const size_t start = reply.ReadPosition();
        try {
            reply >> lead;
            Check(lead == 202);
        } catch (const CIPCMsgBufferException&) {
            reply.SetReadPosition(start);
        }
        reply >> *record;
    } catch (const CIPCMsgBufferException&) {
        std::abort(); // the manager wrote something that does not read back
    }
    Check(reply.ReadPosition() == reply.Size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Endpoints in a private folder, a master that accepts every registration, one manager.
    static velk_test::PrivateRuntimeDir runtime;
    static velk_test::RecordingMaster master;
    strcpy(g_context.contextKey, "fuzz-context");
    Check(VELK_CLI_Init(nullptr, 1) == VELK_RESULT_OK);
    RegisterAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int msgId = kMsgIds[data[0] % 3];
    CIPCMsgBuffer request(1024, false);
    request.Assign(data + 1, size - 1);
    CIPCMsgBuffer reply(1024, false);
    (*g_pClientManager.load())(msgId, request, reply);
    CheckReply(reply);
    if (g_bReset) {
        g_bReset = false;
        RegisterAll();
    }
    return 0;
}

// UUID texts: the callback server's endpoint name and the tracking IDs of commands.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_Trace.h>

#include <cstring>

namespace velk_client {

namespace {
constexpr uint32_t kUuidTextLength = 36;
} // namespace

uint32_t CVELK_ClientManager::CreateUUID(char* buffer, uint32_t size) {
    if (buffer == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::CreateUUID");
    if (size != 0) {
        buffer[0] = '\0'; // a failure leaves an empty text
    }
    uint32_t result = VELK_RESULT_UUID_FAILED;
    char text[kUuidTextLength + 1];
    if (!VELK_SEAM_FAILS(g_bFailUuid) && velk::os::CreateRandomUuid(text) &&
        kUuidTextLength < size) {
        memcpy(buffer, text, kUuidTextLength + 1);
        result = VELK_RESULT_OK;
    }
    if (result != VELK_RESULT_OK) {
        VELK_TRACE(kTraceLevelError, "CVELK_ClientManager::CreateUUID() create uuid failed");
    }
    VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::CreateUUID", result);
    return result;
}

} // namespace velk_client

// Manager operations whose work is not built yet. Each answers VELK_RESULT_GENERAL_FAILURE
// ("no result was obtained") and changes nothing, so a host sees a clean failure.
#include "client_manager/VELK_ClientManager.h"

namespace velk_client {

uint32_t CVELK_ClientManager::GetConfig(VELK_DataHandle, VELK_DataHandle*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::SetConfig(VELK_DataHandle, VELK_DataHandle*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::ResetConfig(VELK_DataHandle, VELK_DataHandle*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::ImportConfig(VELK_DataHandle, VELK_DataHandle*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::ExportConfig(VELK_DataHandle, VELK_DataHandle*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::ClientWaitEnding(const char*, velk::os::ManualResetEvent*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::SendEvent(const ClientContext*, const EventEndpoint*,
                                        const EventRecord*) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::RegisterInterestedEvent(const ClientContext*, uint32_t, uint64_t,
                                                      uint32_t, EventCallbackFn) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::UnregisterInterestedEvent(const ClientContext*, uint32_t,
                                                        EventCallbackFn) {
    return VELK_RESULT_GENERAL_FAILURE;
}
uint32_t CVELK_ClientManager::TriggerUpdate(CommandRecord*, size_t, const UpdateCallbackEntry*) {
    return VELK_RESULT_GENERAL_FAILURE;
}

} // namespace velk_client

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

} // namespace velk_client

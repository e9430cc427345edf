#include "Simulator.h"

#include <utility>

namespace velk_sim {

OwnedRecord::OwnedRecord(uint32_t nameId) {
    VELK_Msg_CreateDataHandle(nameId, &m_handle);
}

OwnedRecord::OwnedRecord(OwnedRecord&& other) noexcept : m_handle(other.m_handle) {
    // Emptied so that the two destructors never get the same handle.
    other.m_handle = VELK_DataHandle{};
}

OwnedRecord& OwnedRecord::operator=(OwnedRecord&& other) noexcept {
    if (this != &other) {
        VELK_Msg_DestroyDataHandle(&m_handle);
        m_handle = std::exchange(other.m_handle, VELK_DataHandle{});
    }
    return *this;
}

OwnedRecord::~OwnedRecord() {
    VELK_Msg_DestroyDataHandle(&m_handle);
}

std::optional<std::string> TextItem(VELK_DataHandle record, uint32_t nameId, uint32_t index) {
    // Most texts (names, keys, tracking IDs) fit here, and are then read in one call.
    char shortText[64];
    uint32_t length = 0;
    const int32_t read =
        VELK_Msg_GetStringAt(record, nameId, index, shortText, sizeof shortText, &length);
    if (read < 0) {
        return std::nullopt;
    }
    if (length < sizeof shortText) {
        return std::string(shortText, length);
    }
    std::string text(length, '\0');
    if (VELK_Msg_GetStringAt(record, nameId, index, text.data(), length + 1, &length) < 0) {
        return std::nullopt;
    }
    text.resize(length);
    return text;
}

} // namespace velk_sim

// MsgDump.h - a record in the message-buffer library's dump form, for tests and examples that
// compare or show a record whole.
#pragma once

#include <VELK_Msg.h>

#include <string>

namespace velk_test {

inline std::string DumpText(VELK_DataHandle record) {
    uint32_t length = 0;
    VELK_Msg_Dump(record, nullptr, 0, &length);
    std::string text(length, '\0');
    VELK_Msg_Dump(record, text.data(), length + 1, &length);
    return text;
}

} // namespace velk_test

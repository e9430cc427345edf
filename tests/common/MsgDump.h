// MsgDump.h - a record in the message-buffer library's dump form, for the tests, the examples
// and the tools (the master simulator, velk_msgdump) that compare or show a record whole.
#pragma once

#include <VELK_Msg.h>

#include <string>

namespace velk_test {

// The dump; empty when `record` is no live handle.
inline std::string DumpText(VELK_DataHandle record) {
    uint32_t length = 0;
    if (VELK_Msg_Dump(record, nullptr, 0, &length) < 0) {
        return {};
    }
    std::string text(length, '\0');
    if (VELK_Msg_Dump(record, text.data(), length + 1, &length) < 0) {
        return {};
    }
    text.resize(length);
    return text;
}

// Bytes as the dump shows a binary item's value: two hex digits each, a space between.
inline std::string DumpedBytes(const std::string& bytes) {
    VELK_DataHandle holder{};
    VELK_Msg_CreateDataHandle(0x10009, &holder);
    VELK_Msg_PutBinary(holder, 0x30001, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const std::string dump = DumpText(holder);
    VELK_Msg_DestroyDataHandle(&holder);
    const size_t start = dump.find("] ") + 2;
    return dump.substr(start, dump.find('\n', start) - start);
}

} // namespace velk_test

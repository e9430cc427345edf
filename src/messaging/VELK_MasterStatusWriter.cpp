#include "messaging/VELK_MasterStatusWriter.h"

#include "messaging/VELK_RegistryKey.h"

#include <charconv>

namespace velk_client {

namespace reg = velk::registry;

namespace {

// Opens the status key for writing, creating it in the view that the reader tries first.
reg::Status OpenForWriting(bool create, reg::Key& key) {
    const uint32_t access = reg::kKeyWrite | reg::kKeyQueryValue | reg::kWow64_64Key;
    return create ? reg::CreateKey(reg::kLocalMachine, kMasterStatusKeyPath, access, &key)
                  : reg::OpenKey(reg::kLocalMachine, kMasterStatusKeyPath, access, &key);
}

} // namespace

reg::Status WriteMasterStatus(uint32_t pid, uint32_t code) noexcept {
    reg::Key key = reg::Key::kNone;
    if (const reg::Status status = OpenForWriting(true, key); status != reg::kSuccess) {
        return status;
    }
    VELK_WCHAR name[kMasterStatusValueNameSize];
    MasterStatusValueName(pid, name);
    const unsigned char data[4] = {
        static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
        static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
    const reg::Status status = reg::SetValue(key, name, reg::kTypeDword, data, sizeof data);
    (void)reg::CloseKey(key); // the result is the value's; the key is released either way
    return status;
}

reg::Status RemoveMasterStatus(uint32_t pid) noexcept {
    reg::Key key = reg::Key::kNone;
    if (const reg::Status status = OpenForWriting(false, key); status != reg::kSuccess) {
        return status;
    }
    VELK_WCHAR name[kMasterStatusValueNameSize];
    MasterStatusValueName(pid, name);
    const reg::Status status = reg::DeleteValue(key, name);
    (void)reg::CloseKey(key); // the result is the value's; the key is released either way
    return status;
}

bool ParseWrittenNumber(std::string_view text, bool hex, uint32_t& value) noexcept {
    uint32_t base = 10;
    // A bare "0x" keeps base 10, where parsing stops at the 'x' and fails; "0x1F" becomes "1F" and
    // gives 31.
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint32_t parsed = 0;
    const char* const end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, parsed, static_cast<int>(base));
    // Requiring last == end rejects "12a"; 4294967296 sets error. Either way value stays
    // untouched.
    if (text.empty() || error != std::errc() || last != end) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace velk_client

/*
 * Wraps an open registry key and uses it to look up the status value named after the current
 * process ID. ReadMasterStatus builds the name, opens the key, queries the value and reports any
 * failure as false with a zero status.
 */
#include "messaging/VELK_RegistryKey.h"

#include <VELK_OS.h>

namespace velk_client {

namespace reg = velk::registry;

reg::Status CRegistryKey::Open(reg::Key root, const VELK_WCHAR* path, uint32_t access) noexcept {
    reg::Key opened = reg::Key::kNone;
    reg::Status status = reg::OpenKey(root, path, access | reg::kWow64_64Key, &opened);
    if (status != reg::kSuccess) {
        status = reg::OpenKey(root, path, access, &opened);
        if (status != reg::kSuccess) {
            return status;
        }
    }
    // Close must run before the assignment, since it acts on m_hKey and would otherwise close the
    // new key.
    const reg::Status closed = Close();
    m_hKey = opened;
    return closed;
}

reg::Status CRegistryKey::QueryDWORD(uint32_t* out, const VELK_WCHAR* name) noexcept {
    uint32_t size = sizeof *out;
    return reg::QueryValue(m_hKey, name, nullptr, out, &size);
}

reg::Status CRegistryKey::Close() noexcept {
    if (m_hKey == reg::Key::kNone) {
        return reg::kSuccess;
    }
    const reg::Status status = reg::CloseKey(m_hKey);
    // Cleared even when closing failed, so the destructor does not close the same handle again.
    m_hKey = reg::Key::kNone;
    return status;
}

bool ReadMasterStatus(uint32_t& uiStatus) noexcept {
    uiStatus = 0;
    VELK_WCHAR name[kMasterStatusValueNameSize];
    MasterStatusValueName(velk::os::CurrentProcessId(), name);
    CRegistryKey key;
    bool read = false;
    // This key held nothing before, so Open's result cannot be an older key's close status.
    if (key.Open(reg::kLocalMachine, kMasterStatusKeyPath, reg::kKeyRead) == reg::kSuccess) {
        read = key.QueryDWORD(&uiStatus, name) == reg::kSuccess;
    }
    key.Close();
    if (!read) {
        uiStatus = 0; // a value too long for the buffer may have left bytes in it
    }
    return read;
}

} // namespace velk_client

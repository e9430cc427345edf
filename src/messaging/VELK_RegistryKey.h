// VELK_RegistryKey.h - one open registry key, and the master's status record read through it.
//
// The master service may leave a 32-bit result code for a client process in the registry; the
// library reads it only when a request got no readable reply. The library never writes it.
#pragma once

#include <VELK_Registry.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace velk_client {

// Where the master keeps its status records: below HKEY_LOCAL_MACHINE.
inline constexpr VELK_WCHAR kMasterStatusKeyPath[] =
    VELK_WTEXT("SOFTWARE\\Kestrovane\\VELKStatus\\CommandManager");
// A record's value name is the process ID in decimal followed by this.
inline constexpr VELK_WCHAR kMasterStatusValueSuffix[] = VELK_WTEXT("_VELK_STATUS");
// Ten digits, the suffix and a NUL.
inline constexpr size_t kMasterStatusValueNameSize = 10 + 12 + 1;
static_assert(sizeof kMasterStatusValueSuffix / sizeof(VELK_WCHAR) == 12 + 1);

// Writes the value name of process `pid`'s status record, e.g. "4242_VELK_STATUS". Inline: the
// writer of the records, outside the client library, names them the same way.
inline void MasterStatusValueName(uint32_t pid,
                                  VELK_WCHAR (&name)[kMasterStatusValueNameSize]) noexcept {
    VELK_WCHAR digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<VELK_WCHAR>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    std::reverse_copy(digits, digits + count, name);
    std::copy(std::begin(kMasterStatusValueSuffix), std::end(kMasterStatusValueSuffix),
              name + count);
}

// Owns one open key; null (Key::kNone) when none is open. Not copyable.
class CRegistryKey {
public:
    CRegistryKey() = default;
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;
    ~CRegistryKey() { Close(); }

    // Opens `path` below `root`, first in the 64-bit view and then as asked. On success the
    // key held before is closed and the result is that close's status (0 when none was
    // held); on failure the result is the second open's status and the key held before stays.
    velk::registry::Status Open(velk::registry::Key root, const VELK_WCHAR* path,
                                uint32_t access) noexcept;
    // Reads a value into the 4 bytes of *out, whatever its type: a longer value gives the
    // more-data status and leaves *out unusable; a shorter one fills only its own bytes.
    velk::registry::Status QueryDWORD(uint32_t* out, const VELK_WCHAR* name) noexcept;
    // Closes the key if one is open; 0 when none was.
    velk::registry::Status Close() noexcept;

private:
    velk::registry::Key m_hKey = velk::registry::Key::kNone;
};

// Reads the master's status record for the current process into uiStatus (0 unless read);
// true when it was read. Fails silently on every failure.
bool ReadMasterStatus(uint32_t& uiStatus) noexcept;

} // namespace velk_client

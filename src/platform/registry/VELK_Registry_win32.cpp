// Win32 backend of the registry: the system's own, through the advapi32 registry functions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "VELK_Registry.h"

#include <type_traits>

namespace velk::registry {

namespace {

// Passes each registry call on to its advapi32 counterpart and returns the system's status code
// unchanged. A Key carries the bits of an HKEY, so handles are merely cast on the way in and out,
// and no state is kept between calls. The asserts stop the build where those casts or the text
// pointers would not match.
static_assert(std::is_same_v<VELK_WCHAR, wchar_t>, "the registry takes wchar_t texts");
static_assert(sizeof(Key) == sizeof(HKEY), "a key is an HKEY");

HKEY ToHkey(Key key) {
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(key));
}

Key FromHkey(HKEY key) {
    return static_cast<Key>(reinterpret_cast<uintptr_t>(key));
}

} // namespace

Status OpenKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept {
    if (out == nullptr) {
        return kInvalidParameter;
    }
    // Receives the handle first, so that *out is written on success alone.
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyExW(ToHkey(root), path, 0, access, &opened);
    if (status == ERROR_SUCCESS) {
        *out = FromHkey(opened);
    }
    return status;
}

Status CreateKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept {
    if (out == nullptr) {
        return kInvalidParameter;
    }
    HKEY opened = nullptr;
    // Missing keys along the path are created too. The null disposition means callers cannot tell
    // a new key from an existing one.
    const LSTATUS status = RegCreateKeyExW(ToHkey(root), path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           access, nullptr, &opened, nullptr);
    if (status == ERROR_SUCCESS) {
        *out = FromHkey(opened);
    }
    return status;
}

Status CloseKey(Key key) noexcept {
    return RegCloseKey(ToHkey(key));
}

Status QueryValue(Key key, const VELK_WCHAR* name, uint32_t* type, void* data,
                  uint32_t* size) noexcept {
    DWORD valueType = 0;
    // Without a size the system gets a null pointer, which it accepts only when data is null as
    // well.
    DWORD valueSize = size != nullptr ? *size : 0;
    const LSTATUS status =
        RegQueryValueExW(ToHkey(key), name, nullptr, &valueType, static_cast<BYTE*>(data),
                         size != nullptr ? &valueSize : nullptr);
    // kMoreData must report the size too: a 4-byte buffer for a 10-byte value comes back with
    // *size 10, ready for a retry. Other failures leave both outputs untouched.
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        if (type != nullptr) {
            *type = valueType;
        }
        if (size != nullptr) {
            *size = valueSize;
        }
    }
    return status;
}

Status SetValue(Key key, const VELK_WCHAR* name, uint32_t type, const void* data,
                uint32_t size) noexcept {
    // The size counts bytes and, for kTypeString, must include the NUL; nothing here adds it.
    return RegSetValueExW(ToHkey(key), name, 0, type, static_cast<const BYTE*>(data), size);
}

Status DeleteValue(Key key, const VELK_WCHAR* name) noexcept {
    return RegDeleteValueW(ToHkey(key), name);
}

} // namespace velk::registry

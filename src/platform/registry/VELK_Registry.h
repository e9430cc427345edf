// VELK_Registry.h - the system registry: keys named by paths under a few predefined roots, each
// holding named, typed values. Windows has it; on Linux a folder tree stands in for it.
//
// Contract shared by both backends:
//   - Every function returns a Windows system error code (kSuccess, kFileNotFound, ...): the
//     codes of the Windows registry functions, produced the same way by the Linux backend, so
//     that callers compare against one set of values on both systems. No function throws.
//   - A key argument is a predefined root (kLocalMachine, kCurrentUser) or a key that OpenKey
//     or CreateKey returned and that has not been closed. Each such key is closed exactly once.
//   - Paths are '\'-separated key names below the given key, NUL-terminated UTF-16; an empty
//     or null path names the given key itself. Key and value names match case-insensitively,
//     as on Windows; a created key or value keeps the spelling it was created with.
//   - Value data are bytes with a type tag (kTypeDword, ...); the type is stored, never
//     interpreted.
//   - Threads: any function may run on any thread; one key may be used by several threads at
//     once. A reader sees a value whole, before or after a concurrent write, never half.
//
// The Linux backend (VELK_Registry_posix.cpp) keeps each predefined root in a folder:
//   - With the setting VELK_REGISTRY_DIR (an absolute path), every root is the folder of the
//     root's name inside it: $VELK_REGISTRY_DIR/HKEY_LOCAL_MACHINE, .../HKEY_CURRENT_USER.
//   - Without it, each root lives where Linux keeps data of the same reach.
//     HKEY_LOCAL_MACHINE is machine-wide, read by every user and written by administrators:
//     /var/lib/velk/registry/HKEY_LOCAL_MACHINE (persistent state of the system, writable
//     only by root). HKEY_CURRENT_USER belongs to one user: $XDG_CONFIG_HOME/velk/registry/
//     HKEY_CURRENT_USER, with ~/.config when XDG_CONFIG_HOME is unset or not absolute.
//   - A key is a folder; a value is a regular file named after the value plus ".value" (so
//     that the unnamed default value has a file name too). A value file is an 8-byte header,
//     the bytes 'V' 'K' 'R' '1' (the format's version 1) followed by the type as a 32-bit
//     little-endian number, then the data. A write goes to a temporary file that then
//     replaces the value in one rename, so readers never see half a value.
//   - Names cannot leave the root: "." and ".." as names, '/' in a name, empty path parts
//     (a leading, trailing or doubled '\'), '\' in a value name and unpaired surrogates give
//     kInvalidName. Symbolic links inside the roots are never followed: a link in the place
//     of a key or a value is not found, and a write replaces the link, never its target.
//   - Case-insensitive matching folds the ASCII letters; other characters match exactly.
//     Two names of one folder that differ only in case (the store was edited by hand) give
//     kBadStore, as does a value file whose header or size is wrong.
//   - A value holds at most kMaxFileValueBytes. A name must fit a file name: 255 bytes of
//     UTF-8, the suffix included for a value (Windows allows 255 characters for a key name);
//     longer names give kInvalidName.
#pragma once

#include <VELK_Msg.h>

#include <cstdint>

namespace velk::registry {

// An open key or a predefined root; kNone is no key. Its bits are the Windows HKEY.
enum class Key : uintptr_t { kNone = 0 };

// The predefined roots carry Windows' values: a 32-bit LONG sign-extended into a handle.
constexpr Key PredefinedRoot(uint32_t value) noexcept {
    return static_cast<Key>(
        static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(value))));
}
inline constexpr Key kCurrentUser = PredefinedRoot(0x80000001u);
inline constexpr Key kLocalMachine = PredefinedRoot(0x80000002u);

// Results (Windows system error codes).
using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;      // no such key or value
inline constexpr Status kPathNotFound = 3;      // the store's location is not usable
inline constexpr Status kAccessDenied = 5;      // the key lacks the access, or the system refuses
inline constexpr Status kInvalidHandle = 6;     // not a key
inline constexpr Status kNotEnoughMemory = 8;   // no memory, or no file descriptor left
inline constexpr Status kGeneralFailure = 31;   // the system failed in another way
inline constexpr Status kInvalidParameter = 87; // a null pointer where one is required
inline constexpr Status kInvalidName = 123;     // a name that the store cannot hold
inline constexpr Status kAlreadyExists = 183;   // a key stands where a value is to go, or so
inline constexpr Status kMoreData = 234;        // the value does not fit the buffer
inline constexpr Status kBadStore = 1009;       // the store holds something malformed

// Access rights (REGSAM).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
// The 64-bit view of the Windows registry; Linux has one view and ignores it.
inline constexpr uint32_t kWow64_64Key = 0x0100;

// The largest value the Linux backend stores or reads: far above the 4 bytes the platform
// writes, and it bounds what a file planted in the store costs a reader.
inline constexpr uint32_t kMaxFileValueBytes = 1u << 20;

// Value types.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeString = 1; // UTF-16 units with their NUL
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4; // 32-bit little-endian number
inline constexpr uint32_t kTypeQword = 11;

// Opens the existing key `path` below `root` with `access` into *out (RegOpenKeyExW). On
// failure *out is left alone.
Status OpenKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept;

// Opens the key `path` below `root`, creating the keys of the path that are missing
// (RegCreateKeyExW). On failure *out is left alone; keys created before the failure stay.
Status CreateKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept;

// Closes a key that OpenKey or CreateKey returned (RegCloseKey); a predefined root gives
// kSuccess and stays usable.
Status CloseKey(Key key) noexcept;

// Reads the value `name` (RegQueryValueExW); the key needs kKeyQueryValue. *size is the
// buffer's size in bytes on entry and the value's size on return. With a null data nothing
// but *size (and *type) is written. A value larger than the buffer gives kMoreData, with
// *size set to its size and the buffer's contents unspecified. type may be null.
Status QueryValue(Key key, const VELK_WCHAR* name, uint32_t* type, void* data,
                  uint32_t* size) noexcept;

// Puts the value `name` (RegSetValueExW), replacing one of the same name; the key needs
// kKeySetValue.
Status SetValue(Key key, const VELK_WCHAR* name, uint32_t type, const void* data,
                uint32_t size) noexcept;

// Removes the value `name` (RegDeleteValueW); the key needs kKeySetValue.
Status DeleteValue(Key key, const VELK_WCHAR* name) noexcept;

} // namespace velk::registry

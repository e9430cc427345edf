// Linux backend of the registry: a folder per key, a file per value (layout in VELK_Registry.h).
//
// Every name is looked up one folder at a time with openat() below a descriptor of the folder
// above it, each step opened with O_NOFOLLOW: no path is ever resolved as a whole, so neither
// ".." nor a symbolic link planted inside the store can lead outside it.
#include "VELK_Registry.h"

#include <VELK_OS.h>
#include <VELK_OS_posix.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace velk::registry {

namespace {

constexpr char kSettingStoreFolder[] = "VELK_REGISTRY_DIR";
constexpr char kMachineStoreFolder[] = "/var/lib/velk/registry";
constexpr char kUserStoreFolder[] = "velk/registry"; // below the user's configuration folder
constexpr char kHiveLocalMachine[] = "HKEY_LOCAL_MACHINE";
constexpr char kHiveCurrentUser[] = "HKEY_CURRENT_USER";
constexpr std::string_view kValueSuffix = ".value";

constexpr unsigned char kValueMagic[4] = {'V', 'K', 'R', '1'};
constexpr size_t kValueHeaderBytes = 8; // the magic and the 32-bit type

// A temporary name is taken by another writer only when a process of the same ID left one
// behind; a few tries find a free one.
constexpr int kTempNameTries = 16;

constexpr mode_t kFolderMode = 0755; // the umask narrows both
constexpr mode_t kFileMode = 0644;

struct FileKey {
    int fd;          // the key's folder, O_RDONLY | O_DIRECTORY
    uint32_t access; // as opened
};

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            (void)close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Owns a directory stream.
class Dir {
public:
    explicit Dir(DIR* dir) : m_dir(dir) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (m_dir != nullptr) {
            (void)closedir(m_dir);
        }
    }
    DIR* Get() const { return m_dir; }

private:
    DIR* m_dir;
};

Status FromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: // a symbolic link where a key or value was to be
        return kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kAccessDenied;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return kNotEnoughMemory;
    case ENAMETOOLONG:
        return kInvalidName;
    case EISDIR:
    case ENOTEMPTY:
        return kAlreadyExists;
    default:
        return kGeneralFailure;
    }
}

bool IsPredefined(Key key) {
    return key == kLocalMachine || key == kCurrentUser;
}

FileKey* AsFileKey(Key key) {
    return reinterpret_cast<FileKey*>(static_cast<uintptr_t>(key));
}

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Turns one key or value name of `count` UTF-16 units into the UTF-8 file name part, or gives
// kInvalidName for a name that could step out of its folder or that has no one UTF-8 form.
Status NameToUtf8(const VELK_WCHAR* units, size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = static_cast<uint32_t>(units[i]);
        if (unit == '/' || unit == '\\') {
            return kInvalidName;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= count || static_cast<uint32_t>(units[i + 1]) < 0xDC00 ||
                static_cast<uint32_t>(units[i + 1]) > 0xDFFF) {
                return kInvalidName;
            }
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return kInvalidName;
        }
    }
    out = os::Utf16ToUtf8(std::basic_string_view<VELK_WCHAR>(units, count));
    if (out == "." || out == "..") {
        return kInvalidName;
    }
    return kSuccess;
}

size_t UnitCount(const VELK_WCHAR* text) {
    return text == nullptr ? 0 : std::char_traits<VELK_WCHAR>::length(text);
}

// Splits a '\'-separated key path into its checked UTF-8 names; an empty path gives none.
Status SplitKeyPath(const VELK_WCHAR* path, std::vector<std::string>& names) {
    const size_t length = UnitCount(path);
    if (length == 0) {
        return kSuccess;
    }
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < length && path[end] != '\\') {
            ++end;
        }
        const size_t units = end - start;
        if (units == 0) {
            return kInvalidName;
        }
        std::string name;
        if (const Status status = NameToUtf8(path + start, units, name); status != kSuccess) {
            return status;
        }
        if (name.size() > NAME_MAX) {
            return kInvalidName;
        }
        names.push_back(std::move(name));
        if (end == length) {
            return kSuccess;
        }
        start = end + 1;
    }
}

// The file name of value `name`: its UTF-8 form and the suffix.
Status ValueFileName(const VELK_WCHAR* name, std::string& fileName) {
    const size_t units = UnitCount(name);
    if (units != 0) {
        if (const Status status = NameToUtf8(name, units, fileName); status != kSuccess) {
            return status;
        }
    }
    fileName += kValueSuffix;
    return fileName.size() > NAME_MAX ? kInvalidName : kSuccess;
}

// The folder that holds the keys of a predefined root.
Status HiveFolder(Key root, std::string& folder) {
    const char* hive = root == kLocalMachine ? kHiveLocalMachine : kHiveCurrentUser;
    if (const char* setting = os::GetSetting(kSettingStoreFolder);
        setting != nullptr && *setting != '\0') {
        if (*setting != '/') {
            return kPathNotFound; // a relative folder would depend on the working folder
        }
        folder = std::string(setting) + "/" + hive;
        return kSuccess;
    }
    if (root == kLocalMachine) {
        folder = std::string(kMachineStoreFolder) + "/" + hive;
        return kSuccess;
    }
    if (const char* config = os::GetSetting("XDG_CONFIG_HOME");
        config != nullptr && *config == '/') {
        folder = config;
    } else if (const char* home = os::GetSetting("HOME"); home != nullptr && *home == '/') {
        folder = std::string(home) + "/.config";
    } else {
        return kPathNotFound;
    }
    folder += std::string("/") + kUserStoreFolder + "/" + hive;
    return kSuccess;
}

// Creates every folder of an absolute path that is missing.
Status CreateFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            return FromErrno(errno);
        }
        if (slash == std::string::npos) {
            return kSuccess;
        }
    }
}

// Opens the folder of a predefined root, creating it when `create`. The folder named by the
// setting may be a link (the administrator's choice); the root's own folder may not.
Status OpenHive(Key root, bool create, Fd& out) {
    std::string folder;
    if (const Status status = HiveFolder(root, folder); status != kSuccess) {
        return status;
    }
    if (create) {
        if (const Status status = CreateFolders(folder); status != kSuccess) {
            return status;
        }
    }
    out.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.Valid() ? kSuccess : FromErrno(errno);
}

enum class EntryKind { kFolder, kFile };

// Finds the entry of folder `dirFd` that is of `kind` and whose name equals `name` but for
// ASCII case. Links and other kinds of entries never match.
Status FindEntry(int dirFd, const std::string& name, EntryKind kind, std::string& found) {
    Fd listing(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) {
        return FromErrno(errno);
    }
    Dir dir(fdopendir(listing.Get()));
    if (dir.Get() == nullptr) {
        return FromErrno(errno);
    }
    listing.Release(); // the stream owns it now
    found.clear();
    bool matched = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.Get());
        if (entry == nullptr) {
            if (errno != 0) {
                return FromErrno(errno);
            }
            break;
        }
        if (!SameName(entry->d_name, name)) {
            continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone meanwhile
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type != (kind == EntryKind::kFolder ? DT_DIR : DT_REG)) {
            continue;
        }
        if (matched) {
            return kBadStore; // two spellings of one name
        }
        matched = true;
        found = entry->d_name;
    }
    return matched ? kSuccess : kFileNotFound;
}

// Opens the key folder that the names lead to below `startFd`, creating missing ones when
// `create`.
Status WalkKeys(int startFd, const std::vector<std::string>& names, bool create, Fd& out) {
    Fd current(openat(startFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid()) {
        return FromErrno(errno);
    }
    std::string found;
    for (const std::string& name : names) {
        Status status = FindEntry(current.Get(), name, EntryKind::kFolder, found);
        if (status == kFileNotFound && create) {
            if (mkdirat(current.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return FromErrno(errno);
            }
            status = FindEntry(current.Get(), name, EntryKind::kFolder, found);
            if (status == kFileNotFound) {
                return kBadStore; // a file or a link holds the key's name
            }
        }
        if (status != kSuccess) {
            return status;
        }
        Fd next(
            openat(current.Get(), found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            return FromErrno(errno);
        }
        current.Reset(next.Release());
    }
    out.Reset(current.Release());
    return kSuccess;
}

// The folder below which `key` names things: a predefined root's (opened into `owned`) or an
// open key's.
Status FolderOf(Key key, bool create, Fd& owned, int& fd, uint32_t& access) {
    if (key == Key::kNone) {
        return kInvalidHandle;
    }
    if (IsPredefined(key)) {
        if (const Status status = OpenHive(key, create, owned); status != kSuccess) {
            return status;
        }
        fd = owned.Get();
        access = kKeyRead | kKeyWrite;
        return kSuccess;
    }
    const FileKey* fileKey = AsFileKey(key);
    fd = fileKey->fd;
    access = fileKey->access;
    return kSuccess;
}

Status OpenOrCreate(Key root, const VELK_WCHAR* path, uint32_t access, Key* out, bool create) {
    if (out == nullptr) {
        return kInvalidParameter;
    }
    std::vector<std::string> names;
    if (const Status status = SplitKeyPath(path, names); status != kSuccess) {
        return status;
    }
    Fd owned;
    int base = -1;
    uint32_t baseAccess = 0;
    if (const Status status = FolderOf(root, create, owned, base, baseAccess); status != kSuccess) {
        return status;
    }
    Fd folder;
    if (const Status status = WalkKeys(base, names, create, folder); status != kSuccess) {
        return status;
    }
    auto* key = new (std::nothrow) FileKey{folder.Get(), access};
    if (key == nullptr) {
        return kNotEnoughMemory;
    }
    folder.Release();
    *out = static_cast<Key>(reinterpret_cast<uintptr_t>(key));
    return kSuccess;
}

// Where a value of a key lives: the key's folder (held open in `owned` for a predefined root),
// the value's file name, and the name of the file that holds it in whatever spelling.
struct ValuePlace {
    Fd owned;
    int folder = -1;
    std::string fileName;
    std::string found; // empty when the value does not exist
};

// Finds the place of value `name` of `key`, which needs the access `needed`. kFileNotFound,
// with the rest of the place filled in, when the value does not exist.
Status PlaceOfValue(Key key, const VELK_WCHAR* name, uint32_t needed, bool create,
                    ValuePlace& place) {
    if (const Status status = ValueFileName(name, place.fileName); status != kSuccess) {
        return status;
    }
    uint32_t access = 0;
    if (const Status status = FolderOf(key, create, place.owned, place.folder, access);
        status != kSuccess) {
        return status;
    }
    if ((access & needed) != needed) {
        return kAccessDenied;
    }
    return FindEntry(place.folder, place.fileName, EntryKind::kFile, place.found);
}

// Reads exactly `size` bytes at `offset`; false when the file ends earlier or fails.
bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = os::RetryOnEintr([&] { return pread(fd, bytes, size, offset); });
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t put = os::RetryOnEintr([&] { return write(fd, bytes, size); });
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Writes a value file under a fresh temporary name in `dirFd`; its name into `tempName`.
Status WriteTempValue(int dirFd, uint32_t type, const void* data, uint32_t size,
                      std::string& tempName) {
    static std::atomic<uint32_t> s_counter{0};
    std::vector<unsigned char> bytes(kValueHeaderBytes + size);
    std::memcpy(bytes.data(), kValueMagic, sizeof kValueMagic);
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<unsigned char>(type >> (8 * i));
    }
    if (size != 0) {
        std::memcpy(bytes.data() + kValueHeaderBytes, data, size);
    }
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        // No ".value" at the end: readers never take a temporary file for a value. Built in a
        // string of its own and moved: GCC 12 at -O3 warns wrongly (-Wrestrict) where a literal
        // is copied into an existing string here.
        std::string name(1, '.');
        name += std::to_string(os::CurrentProcessId());
        name += '-';
        name += std::to_string(s_counter.fetch_add(1));
        name += ".tmp";
        tempName = std::move(name);
        Fd file(openat(dirFd, tempName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!file.Valid()) {
            if (errno == EEXIST) {
                continue;
            }
            return FromErrno(errno);
        }
        // No fsync: a status value speaks of processes that a restart ends anyway.
        if (!WriteAll(file.Get(), bytes.data(), bytes.size())) {
            const int error = errno;
            // The write's error is the one to report; the temporary goes if it can.
            (void)unlinkat(dirFd, tempName.c_str(), 0);
            return FromErrno(error);
        }
        return kSuccess;
    }
    return kGeneralFailure;
}

Status Query(Key key, const VELK_WCHAR* name, uint32_t* type, void* data, uint32_t* size) {
    if (data != nullptr && size == nullptr) {
        return kInvalidParameter;
    }
    ValuePlace place;
    if (const Status status = PlaceOfValue(key, name, kKeyQueryValue, false, place);
        status != kSuccess) {
        return status;
    }
    // O_NONBLOCK: a FIFO put there after the listing must not block the open.
    Fd file(
        openat(place.folder, place.found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        return FromErrno(errno);
    }
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) {
        return FromErrno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return kFileNotFound;
    }
    if (info.st_size < static_cast<off_t>(kValueHeaderBytes) ||
        info.st_size > static_cast<off_t>(kValueHeaderBytes + kMaxFileValueBytes)) {
        return kBadStore;
    }
    unsigned char header[kValueHeaderBytes];
    if (!ReadAt(file.Get(), header, sizeof header, 0) ||
        std::memcmp(header, kValueMagic, sizeof kValueMagic) != 0) {
        return kBadStore;
    }
    const auto valueSize = static_cast<uint32_t>(info.st_size - kValueHeaderBytes);
    if (type != nullptr) {
        *type = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
    }
    if (data == nullptr) {
        if (size != nullptr) {
            *size = valueSize;
        }
        return kSuccess;
    }
    if (*size < valueSize) {
        *size = valueSize;
        return kMoreData;
    }
    if (!ReadAt(file.Get(), data, valueSize, kValueHeaderBytes)) {
        return kBadStore; // cut short behind the reader's back
    }
    *size = valueSize;
    return kSuccess;
}

Status Set(Key key, const VELK_WCHAR* name, uint32_t type, const void* data, uint32_t size) {
    if ((data == nullptr && size != 0) || size > kMaxFileValueBytes) {
        return kInvalidParameter;
    }
    ValuePlace place;
    const Status found = PlaceOfValue(key, name, kKeySetValue, true, place);
    if ((found != kSuccess && found != kFileNotFound) || place.folder < 0) {
        return found; // no folder, or no access, or a bad store
    }
    const int folder = place.folder;
    // A value of the same name in another spelling is replaced and keeps its spelling.
    const std::string& target = found == kSuccess ? place.found : place.fileName;
    std::string tempName;
    if (const Status status = WriteTempValue(folder, type, data, size, tempName);
        status != kSuccess) {
        return status;
    }
    // rename() replaces a link of the target's name itself, never what it points to.
    if (renameat(folder, tempName.c_str(), folder, target.c_str()) != 0) {
        const int error = errno;
        // The rename's error is the one to report; the temporary goes if it can.
        (void)unlinkat(folder, tempName.c_str(), 0);
        return FromErrno(error);
    }
    return kSuccess;
}

Status Delete(Key key, const VELK_WCHAR* name) {
    ValuePlace place;
    if (const Status status = PlaceOfValue(key, name, kKeySetValue, false, place);
        status != kSuccess) {
        return status;
    }
    return unlinkat(place.folder, place.found.c_str(), 0) == 0 ? kSuccess : FromErrno(errno);
}

// The public functions throw nothing: a text or list that cannot grow is a lack of memory.
template <typename Fn>
Status NoThrow(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kNotEnoughMemory;
    }
}

} // namespace

Status OpenKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept {
    return NoThrow([&] { return OpenOrCreate(root, path, access, out, false); });
}

Status CreateKey(Key root, const VELK_WCHAR* path, uint32_t access, Key* out) noexcept {
    return NoThrow([&] { return OpenOrCreate(root, path, access, out, true); });
}

Status CloseKey(Key key) noexcept {
    if (key == Key::kNone) {
        return kInvalidHandle;
    }
    if (IsPredefined(key)) {
        return kSuccess;
    }
    FileKey* fileKey = AsFileKey(key);
    (void)close(fileKey->fd); // released whatever close reports; the key is gone either way
    delete fileKey;
    return kSuccess;
}

Status QueryValue(Key key, const VELK_WCHAR* name, uint32_t* type, void* data,
                  uint32_t* size) noexcept {
    return NoThrow([&] { return Query(key, name, type, data, size); });
}

Status SetValue(Key key, const VELK_WCHAR* name, uint32_t type, const void* data,
                uint32_t size) noexcept {
    return NoThrow([&] { return Set(key, name, type, data, size); });
}

Status DeleteValue(Key key, const VELK_WCHAR* name) noexcept {
    return NoThrow([&] { return Delete(key, name); });
}

} // namespace velk::registry

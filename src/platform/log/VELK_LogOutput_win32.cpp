// VELK_LogOutput_win32.cpp - the logging library's platform part for Windows (contract in
// VELK_LogOutput.h).
#include "VELK_LogOutput.h"

#include <VELK_OS.h>

#include <windows.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace velk::log {

namespace {

// A LogFile holds a HANDLE; kNotOpen (-1) is INVALID_HANDLE_VALUE, what CreateFileW returns
// when it fails.
HANDLE HandleOf(LogFile::Native native) noexcept {
    return reinterpret_cast<HANDLE>(native);
}

// FormatMessageW writes at most this many units; system messages are one short sentence.
constexpr DWORD kSystemMessageUnits = 512;

// WriteFile takes its byte count as a DWORD.
constexpr size_t kLargestWrite = MAXDWORD;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The system's words for a Win32 error code, without the full stop and line break it ends with.
std::string SystemMessage(DWORD error) {
    wchar_t text[kSystemMessageUnits];
    DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, kSystemMessageUnits, nullptr);
    while (units > 0 && (text[units - 1] == L'\n' || text[units - 1] == L'\r' ||
                         text[units - 1] == L' ' || text[units - 1] == L'.')) {
        --units;
    }
    if (units == 0) {
        return "error " + std::to_string(error);
    }
    return os::Utf16ToUtf8(std::basic_string_view<VELK_WCHAR>(text, units));
}

// A security descriptor whose DACL grants full access to the user that the process runs as,
// and to no one else. Protected: entries that the folder passes on to its files do not join
// it, neither at creation nor when the folder's permissions are changed later. Holds pointers
// into itself, so it is neither copied nor moved.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() = default;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // False, with the thread's last-error value saying why, when the process's user cannot be
    // read from its token. Throws only std::bad_alloc.
    bool Build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return false;
        }
        const OwnedHandle ownedToken(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size < sizeof(TOKEN_USER)) {
            return false;
        }
        m_tokenUser.resize(size);
        if (!GetTokenInformation(token, TokenUser, m_tokenUser.data(), size, &size)) {
            return false;
        }
        const PSID user = reinterpret_cast<const TOKEN_USER*>(m_tokenUser.data())->User.Sid;
        // One ACE: its header and mask, then the SID where SidStart is.
        const DWORD aclSize =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
        m_acl.resize((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* const acl = reinterpret_cast<ACL*>(m_acl.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(m_acl.size() * sizeof(DWORD)), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return false;
        }
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE; // the handle stays out of child processes
        return true;
    }

    SECURITY_ATTRIBUTES* Attributes() noexcept { return &m_attributes; }

private:
    std::vector<unsigned char> m_tokenUser; // a TOKEN_USER and the SID it points into
    std::vector<DWORD> m_acl;               // an ACL, which must be DWORD-aligned
    SECURITY_DESCRIPTOR m_descriptor{};     // points at m_acl
    SECURITY_ATTRIBUTES m_attributes{};     // points at m_descriptor
};

// Why CreateFileW refused `path`. A directory cannot be opened as a file, and that is all
// ERROR_ACCESS_DENIED says; the attributes at the path (of a link itself, not followed) tell
// the cases apart. They may have changed since, but the path is refused either way.
std::string RefusalFor(const wchar_t* path, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                return kRefusedLink;
            }
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return kRefusedDirectory;
            }
        }
    }
    return RefusedUnopenable(SystemMessage(error));
}

// Why an open handle is not a regular file, or empty when it is one.
std::string RefusalForOpened(HANDLE file) {
    // A named pipe (another process reads what is written), a console or a device.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return kRefusedNotRegular;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) {
        return RefusedUnopenable(SystemMessage(GetLastError()));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A symbolic link or a junction names another file; other reparse points are files
        // that a filter driver stands in for, and writing to one opened as it is would
        // bypass the driver.
        return IsReparseTagNameSurrogate(info.ReparseTag) ? kRefusedLink : kRefusedNotRegular;
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kRefusedDirectory;
    }
    return {};
}

// Writes all of `data`, in one WriteFile unless it is longer than one can take. What the target
// does not take (a pipe whose reader has gone: no signal on Windows) is dropped.
void WriteAll(HANDLE target, std::string_view data) noexcept {
    while (!data.empty()) {
        const DWORD chunk =
            static_cast<DWORD>(data.size() < kLargestWrite ? data.size() : kLargestWrite);
        DWORD written = 0;
        if (!WriteFile(target, data.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        data.remove_prefix(written);
    }
}

} // namespace

void LogFile::Close() noexcept {
    if (m_native != kNotOpen) {
        CloseHandle(HandleOf(m_native));
    }
    m_native = kNotOpen;
}

LogFileOpening OpenLogFile(const char* path) {
    LogFileOpening result;
    const os::WString widePath = os::Utf8ToUtf16(path);
    // Owner-only: lines may carry what a user did. Without the user's SID there is no private
    // file to be had, and a file with the folder's permissions may be readable by others.
    OwnerOnlySecurity security;
    if (!security.Build()) {
        result.refusal = RefusedUnopenable(SystemMessage(GetLastError()));
        return result;
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as one
    // piece, so the lines of other processes that share the file stay whole. The sharing lets
    // them append, read and rename or delete the file as they could on POSIX.
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the path is opened itself and then
    // refused, so that neither the lines nor the creation of a file go where it points.
    // Opening a named pipe or a device never waits for another process.
    LogFile file(reinterpret_cast<LogFile::Native>(
        CreateFileW(widePath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.Attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file.IsOpen()) {
        result.refusal = RefusalFor(widePath.c_str(), GetLastError());
        return result;
    }
    result.refusal = RefusalForOpened(HandleOf(file.Get()));
    if (result.refusal.empty()) {
        result.file = std::move(file);
    }
    return result;
}

void WriteLine(const LogFile& file, std::string_view line) noexcept {
    const int savedErrno = errno;
    const DWORD savedError = GetLastError();
    const HANDLE target = file.IsOpen() ? HandleOf(file.Get()) : GetStdHandle(STD_ERROR_HANDLE);
    if (target != nullptr && target != INVALID_HANDLE_VALUE) {
        WriteAll(target, line);
    }
    SetLastError(savedError);
    errno = savedErrno;
}

} // namespace velk::log

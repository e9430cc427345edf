// VELK_LogOutput_win32.cpp - the logging library's platform part for Windows (contract in
// VELK_LogOutput.h).
#include "VELK_LogOutput.h"

#include <VELK_OS.h>
#include <VELK_OS_win32.h> // <windows.h>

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

// WriteFile takes its byte count as a DWORD.
constexpr size_t kLargestWrite = MAXDWORD;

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
    return RefusedUnopenable(os::SystemMessage(error));
}

// Why an open handle is not a regular file, or empty when it is one.
std::string RefusalForOpened(HANDLE file) {
    // A named pipe (another process reads what is written), a console or a device.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return kRefusedNotRegular;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) {
        return RefusedUnopenable(os::SystemMessage(GetLastError()));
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
        (void)CloseHandle(HandleOf(m_native)); // a log has nowhere to say that it failed
    }
    m_native = kNotOpen;
}

LogFileOpening OpenLogFile(const char* path) {
    LogFileOpening result;
    const os::WString widePath = os::Utf8ToUtf16(path);
    // Owner-only: lines may carry what a user did. Without the user's SID there is no private
    // file to be had, and a file with the folder's permissions may be readable by others.
    os::PrivateSecurity security;
    if (!security.Build({{os::ProcessUserSid(GetCurrentProcess()), FILE_ALL_ACCESS}})) {
        result.refusal = RefusedUnopenable(os::SystemMessage(GetLastError()));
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

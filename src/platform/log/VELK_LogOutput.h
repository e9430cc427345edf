// VELK_LogOutput.h - the logging library's platform part: opening the log file, and writing a
// line to it or to standard error. VELK_LogOutput_posix.cpp implements it for POSIX,
// VELK_LogOutput_win32.cpp for Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velk::log {

// An open log file, closed when its owner goes. Not open: the target is standard error.
// Not thread-safe; the library guards it with its output lock.
class LogFile {
public:
    // A descriptor here; a handle where the OS has handles. -1 is neither.
    using Native = std::intptr_t;
    static constexpr Native kNotOpen = -1;

    LogFile() = default;
    explicit LogFile(Native native) noexcept : m_native(native) {}
    LogFile(LogFile&& other) noexcept : m_native(std::exchange(other.m_native, kNotOpen)) {}
    LogFile& operator=(LogFile&& other) noexcept {
        if (this != &other) {
            Close();
            m_native = std::exchange(other.m_native, kNotOpen);
        }
        return *this;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { Close(); }

    bool IsOpen() const noexcept { return m_native != kNotOpen; }
    Native Get() const noexcept { return m_native; }

private:
    void Close() noexcept; // by the OS's own call

    Native m_native = kNotOpen;
};

struct LogFileOpening {
    LogFile file;        // open when the path was accepted
    std::string refusal; // otherwise why not: one of the phrases below
};

// Why a path was refused, in the same words on every system.
inline constexpr const char* kRefusedLink = "it is a symbolic link";
inline constexpr const char* kRefusedDirectory = "it is a directory";
inline constexpr const char* kRefusedNotRegular = "it is not a regular file";
// A path that the OS would not open, with the OS's own words for the reason.
inline std::string RefusedUnopenable(std::string_view osMessage) {
    return "it cannot be opened (" + std::string(osMessage) + ")";
}

// Opens `path` (UTF-8, not empty) to append lines to, creating it readable and writable by its
// owner only (mode 0600; on Windows a DACL that grants the current user alone); the file is not
// inherited by child processes. Only a regular file is accepted: a symbolic link (any reparse
// point on Windows) as the last part of the path is not followed but refused, and so are a
// FIFO or named pipe, a device, a socket and a directory. Never waits for another process
// (opening a FIFO for writing would wait for a reader). The refusal phrases are the same on
// every system. Throws only std::bad_alloc.
LogFileOpening OpenLogFile(const char* path);

// Writes `line`, one whole line with its newline, to `file`, or to standard error when `file`
// is not open: in one write unless the OS takes only part of it, and resumed after a signal.
// Never raises a signal in the host process (standard error may be a pipe or socket whose
// reader has gone). What the target does not take is dropped: there is nowhere left to report
// it. Leaves errno as it was, and on Windows the thread's last-error value too.
void WriteLine(const LogFile& file, std::string_view line) noexcept;

} // namespace velk::log

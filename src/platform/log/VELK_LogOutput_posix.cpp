// VELK_LogOutput_posix.cpp - the logging library's platform part for POSIX (contract in
// VELK_LogOutput.h).
#include "VELK_LogOutput.h"

#include <VELK_OS_posix.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace velk::log {

void LogFile::Close() noexcept {
    if (m_native != kNotOpen) {
        // Linux releases the descriptor whatever close reports; a log has nowhere to say it.
        (void)::close(static_cast<int>(m_native));
    }
    m_native = kNotOpen;
}

namespace {

std::string RefusalFor(int error) {
    switch (error) {
    case ELOOP:
        return kRefusedLink;
    case EISDIR:
        return kRefusedDirectory;
    case ENXIO: // a FIFO without a reader, a socket, a device without its hardware
        return kRefusedNotRegular;
    default:
        return RefusedUnopenable(std::system_category().message(error));
    }
}

// Writes all of `data`, resumed after a signal and after a partial write. With `asSocket` it
// sends with MSG_NOSIGNAL, which fails with ENOTSOCK before anything is written when fd is not
// a socket. Returns 0, or the errno that stopped it.
int WriteAll(int fd, std::string_view data, bool asSocket) noexcept {
    while (!data.empty()) {
        const ssize_t written = os::RetryOnEintr([&] {
            return asSocket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                            : ::write(fd, data.data(), data.size());
        });
        if (written < 0) {
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// A write to a pipe without a reader raises SIGPIPE, whose default action ends the process. The
// signal is blocked for this thread while it writes; a SIGPIPE that the write raised is then
// taken back before the mask is restored. One that was pending already is the host's and stays.
void WriteWithoutSigpipe(int fd, std::string_view data) noexcept {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previousMask;
    if (pthread_sigmask(SIG_BLOCK, &sigpipe, &previousMask) != 0) {
        return; // cannot block it, so cannot write safely
    }
    // Looked at once blocked: a SIGPIPE pending now did not come from this write. When the
    // question cannot be answered, the signal is assumed to be the host's.
    sigset_t pending;
    const bool hostsPending = sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
    if (WriteAll(fd, data, false) == EPIPE && !hostsPending) {
        const timespec noWait{};
        // Nothing to do when none is there to take back.
        (void)os::RetryOnEintr([&] { return sigtimedwait(&sigpipe, nullptr, &noWait); });
    }
    (void)pthread_sigmask(SIG_SETMASK, &previousMask, nullptr); // fails only on bad arguments
}

} // namespace

LogFileOpening OpenLogFile(const char* path) {
    LogFileOpening result;
    // Owner-only: lines may carry what a user did. Appending keeps the lines of other processes
    // that share the file whole. O_NOFOLLOW: a link planted at the path would send the lines,
    // and the creation of a file, wherever it points. O_NONBLOCK: opening a FIFO for writing
    // waits for a reader, possibly for ever, and this runs inside the first log call.
    LogFile file(
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file.IsOpen()) {
        result.refusal = RefusalFor(errno);
        return result;
    }
    const int fd = static_cast<int>(file.Get());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.refusal = RefusalFor(errno);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.refusal = kRefusedNotRegular;
        return result;
    }
    // Lines are written whole, waiting for the disk if need be.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        result.refusal = RefusalFor(errno);
        return result;
    }
    result.file = std::move(file);
    return result;
}

void WriteLine(const LogFile& file, std::string_view line) noexcept {
    const int savedErrno = errno;
    if (file.IsOpen()) {
        // A regular file, which is all that OpenLogFile accepts, never raises SIGPIPE.
        // A line that cannot be written has nowhere else to go.
        (void)WriteAll(static_cast<int>(file.Get()), line, false);
    } else if (WriteAll(STDERR_FILENO, line, true) == ENOTSOCK) {
        WriteWithoutSigpipe(STDERR_FILENO, line);
    }
    errno = savedErrno;
}

} // namespace velk::log

// The runtime directory and the socket paths of endpoint names (POSIX).
//
// What it promises the core: ClientAddress gives the socket path a client connects to (empty
// when the name is refused), EndpointSocketPath the same after checking the directory, and
// OpenRuntimeDirectory a descriptor of a directory that passed its checks, through which every
// socket is bound or reached. Any thread calls it; it keeps no state but a warning's stamp.
#include "VELK_IPC.h"

#include "VELK_IPC_Posix.h"
#include "VELK_OS.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velk::ipc {

namespace {

// Without a setting: a folder that another user may have created first (in /tmp), which is
// why it is named in the message when it is refused. Root gets one under /run, where only
// root can create entries.
std::string FallbackRuntimeDirectory() {
    const uid_t uid = ::geteuid();
    return uid == 0 ? std::string("/run/velk") : "/tmp/velk-" + std::to_string(uid);
}

std::string RuntimeDirectory() {
    const char* configured = velk::os::GetSetting("VELK_RUNTIME_DIR");
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const char* xdg = velk::os::GetSetting("XDG_RUNTIME_DIR");
    std::string dir =
        xdg != nullptr && xdg[0] != '\0' ? std::string(xdg) + "/velk" : FallbackRuntimeDirectory();
    if (configured != nullptr) {
        // Set but empty, as a script's unset variable leaves it: the master and its hosts may
        // now meet in different folders, which the user should learn from the log.
        detail::WarnUnreadableSetting("VELK_RUNTIME_DIR", configured,
                                      "an empty setting names no directory; " + dir +
                                          " is used instead");
    }
    return dir;
}

// Why the directory `dir` with status `st` is refused; empty when it is not.
std::string DirectoryRefusal(const std::string& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        return "runtime directory " + dir + " is not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return "runtime directory " + dir + " belongs to uid " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 077) != 0) {
        return "runtime directory " + dir + " is open to group or others";
    }
    return std::string();
}

} // namespace

namespace detail {

// Any other user who could reach into the directory could replace or listen on our sockets.
Fd OpenRuntimeDirectory(const std::string& dir, std::string* reason) {
    // O_PATH: holding the directory needs no read permission, and nothing is read from it.
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::open(dir.c_str(), kFlags));
    bool created = false;
    if (!fd.Valid() && errno == ENOENT) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            *reason = "cannot create runtime directory " + dir + ": " + ErrnoText(errno);
            return Fd();
        }
        fd.Reset(::open(dir.c_str(), kFlags));
    }
    struct stat st {};
    if (!fd.Valid()) {
        const int error = errno;
        *reason = error == ELOOP || error == ENOTDIR
                      ? "runtime directory " + dir + " is not a directory (or is a symbolic link)"
                      : "cannot open runtime directory " + dir + ": " + ErrnoText(error);
    } else if (::fstat(fd.Get(), &st) != 0) {
        *reason = "cannot examine runtime directory " + dir + ": " + ErrnoText(errno);
        fd.Reset();
    } else {
        if (created && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 0777) != 0700) {
            // The umask may have taken bits the owner needs. Through the descriptor, so that
            // it is the directory just examined.
            sockaddr_un self{};
            if (AddressInDirectory(fd.Get(), ".", &self) && ::chmod(self.sun_path, 0700) == 0) {
                st.st_mode = (st.st_mode & ~07777u) | 0700;
            }
        }
        *reason = DirectoryRefusal(dir, st);
        if (!reason->empty()) {
            fd.Reset();
        }
    }
    if (!fd.Valid() && dir == FallbackRuntimeDirectory()) {
        *reason += "; another user may have taken this fallback folder: set VELK_RUNTIME_DIR "
                   "(or XDG_RUNTIME_DIR) to a private directory";
        // Every client and server of this user fails from now on: worth one line, once.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            VELK_IPC_LOG(kLogError, *reason);
        }
    }
    return fd;
}

bool AddressInDirectory(int dirFd, const std::string& leaf, sockaddr_un* address) noexcept {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    const int n = std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s",
                                dirFd, leaf.c_str());
    return n > 0 && static_cast<size_t>(n) < sizeof address->sun_path;
}

std::string UncheckedSocketPath(const std::string& name, std::string* dir, std::string* reason) {
    if (!NameAllowed(name, reason)) {
        return std::string();
    }
    *dir = RuntimeDirectory();
    // Built in place: every client helper makes one.
    static constexpr std::string_view kSuffix = ".sock";
    std::string path;
    path.reserve(dir->size() + 1 + name.size() + kSuffix.size());
    path.append(*dir).append(1, '/').append(name).append(kSuffix);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *reason = "socket path " + path + " is too long for a Unix socket";
        return std::string();
    }
    return path;
}

std::string ClientAddress(const std::string& name) {
    std::string dir;
    std::string reason;
    return UncheckedSocketPath(name, &dir, &reason);
}

} // namespace detail

std::string EndpointSocketPath(const std::string& name, std::string* error) {
    return detail::AddressOrReason(
        [&](std::string* reason) {
            std::string dir;
            std::string path = detail::UncheckedSocketPath(name, &dir, reason);
            if (!path.empty() && !detail::OpenRuntimeDirectory(dir, reason).Valid()) {
                path.clear();
            }
            return path;
        },
        error);
}

} // namespace velk::ipc

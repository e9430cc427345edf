// Endpoint names, the runtime directory, and the small value classes of the library.
#include "VELK_IPC.h"

#include "VELK_IPC_Internal.h"
#include "VELK_OS.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velk::ipc {

namespace {

bool NameAllowed(const std::string& name, std::string* reason) {
    if (name.empty() || name.size() > kMaxEndpointName) {
        *reason = "endpoint name must have 1 to " + std::to_string(kMaxEndpointName) + " bytes";
        return false;
    }
    if (name[0] == '.') {
        *reason = "endpoint name must not start with '.'";
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            *reason = "endpoint name may hold only A-Z a-z 0-9 . _ -";
            return false;
        }
    }
    return true;
}

std::string RuntimeDirectory() {
    const char* configured = velk::os::GetSetting("VELK_RUNTIME_DIR");
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const char* xdg = velk::os::GetSetting("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        return std::string(xdg) + "/velk";
    }
    return "/tmp/velk-" + std::to_string(::geteuid());
}

} // namespace

namespace detail {

// Any other user who could reach into the directory could replace or listen on our sockets.
bool RuntimeDirectoryAllowed(const std::string& dir, std::string* reason) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *reason = "cannot examine runtime directory " + dir + ": " + ErrnoText(errno);
            return false;
        }
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // The umask may have taken bits the owner needs.
            ::chmod(dir.c_str(), 0700);
        } else if (errno != EEXIST) {
            *reason = "cannot create runtime directory " + dir + ": " + ErrnoText(errno);
            return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            *reason = "cannot examine runtime directory " + dir + ": " + ErrnoText(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *reason = "runtime directory " + dir + " is not a directory (or is a symbolic link)";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *reason = "runtime directory " + dir + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *reason = "runtime directory " + dir + " is open to group or others";
        return false;
    }
    return true;
}

std::string UncheckedSocketPath(const std::string& name, std::string* dir, std::string* reason) {
    if (!NameAllowed(name, reason)) {
        return std::string();
    }
    *dir = RuntimeDirectory();
    std::string path = *dir + "/" + name + ".sock";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *reason = "socket path " + path + " is too long for a Unix socket";
        return std::string();
    }
    return path;
}

} // namespace detail

std::string EndpointSocketPath(const std::string& name, std::string* error) {
    std::string reason;
    std::string path;
    try {
        std::string dir;
        path = detail::UncheckedSocketPath(name, &dir, &reason);
        if (!path.empty() && !detail::RuntimeDirectoryAllowed(dir, &reason)) {
            path.clear();
        }
    } catch (...) {
        reason = "out of memory";
        path.clear();
    }
    if (error != nullptr) {
        *error = path.empty() ? reason : std::string();
    }
    return path;
}

} // namespace velk::ipc

namespace OS {

CException::CException(uint32_t code, velk::ipc::WString message)
    : m_code(code), m_message(std::move(message)) {}

CException::~CException() = default;

uint32_t CException::GetCode() const noexcept {
    return m_code;
}

const char* CException::GetSourceName() const noexcept {
    return "VELK_IPC";
}

velk::ipc::WString CException::GetMessage() const {
    return m_message;
}

} // namespace OS

CComponentID::CComponentID(const VELK_WCHAR* name) {
    if (name != nullptr) {
        m_name = name;
        m_nameUtf8 = velk::os::Utf16ToUtf8(m_name);
    }
}

CComponentID::~CComponentID() = default;

CIPCParameter::~CIPCParameter() = default;

CRPCServerParameter::CRPCServerParameter(const VELK_WCHAR* protocolSequence) {
    if (protocolSequence != nullptr) {
        m_strProtocolSequence = protocolSequence;
    }
}

CRPCServerParameter::~CRPCServerParameter() = default;

CIPCServerRequestCallback::~CIPCServerRequestCallback() = default;

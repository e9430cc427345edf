// The system's words for an error, the user of a process, and security attributes that let
// only given users in (Windows).
#include "VELK_OS_win32.h"

#include "VELK_OS.h"

#include <memory>
#include <string>

namespace velk::os {

namespace {

// FormatMessageW writes at most this many units; system messages are one short sentence.
constexpr DWORD kSystemMessageUnits = 512;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};

} // namespace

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
    return Utf16ToUtf8(std::basic_string_view<VELK_WCHAR>(text, units));
}

Sid ProcessUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return {};
    }
    const std::unique_ptr<void, HandleCloser> ownedToken(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) {
        return {};
    }
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + GetLengthSid(sid));
}

bool PrivateSecurity::Build(const std::vector<Sid>& users, DWORD access) {
    m_users = users;
    // Each ACE: its header and mask, then the SID where SidStart is.
    size_t aclSize = sizeof(ACL);
    for (const Sid& user : m_users) {
        if (user.empty()) {
            return false; // its reading failed, and left the reason
        }
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + user.size();
    }
    m_acl.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* const acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(m_acl.size() * sizeof(DWORD)), ACL_REVISION)) {
        return false;
    }
    for (Sid& user : m_users) {
        if (!AddAccessAllowedAce(acl, ACL_REVISION, access, user.data())) {
            return false;
        }
    }
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE; // the handle stays out of child processes
    return true;
}

} // namespace velk::os

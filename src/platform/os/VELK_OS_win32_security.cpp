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

namespace {

// What GetTokenInformation gives for `type`, as bytes; empty when it cannot be read.
std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type) {
    DWORD size = 0;
    // Fails by design without a buffer; it only gives the size.
    (void)GetTokenInformation(token, type, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<unsigned char> bytes(size);
    if (!GetTokenInformation(token, type, bytes.data(), size, &size)) {
        return {};
    }
    return bytes;
}

Sid SidBytes(PSID sid) {
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return Sid(bytes, bytes + GetLengthSid(sid));
}

} // namespace

bool TokenIdentity(HANDLE token, Sid* user, DWORD* integrity) {
    const std::vector<unsigned char> userInfo = TokenInformation(token, TokenUser);
    if (userInfo.size() < sizeof(TOKEN_USER)) {
        return false;
    }
    const std::vector<unsigned char> label = TokenInformation(token, TokenIntegrityLevel);
    if (label.size() < sizeof(TOKEN_MANDATORY_LABEL)) {
        return false;
    }
    const PSID labelSid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    if (!IsValidSid(labelSid) || *GetSidSubAuthorityCount(labelSid) == 0) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    *integrity = *GetSidSubAuthority(labelSid, *GetSidSubAuthorityCount(labelSid) - 1u);
    *user = SidBytes(reinterpret_cast<const TOKEN_USER*>(userInfo.data())->User.Sid);
    return true;
}

Sid ProcessUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return {};
    }
    const std::unique_ptr<void, HandleCloser> ownedToken(token);
    const std::vector<unsigned char> user = TokenInformation(token, TokenUser);
    if (user.size() < sizeof(TOKEN_USER)) {
        return {};
    }
    return SidBytes(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

bool PrivateSecurity::Build(const std::vector<Grant>& grants) {
    m_grants = grants;
    // Each ACE: its header and mask, then the SID where SidStart is.
    size_t aclSize = sizeof(ACL);
    for (const Grant& grant : m_grants) {
        if (grant.user.empty()) {
            return false; // its reading failed, and left the reason
        }
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + grant.user.size();
    }
    m_acl.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* const acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(m_acl.size() * sizeof(DWORD)), ACL_REVISION)) {
        return false;
    }
    for (Grant& grant : m_grants) {
        if (!AddAccessAllowedAce(acl, ACL_REVISION, grant.access, grant.user.data())) {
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

bool PrivateSecurity::SetOwnerAndLabel(const Sid& owner, DWORD integrity) {
    if (owner.empty()) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    m_owner = owner;
    SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
    unsigned char labelSid[SECURITY_MAX_SID_SIZE];
    if (!InitializeSid(labelSid, &mandatory, 1)) {
        return false;
    }
    *GetSidSubAuthority(labelSid, 0) = integrity;
    const size_t saclSize =
        sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + GetLengthSid(labelSid);
    m_sacl.assign((saclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* const sacl = reinterpret_cast<ACL*>(m_sacl.data());
    // No-read-up as well as the default no-write-up: a lower process may neither send to the
    // pipe nor read what it holds.
    return InitializeAcl(sacl, static_cast<DWORD>(m_sacl.size() * sizeof(DWORD)), ACL_REVISION) &&
           AddMandatoryAce(sacl, ACL_REVISION, 0,
                           SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP,
                           labelSid) &&
           SetSecurityDescriptorOwner(&m_descriptor, m_owner.data(), FALSE) &&
           SetSecurityDescriptorSacl(&m_descriptor, TRUE, sacl, FALSE);
}

} // namespace velk::os

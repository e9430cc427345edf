// VELK_OS_win32.h - what the Windows backends of the libraries share beyond the neutral OS
// layer: the system's words for an error, the user and integrity level of a process or token,
// and security attributes that let only given users in.
// Windows only.
#pragma once

// Included with WIN32_LEAN_AND_MEAN and NOMINMAX defined by the build.
#include <windows.h>

#include <string>
#include <vector>

namespace velk::os {

// The system's words for a Win32 error code, without the full stop and line break it ends with;
// "error <code>" when the system has none.
std::string SystemMessage(DWORD error);

// For the DllMain of a library that links this layer: NoteModuleDetaching on
// DLL_PROCESS_DETACH, after which OtherThreadsEnded (VELK_OS.h) is true. At that point of a
// process's end the system has ended every other thread, so code that would wait for one must
// not.
void NoteModuleDetaching() noexcept;

// A SID, as its bytes.
using Sid = std::vector<unsigned char>;

// The SID of the user that `process` runs as (a handle with PROCESS_QUERY_LIMITED_INFORMATION);
// empty, with the thread's last-error value saying why, when its token cannot be read. Throws
// only std::bad_alloc.
Sid ProcessUserSid(HANDLE process);

// The user SID and the integrity level (the RID of its mandatory label, such as
// SECURITY_MANDATORY_MEDIUM_RID) of a token opened with TOKEN_QUERY. False, with the thread's
// last-error value saying why, when either cannot be read. Throws only std::bad_alloc.
bool TokenIdentity(HANDLE token, Sid* user, DWORD* integrity);

// One entry of a DACL: the rights it grants to a user.
struct Grant {
    Sid user;
    DWORD access = 0;
};

// Security attributes whose DACL grants the given rights to the given users and to no one else.
// Protected: entries that a parent passes on do not join it, neither at creation nor when the
// parent's permissions change later. Not inherited by child processes. Holds pointers into
// itself, so it is neither copied nor moved.
class PrivateSecurity {
public:
    PrivateSecurity() = default;
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // False, with the thread's last-error value saying why, when a SID is empty (as
    // ProcessUserSid leaves it when it fails) or the DACL cannot be built. Throws only
    // std::bad_alloc.
    bool Build(const std::vector<Grant>& grants);
    // Makes `owner` the owner of what is created with these attributes and gives it a mandatory
    // label of `integrity` (a mandatory-label RID) that refuses reading and writing to tokens
    // below that level; after Build. False, with the thread's last-error value saying why.
    // Throws only std::bad_alloc.
    bool SetOwnerAndLabel(const Sid& owner, DWORD integrity);
    SECURITY_ATTRIBUTES* Attributes() noexcept { return &m_attributes; }

private:
    std::vector<Grant> m_grants;
    std::vector<DWORD> m_acl; // an ACL, which must be DWORD-aligned
    Sid m_owner;
    std::vector<DWORD> m_sacl;          // the label, an ACL as well
    SECURITY_DESCRIPTOR m_descriptor{}; // points at m_acl
    SECURITY_ATTRIBUTES m_attributes{}; // points at m_descriptor
};

} // namespace velk::os

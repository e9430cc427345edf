// LogTestFiles.h - the files that the logging tests write and read back.
#pragma once

#include "TestSystem.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <fstream>
#include <ios>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velk_test {

// A path in the test's temporary directory, private to this process.
inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "velk_log_" + std::to_string(ProcessId()) + "_" + name;
}

// The whole file; empty when it cannot be read. Not for a FIFO: opening one to read it waits
// for a writer.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file with exactly `text` (no line ends translated, as the library writes none).
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

#if defined(_WIN32)
struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// The SID of the user this process runs as, read from its token: a TOKEN_USER in bytes.
inline std::vector<unsigned char> CurrentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size < sizeof(TOKEN_USER) ||
        !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        user.clear();
    }
    (void)CloseHandle(token);
    return user;
}

// Wine's own ntdll exports its version; Windows's does not.
inline bool RunsUnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string SidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "(unreadable SID)";
    }
    const std::unique_ptr<void, LocalFreeDeleter> owned(text);
    return text;
}
#endif

// Success when only the file's owner may use it: no permission bits for group and others on
// POSIX; on Windows a protected DACL (the folder's entries do not join it) whose every entry
// allows the current user.
inline testing::AssertionResult IsPrivateToItsOwner(const std::string& path) {
#if defined(_WIN32)
    const HANDLE file = CreateFileA(path.c_str(), READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return testing::AssertionFailure() << "cannot open " << path << ": " << GetLastError();
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &descriptor);
    (void)CloseHandle(file);
    if (error != ERROR_SUCCESS) {
        return testing::AssertionFailure() << "GetSecurityInfo: " << error;
    }
    const std::unique_ptr<void, LocalFreeDeleter> ownedDescriptor(descriptor);
    if (dacl == nullptr) {
        return testing::AssertionFailure() << "no DACL: everyone may use the file";
    }
    // Wine keeps no DACL of its own for a file: it shows one made from the Unix mode, with an
    // entry for the system account, not protected. Only what is not from the mode counts there.
    const bool underWine = RunsUnderWine();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return testing::AssertionFailure() << "cannot read the security descriptor's control";
    }
    if ((control & SE_DACL_PROTECTED) == 0 && !underWine) {
        return testing::AssertionFailure() << "the DACL is not protected from the folder's";
    }
    const std::vector<unsigned char> user = CurrentUser();
    if (user.empty()) {
        return testing::AssertionFailure() << "cannot read this process's user";
    }
    const PSID userSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    if (dacl->AceCount == 0) {
        return testing::AssertionFailure() << "the DACL is empty: the user may not write";
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            return testing::AssertionFailure() << "entry " << i << " unreadable";
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return testing::AssertionFailure()
                   << "entry " << i << " is of type " << int{header->AceType};
        }
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!EqualSid(sid, userSid) && !(underWine && IsWellKnownSid(sid, WinLocalSystemSid))) {
            return testing::AssertionFailure() << "entry " << i << " allows " << SidText(sid)
                                               << ", not only " << SidText(userSid);
        }
    }
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return testing::AssertionFailure() << "cannot stat " << path;
    }
    if ((info.st_mode & 0077) != 0) {
        return testing::AssertionFailure() << "mode " << std::oct << (info.st_mode & 0777);
    }
#endif
    return testing::AssertionSuccess();
}

} // namespace velk_test

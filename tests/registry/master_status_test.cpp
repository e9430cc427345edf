// The master's status record: CRegistryKey, the lookup for the current process, the writer and
// its command-line tool, on the platform's registry (the file store on Linux, the system
// registry on Windows).
#include "RegistryTestStore.h"
#include "TestSystem.h"

#include "messaging/VELK_MasterStatusWriter.h"
#include "messaging/VELK_RegistryKey.h"

#include <VELK_Registry.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Checks that a status stored under a process ID is what the lookup hands back, whether the value
// was put by the test store, by the writer functions or by the writer tool run as a child process.
// Every test that touches the registry builds a RegistryTestStore first: on Linux its constructor
// sets VELK_REGISTRY_DIR, which the library calls here and the tool, through environ, then share.
// Tests in which the writer or tool puts the value hand its process ID to Forget beforehand, so
// that the store can remove it on Windows. RunTool reduces a run to one number.
extern char** environ;
#endif

namespace {

namespace reg = velk::registry;
using velk_test::RegistryTestStore;
using velk_test::StatusValueName;
using velk_test::Wide;
using velk_test::WText;

constexpr auto kToolTimeout = std::chrono::seconds(30);

struct StoredValue {
    bool ownProcess; // else another process's
    uint32_t type;
    std::vector<uint8_t> data;
};

struct LookupCase {
    const char* name;
    std::vector<StoredValue> values;
    bool found;
    uint32_t status;
    // Spellings of the key path and value name; the lookup's own when empty.
    std::string keyPath = {};
    // Only the part after the process ID, which the test puts in front: "_velk_Status" becomes
    // "4242_velk_Status" for process 4242.
    std::string valueName = {};
    // Test output names the case, not its bytes.
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
};

// Low byte first, whatever the host's own order: 0xE0FF0017 becomes 17 00 FF E0.
std::vector<uint8_t> Dword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Each character becomes a two-byte unit with a zero high byte, and the terminator is stored too:
// "running" takes 16 bytes.
std::vector<uint8_t> StringData(const std::string& ascii) {
    std::vector<uint8_t> bytes;
    for (char c : ascii + '\0') {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

class MasterStatusLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(MasterStatusLookup, ReadsOnlyAFourByteValueOfThisProcess) {
    const LookupCase& c = GetParam();
    RegistryTestStore store;
    for (const StoredValue& v : c.values) {
        const uint32_t pid = v.ownProcess ? velk_test::ProcessId() : velk_test::OtherProcessId();
        const WText name =
            c.valueName.empty() ? StatusValueName(pid) : Wide(std::to_string(pid) + c.valueName);
        const WText path =
            c.keyPath.empty() ? WText(velk_client::kMasterStatusKeyPath) : Wide(c.keyPath);
        // With an empty list nothing is put, so on Linux the key itself does not exist.
        store.Put(path, name, v.type, v.data.data(), static_cast<uint32_t>(v.data.size()));
    }
    // No case expects this number, so the last check also shows that the lookup overwrites the
    // variable, with 0 when it finds nothing.
    uint32_t status = 0x12345678;
    EXPECT_EQ(velk_client::ReadMasterStatus(status), c.found);
    EXPECT_EQ(status, c.status);
}

// The string (16 bytes) and the eight-byte value are refused for their size. The otherSpelling
// case needs key and value names to be matched without regard to case. The last argument puts the
// case's name into the test's name, so case names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Store, MasterStatusLookup,
    testing::Values(
        LookupCase{"noKey", {}, false, 0},
        LookupCase{"otherProcessOnly", {{false, reg::kTypeDword, Dword(0xE0FF0017)}}, false, 0},
        LookupCase{"failureCode", {{true, reg::kTypeDword, Dword(0xE0FF0017)}}, true, 0xE0FF0017},
        LookupCase{"zero", {{true, reg::kTypeDword, Dword(0)}}, true, 0},
        LookupCase{"besideOtherProcess",
                   {{false, reg::kTypeDword, Dword(1)}, {true, reg::kTypeDword, Dword(2)}},
                   true,
                   2},
        LookupCase{"stringValue", {{true, reg::kTypeString, StringData("running")}}, false, 0},
        LookupCase{"eightBytes", {{true, reg::kTypeQword, std::vector<uint8_t>(8, 1)}}, false, 0},
        // The type is not looked at: four bytes of any type are a status.
        LookupCase{
            "fourBinaryBytes", {{true, reg::kTypeBinary, Dword(0x20FF0000)}}, true, 0x20FF0000},
        LookupCase{"otherSpelling",
                   {{true, reg::kTypeDword, Dword(0xE0230005)}},
                   true,
                   0xE0230005,
                   "software\\KESTROVANE\\velkstatus\\commandMANAGER",
                   "_velk_Status"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(RegistryKey, QueryDwordTakesFourBytesAtMost) {
    RegistryTestStore store;
    const uint8_t two[2] = {0x34, 0x12};
    const std::vector<uint8_t> five(5, 0x77);
    store.PutStatus(VELK_WTEXT("two"), reg::kTypeBinary, two, sizeof two);
    store.PutStatus(VELK_WTEXT("five"), reg::kTypeBinary, five.data(), 5);

    velk_client::CRegistryKey key;
    ASSERT_EQ(key.Open(reg::kLocalMachine, velk_client::kMasterStatusKeyPath, reg::kKeyRead),
              reg::kSuccess);
    // The filler shows which bytes are written: 34 12 lands in the two low ones of a little-endian
    // number and leaves 0xAAAA above them.
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("two")), reg::kSuccess);
    EXPECT_EQ(out, 0xAAAA1234u) << "a shorter value fills only its own bytes";
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("five")), reg::kMoreData);
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("absent")), reg::kFileNotFound);
}

TEST(RegistryKey, FailedOpenKeepsTheKeyHeldBefore) {
    RegistryTestStore store;
    const std::vector<uint8_t> value = Dword(5);
    store.PutStatus(VELK_WTEXT("v"), reg::kTypeDword, value.data(), 4);

    velk_client::CRegistryKey key;
    EXPECT_EQ(key.Close(), reg::kSuccess) << "nothing open";
    ASSERT_EQ(key.Open(reg::kLocalMachine, velk_client::kMasterStatusKeyPath, reg::kKeyRead),
              reg::kSuccess);
    // The failed open must neither close nor replace the key already held; the query below still
    // reads 5 through it.
    EXPECT_EQ(
        key.Open(reg::kLocalMachine, VELK_WTEXT("SOFTWARE\\Kestrovane\\NoSuchKey"), reg::kKeyRead),
        reg::kFileNotFound);
    uint32_t out = 0;
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("v")), reg::kSuccess);
    EXPECT_EQ(out, 5u);

    // A second successful open replaces the key: the result is the old one's close.
    ASSERT_EQ(key.Open(reg::kLocalMachine, velk_client::kMasterStatusKeyPath, reg::kKeyRead),
              reg::kSuccess);
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("v")), reg::kSuccess);
    EXPECT_EQ(key.Close(), reg::kSuccess);
    EXPECT_EQ(key.QueryDWORD(&out, VELK_WTEXT("v")), reg::kInvalidHandle) << "closed";
    EXPECT_EQ(key.Close(), reg::kSuccess) << "closing twice is harmless";
}

TEST(MasterStatusName, IsTheDecimalProcessIdAndTheSuffix) {
    // From one digit to the longest 32-bit ID: 4294967295 with its suffix is 22 units, so the
    // buffer needs room for 23 with the terminator.
    for (uint32_t pid : {0u, 7u, 4242u, 4294967295u}) {
        VELK_WCHAR name[velk_client::kMasterStatusValueNameSize];
        velk_client::MasterStatusValueName(pid, name);
        EXPECT_EQ(WText(name), StatusValueName(pid)) << pid;
    }
}

TEST(MasterStatusWriter, WrittenStatusIsReadAndRemovedStatusIsNot) {
    RegistryTestStore store;
    const uint32_t pid = velk_test::ProcessId();
    store.Forget(pid);
    ASSERT_EQ(velk_client::WriteMasterStatus(pid, 0xE0FF0017), reg::kSuccess);
    uint32_t status = 0;
    EXPECT_TRUE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(status, 0xE0FF0017u);
    ASSERT_EQ(velk_client::WriteMasterStatus(pid, 0), reg::kSuccess) << "replaces the value";
    EXPECT_TRUE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(velk_client::RemoveMasterStatus(pid), reg::kSuccess);
    EXPECT_FALSE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(velk_client::RemoveMasterStatus(pid), reg::kFileNotFound);
}

// Runs the writer tool with `args`; its exit status, or -1 when it could not be run or hung.
#if defined(_WIN32)
int RunTool(const std::vector<std::string>& args) {
    std::wstring commandLine = L"\"" + Wide(VELK_STATUS_WRITER) + L"\"";
    for (const std::string& arg : args) {
        commandLine += L" \"" + Wide(arg) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!velk_test::StartProcess(Wide(VELK_STATUS_WRITER).c_str(), commandLine.data(), FALSE,
                                 DETACHED_PROCESS, nullptr, &startup, &process)) {
        return -1;
    }
    (void)CloseHandle(process.hThread);
    const auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(kToolTimeout);
    DWORD exitCode = 0;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs.count())) !=
        WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        (void)WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs.count()));
        (void)CloseHandle(process.hProcess);
        return -1;
    }
    GetExitCodeProcess(process.hProcess, &exitCode);
    (void)CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
#else
int RunTool(const std::vector<std::string>& args) {
    std::vector<std::string> texts{VELK_STATUS_WRITER};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, VELK_STATUS_WRITER, nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
#endif

TEST(StatusWriterTool, PutsAndRemovesTheStatusOfAProcess) {
    RegistryTestStore store;
    const std::string pid = std::to_string(velk_test::ProcessId());
    store.Forget(velk_test::ProcessId());
    ASSERT_EQ(RunTool({"set", pid, "0xE0FF0017"}), 0);
    uint32_t status = 0;
    EXPECT_TRUE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(status, 0xE0FF0017u);
    // The code may be hexadecimal or decimal; this is the largest that fits 32 bits, 0xFFFFFFFF.
    ASSERT_EQ(RunTool({"set", pid, "4294967295"}), 0);
    EXPECT_TRUE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(status, 0xFFFFFFFFu);
    ASSERT_EQ(RunTool({"remove", pid}), 0);
    EXPECT_FALSE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(RunTool({"remove", pid}), 1) << "nothing to remove";
}

TEST(StatusWriterTool, RefusesWhatIsNotAProcessIdOrA32BitCode) {
    RegistryTestStore store;
    const std::string pid = std::to_string(velk_test::ProcessId());
    store.Forget(velk_test::ProcessId());
    // 4294967296 and 0x100000000 are the same number, one past the largest 32-bit code. The other
    // lines have a missing, extra, empty, negative or malformed argument, or an unknown command.
    const std::vector<std::vector<std::string>> wrong{
        {},
        {"set", pid},
        {"set", pid, "4294967296"},
        {"set", pid, "0x100000000"},
        {"set", pid, "-1"},
        {"set", pid, "0x"},
        {"set", pid, "12abc"},
        {"set", "-5", "1"},
        {"set", "", "1"},
        {"remove", pid, "extra"},
        {"put", pid, "1"},
    };
    for (const auto& args : wrong) {
        std::string shown;
        for (const std::string& arg : args) {
            shown += " '" + arg + "'";
        }
        // 2 means the arguments were refused, apart from 1 for a removal that finds nothing and -1
        // for a tool that did not run to its end.
        EXPECT_EQ(RunTool(args), 2) << shown;
    }
    uint32_t status = 0;
    EXPECT_FALSE(velk_client::ReadMasterStatus(status)) << "nothing was written";
}

} // namespace

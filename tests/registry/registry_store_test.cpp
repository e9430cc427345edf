// The Linux file store behind the registry interface: its layout, its default folders, and
// what it does with names, links and files that try to reach outside it or are not its own.
#include "RegistryTestStore.h"

#include "messaging/VELK_RegistryKey.h"

#include <VELK_Registry.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace reg = velk::registry;
using velk_test::RegistryTestStore;
using velk_test::StatusValueName;
using velk_test::Wide;
using velk_test::WText;

// Exercises the file store from both sides: some tests call the registry interface and look at the
// files it leaves, others plant files, folders and links by hand and check what the interface
// reports. A key is a folder below one named after its root, and a value is a file ending in
// .value with an eight-byte header and the data; ValueFile builds those bytes without the library.
// RegistryTestStore must be built first, since it points VELK_REGISTRY_DIR at a fresh folder. Keys
// held by OpenedKey objects declared after it are closed before that folder is removed.
constexpr uint32_t kAllAccess = reg::kKeyRead | reg::kKeyWrite;

std::string ReadFile(const fs::path& path) {
    // A missing file reads as an empty string, so it fails a comparison with a value file, which
    // has at least its header.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The bytes of a value file: the header and the data.
std::string ValueFile(uint32_t type, const std::string& data) {
    std::string bytes = "VKR1";
    for (int i = 0; i < 4; ++i) {
        // Low byte first, so type 4 is stored as 04 00 00 00 and the header is eight bytes long.
        bytes += static_cast<char>(type >> (8 * i));
    }
    return bytes + data;
}

// The braces pick the constructor that takes a list of characters, so the text is four bytes long
// even with zeros in it: 7 gives 07 00 00 00.
std::string Dword(uint32_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// Every path below `folder`, relative to it.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> paths;
    // Links to folders are listed but not entered, which is the iterator's default.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(fs::relative(entry.path(), folder).string());
    }
    // The iterator's order is unspecified; sorting makes two listings comparable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Owns a key for the length of a test.
class OpenedKey {
public:
    OpenedKey() = default;
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    ~OpenedKey() {
        if (m_key != reg::Key::kNone) {
            (void)reg::CloseKey(m_key);
        }
    }
    reg::Key* operator&() { return &m_key; }
    operator reg::Key() const { return m_key; }

private:
    reg::Key m_key = reg::Key::kNone;
};

// A value below HKEY_LOCAL_MACHINE read back; the status of the read.
reg::Status Query(const WText& path, const WText& name, std::string* data = nullptr) {
    OpenedKey key;
    // A failed open ends the read here, so a status such as kBadStore may come from the key or
    // from the value.
    if (const reg::Status status =
            reg::OpenKey(reg::kLocalMachine, path.c_str(), reg::kKeyRead, &key);
        status != reg::kSuccess) {
        return status;
    }
    char buffer[64] = {};
    // Goes in as the room in the buffer and comes back as the value's size; values over 64 bytes
    // give kMoreData.
    uint32_t size = sizeof buffer;
    const reg::Status status = reg::QueryValue(key, name.c_str(), nullptr, buffer, &size);
    if (data != nullptr && status == reg::kSuccess) {
        data->assign(buffer, size);
    }
    return status;
}

TEST(FileStore, LayoutIsAFolderPerKeyAndAFilePerValue) {
    RegistryTestStore store;
    const std::string data = Dword(0xE0FF0017);
    store.Put(VELK_WTEXT("SOFTWARE\\Mixed Case"), VELK_WTEXT("Value"), reg::kTypeDword, data.data(),
              4);
    const fs::path key = store.Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Mixed Case";
    EXPECT_EQ(ReadFile(key / "Value.value"), ValueFile(reg::kTypeDword, data));

    // Another spelling finds the same key and replaces the same value, which keeps its name.
    const std::string other = Dword(7);
    store.Put(VELK_WTEXT("software\\MIXED CASE"), VELK_WTEXT("vALUE"), reg::kTypeBinary,
              other.data(), 4);
    // Matching ignores case but keeps the first spelling; a second folder or file would show up in
    // this listing.
    EXPECT_EQ(Listing(store.Root()),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE/SOFTWARE",
                                        "HKEY_LOCAL_MACHINE/SOFTWARE/Mixed Case",
                                        "HKEY_LOCAL_MACHINE/SOFTWARE/Mixed Case/Value.value"}));
    EXPECT_EQ(ReadFile(key / "Value.value"), ValueFile(reg::kTypeBinary, other));

    // The unnamed default value has a file too.
    store.Put(VELK_WTEXT("SOFTWARE"), WText(), reg::kTypeDword, data.data(), 4);
    // The file name is the value's name, here empty, followed by .value.
    EXPECT_EQ(ReadFile(store.Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / ".value"),
              ValueFile(reg::kTypeDword, data));
}

TEST(FileStore, QueryReportsSizeAndTypeAndRefusesSmallBuffers) {
    RegistryTestStore store;
    const std::string data = "0123456789";
    store.Put(VELK_WTEXT("K"), VELK_WTEXT("v"), reg::kTypeBinary, data.data(), 10);
    OpenedKey key;
    ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K"), reg::kKeyRead, &key),
              reg::kSuccess);
    uint32_t type = 0;
    uint32_t size = 0;
    // Without a buffer the query still succeeds and reports type and size.
    EXPECT_EQ(reg::QueryValue(key, VELK_WTEXT("v"), &type, nullptr, &size), reg::kSuccess);
    EXPECT_EQ(type, reg::kTypeBinary);
    EXPECT_EQ(size, 10u);
    char small[4] = {'x', 'x', 'x', 'x'};
    size = sizeof small;
    EXPECT_EQ(reg::QueryValue(key, VELK_WTEXT("v"), nullptr, small, &size), reg::kMoreData);
    // The needed size comes back even on refusal, so a caller can try again with ten bytes.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::string(small, 4), "xxxx") << "nothing of a value that does not fit";
    EXPECT_EQ(reg::QueryValue(key, VELK_WTEXT("v"), nullptr, small, nullptr),
              reg::kInvalidParameter);

    OpenedKey readOnly;
    ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K"), reg::kKeyRead, &readOnly),
              reg::kSuccess);
    // What counts is the access asked for on opening: the same key opened with write access gets
    // past this check below.
    EXPECT_EQ(reg::SetValue(readOnly, VELK_WTEXT("v"), reg::kTypeBinary, "x", 1),
              reg::kAccessDenied);
    EXPECT_EQ(reg::DeleteValue(readOnly, VELK_WTEXT("v")), reg::kAccessDenied);
    const std::vector<char> huge(reg::kMaxFileValueBytes + 1);
    OpenedKey writable;
    ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K"), kAllAccess, &writable),
              reg::kSuccess);
    EXPECT_EQ(reg::SetValue(writable, VELK_WTEXT("v"), reg::kTypeBinary, huge.data(),
                            static_cast<uint32_t>(huge.size())),
              reg::kInvalidParameter);
}

// A case sets one of the two names and leaves the other empty, which stands for the plain "K" or
// "v".
struct NameCase {
    const char* name;
    WText keyPath;   // with the value name "v"
    WText valueName; // below the key "K"
    // Test output names the case, not its bytes.
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class NamesOutsideTheRoot : public testing::TestWithParam<NameCase> {};

TEST_P(NamesOutsideTheRoot, AreRefusedAndTouchNothing) {
    const NameCase& c = GetParam();
    RegistryTestStore store;
    // A value outside the root, at the place that "..\" would reach from the root's folders.
    fs::create_directories(store.Base() / "outside");
    // Three steps up from K pass HKEY_LOCAL_MACHINE and the store folder and end in the base
    // folder, where outside/v.value lies; a name such as "../../../outside/v" would land exactly
    // here if it were followed.
    WriteFile(store.Base() / "outside" / "v.value", ValueFile(reg::kTypeDword, Dword(1)));
    fs::create_directories(store.Root() / "HKEY_LOCAL_MACHINE" / "K");
    // Taken after the folders above are made, and of the whole base folder, so that an entry added
    // or lost inside or outside the store shows. K exists by now, so opening it through CreateKey
    // adds nothing.
    const std::vector<std::string> before = Listing(store.Base());

    const WText path = c.keyPath.empty() ? WText(VELK_WTEXT("K")) : c.keyPath;
    const WText value = c.valueName.empty() ? WText(VELK_WTEXT("v")) : c.valueName;
    OpenedKey created;
    const reg::Status create =
        reg::CreateKey(reg::kLocalMachine, path.c_str(), kAllAccess, &created);
    if (!c.keyPath.empty()) {
        EXPECT_EQ(create, reg::kInvalidName);
        OpenedKey opened;
        EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, path.c_str(), reg::kKeyRead, &opened),
                  reg::kInvalidName);
    } else {
        ASSERT_EQ(create, reg::kSuccess);
        // The key itself is valid and writable, so the value name alone causes these refusals.
        EXPECT_EQ(reg::SetValue(created, value.c_str(), reg::kTypeDword, "abcd", 4),
                  reg::kInvalidName);
        uint32_t size = 4;
        char data[4];
        EXPECT_EQ(reg::QueryValue(created, value.c_str(), nullptr, data, &size), reg::kInvalidName);
        EXPECT_EQ(reg::DeleteValue(created, value.c_str()), reg::kInvalidName);
    }
    EXPECT_EQ(Listing(store.Base()), before);
    // The listing holds only names, so the contents need a check of their own.
    EXPECT_EQ(ReadFile(store.Base() / "outside" / "v.value"), ValueFile(reg::kTypeDword, Dword(1)));
}

// 0xD800 opens a surrogate pair that 'b' does not complete, so the name is not valid UTF-16 and
// has no UTF-8 form.
const VELK_WCHAR kLoneSurrogate[] = {'a', static_cast<VELK_WCHAR>(0xD800), 'b', 0};

// The long names are just past the 255 bytes that common Linux file systems allow a name: 256 for
// the key, and 250 plus the six of .value for the value.
INSTANTIATE_TEST_SUITE_P(
    FileStore, NamesOutsideTheRoot,
    testing::Values(NameCase{"parentKey", VELK_WTEXT(".."), {}},
                    NameCase{"parentsInsideAPath", VELK_WTEXT("K\\..\\..\\..\\outside"), {}},
                    NameCase{"currentKey", VELK_WTEXT("K\\."), {}},
                    NameCase{"slashInKey", VELK_WTEXT("K/../../../outside"), {}},
                    NameCase{"absoluteKey", VELK_WTEXT("/tmp"), {}},
                    NameCase{"leadingSeparator", VELK_WTEXT("\\K"), {}},
                    NameCase{"trailingSeparator", VELK_WTEXT("K\\"), {}},
                    NameCase{"doubledSeparator", VELK_WTEXT("K\\\\x"), {}},
                    NameCase{"unpairedSurrogateInKey", kLoneSurrogate, {}},
                    NameCase{"overlongKeyName", WText(256, static_cast<VELK_WCHAR>('k')), {}},
                    NameCase{"parentValue", {}, VELK_WTEXT("..")},
                    NameCase{"currentValue", {}, VELK_WTEXT(".")},
                    NameCase{"slashInValue", {}, VELK_WTEXT("../../../outside/v")},
                    NameCase{"separatorInValue", {}, VELK_WTEXT("..\\..\\v")},
                    NameCase{"unpairedSurrogateInValue", {}, kLoneSurrogate},
                    NameCase{"overlongValueName", {}, WText(250, static_cast<VELK_WCHAR>('v'))}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(FileStore, LinksInsideTheRootAreNotFollowed) {
    RegistryTestStore store;
    const uint32_t pid = velk_test::ProcessId();
    const std::string valueFile = std::to_string(pid) + "_VELK_STATUS.value";
    // Outside the root: a complete status key with a value for this process.
    const fs::path outside = store.Base() / "outside";
    fs::create_directories(outside / "VELKStatus" / "CommandManager");
    const std::string planted = ValueFile(reg::kTypeDword, Dword(0xE0FF0017));
    WriteFile(outside / "VELKStatus" / "CommandManager" / valueFile, planted);

    const fs::path software = store.Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE";
    fs::create_directories(software);
    uint32_t status = 0;

    // A key that is a link to a folder outside.
    fs::create_directory_symlink(outside, software / "Kestrovane");
    // Shows that the planted file is reachable by this path, so the false below comes from
    // refusing the link and not from a wrong path.
    ASSERT_TRUE(fs::exists(software / "Kestrovane" / "VELKStatus" / "CommandManager" / valueFile))
        << "a reader that follows links finds it";
    EXPECT_FALSE(velk_client::ReadMasterStatus(status));
    {
        OpenedKey key;
        EXPECT_EQ(
            reg::CreateKey(reg::kLocalMachine, velk_client::kMasterStatusKeyPath, kAllAccess, &key),
            reg::kBadStore)
            << "a key cannot be made through the link";
    }
    // Removes the link alone and leaves the folder it points to.
    fs::remove(software / "Kestrovane");

    // A value that is a link to a file outside.
    const fs::path manager = software / "Kestrovane" / "VELKStatus" / "CommandManager";
    fs::create_directories(manager);
    fs::create_symlink(outside / "VELKStatus" / "CommandManager" / valueFile, manager / valueFile);
    EXPECT_FALSE(velk_client::ReadMasterStatus(status));
    // The temporary string lives until this full statement ends, and Put hands the data on before
    // it returns.
    store.PutStatus(StatusValueName(pid), reg::kTypeDword, Dword(5).data(), 4);
    EXPECT_FALSE(fs::is_symlink(manager / valueFile)) << "the write replaced the link";
    EXPECT_TRUE(velk_client::ReadMasterStatus(status));
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(ReadFile(outside / "VELKStatus" / "CommandManager" / valueFile), planted)
        << "the link's target is untouched";

    // The root's own folder a link.
    fs::remove_all(store.Root() / "HKEY_LOCAL_MACHINE");
    fs::create_directories(outside / "SOFTWARE" / "Kestrovane");
    // Moves the planted key so that, through the link made next, its path matches the full status
    // key path.
    fs::rename(outside / "VELKStatus", outside / "SOFTWARE" / "Kestrovane" / "VELKStatus");
    fs::create_directory_symlink(outside, store.Root() / "HKEY_LOCAL_MACHINE");
    ASSERT_TRUE(fs::exists(manager / valueFile)) << "a reader that follows links finds it";
    EXPECT_FALSE(velk_client::ReadMasterStatus(status));
}

struct BadFileCase {
    const char* name;
    std::string bytes;
    reg::Status status;
    // Test output names the case, not its bytes.
    friend void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedValues : public testing::TestWithParam<BadFileCase> {};

TEST_P(MalformedValues, AreReportedAsABadStore) {
    const BadFileCase& c = GetParam();
    RegistryTestStore store;
    const fs::path key = store.Root() / "HKEY_LOCAL_MACHINE" / "K";
    fs::create_directories(key);
    WriteFile(key / "v.value", c.bytes);
    EXPECT_EQ(Query(VELK_WTEXT("K"), VELK_WTEXT("v")), c.status);
}

// The cut header has five of the eight bytes. The next two have a full length but other leading
// characters, so only those four are wrong. A header with no data is a valid, empty value.
INSTANTIATE_TEST_SUITE_P(
    FileStore, MalformedValues,
    testing::Values(BadFileCase{"empty", "", reg::kBadStore},
                    BadFileCase{"cutHeader", "VKR1\x04", reg::kBadStore},
                    BadFileCase{"foreignMagic", "XXXX" + Dword(4) + Dword(1), reg::kBadStore},
                    BadFileCase{"nextVersion", "VKR2" + Dword(4) + Dword(1), reg::kBadStore},
                    BadFileCase{"headerOnly", ValueFile(reg::kTypeNone, ""), reg::kSuccess}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

TEST(FileStore, OversizedFilesAndOtherKindsOfEntriesAreNotValues) {
    RegistryTestStore store;
    const fs::path key = store.Root() / "HKEY_LOCAL_MACHINE" / "K";
    fs::create_directories(key);
    WriteFile(key / "huge.value", ValueFile(reg::kTypeBinary, ""));
    // The header is valid and the file grows with zeros to one byte past the limit, so its size
    // alone makes it a bad store, not kMoreData, though the buffer in Query is far smaller.
    fs::resize_file(key / "huge.value", 8 + reg::kMaxFileValueBytes + 1);
    EXPECT_EQ(Query(VELK_WTEXT("K"), VELK_WTEXT("huge")), reg::kBadStore);

    // A FIFO would block a reader that opened it.
    ASSERT_EQ(mkfifo((key / "fifo.value").c_str(), 0600), 0);
    EXPECT_EQ(Query(VELK_WTEXT("K"), VELK_WTEXT("fifo")), reg::kFileNotFound);
    fs::create_directory(key / "folder.value");
    EXPECT_EQ(Query(VELK_WTEXT("K"), VELK_WTEXT("folder")), reg::kFileNotFound);
    OpenedKey writable;
    ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K"), kAllAccess, &writable),
              reg::kSuccess);
    // A write replaces a link but not a folder: the name is taken.
    EXPECT_EQ(reg::SetValue(writable, VELK_WTEXT("folder"), reg::kTypeDword, "abcd", 4),
              reg::kAlreadyExists);
    // A file where a key belongs is no key.
    WriteFile(key / "file", "");
    OpenedKey sub;
    EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K\\file"), reg::kKeyRead, &sub),
              reg::kFileNotFound);
    // Opening finds no key there, while creating one fails because the file is in the way.
    EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, VELK_WTEXT("K\\file"), kAllAccess, &sub),
              reg::kBadStore);
}

TEST(FileStore, NamesSpeltTwiceAreABadStore) {
    RegistryTestStore store;
    const fs::path key = store.Root() / "HKEY_LOCAL_MACHINE" / "K";
    fs::create_directories(key / "Sub");
    fs::create_directories(key / "SUB");
    // Needs a file system that tells v.value and V.value apart.
    WriteFile(key / "v.value", ValueFile(reg::kTypeDword, Dword(1)));
    WriteFile(key / "V.value", ValueFile(reg::kTypeDword, Dword(2)));
    // Both files match when case is ignored, and even the exact spelling does not decide between
    // them.
    EXPECT_EQ(Query(VELK_WTEXT("K"), VELK_WTEXT("v")), reg::kBadStore);
    OpenedKey sub;
    EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K\\sub"), reg::kKeyRead, &sub),
              reg::kBadStore);
}

TEST(FileStore, RootsLiveInTheConfiguredOrTheUsersFolder) {
    RegistryTestStore store;
    // Neither folder is made here, so the store has to create the missing parents itself.
    const fs::path home = store.Base() / "home";
    const fs::path config = store.Base() / "config";
    struct Setting {
        const char* storeFolder; // VELK_REGISTRY_DIR, or unset
        const char* xdgConfig;   // XDG_CONFIG_HOME, or unset
        fs::path expected;       // where HKEY_CURRENT_USER\K\v lands; empty: refused
    };
    // A relative XDG_CONFIG_HOME is passed over for the home folder, but a relative
    // VELK_REGISTRY_DIR is an error with no fallback. When both variables are set,
    // VELK_REGISTRY_DIR wins.
    const std::vector<Setting> settings{
        {nullptr, config.c_str(), config / "velk/registry/HKEY_CURRENT_USER/K/v.value"},
        {nullptr, nullptr, home / ".config/velk/registry/HKEY_CURRENT_USER/K/v.value"},
        {nullptr, "relative", home / ".config/velk/registry/HKEY_CURRENT_USER/K/v.value"},
        {store.Root().c_str(), config.c_str(), store.Root() / "HKEY_CURRENT_USER/K/v.value"},
        {"relative/store", nullptr, {}},
    };
    // Keeps the default folder inside the test's own, away from the real user's.
    velk_test::SetEnv("HOME", home.c_str());
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.expected.string());
        if (s.storeFolder != nullptr) {
            velk_test::SetEnv("VELK_REGISTRY_DIR", s.storeFolder);
        } else {
            // The store's constructor set it, and it would win over the folders under test.
            velk_test::UnsetEnv("VELK_REGISTRY_DIR");
        }
        if (s.xdgConfig != nullptr) {
            velk_test::SetEnv("XDG_CONFIG_HOME", s.xdgConfig);
        } else {
            velk_test::UnsetEnv("XDG_CONFIG_HOME");
        }
        OpenedKey key;
        const reg::Status status =
            reg::CreateKey(reg::kCurrentUser, VELK_WTEXT("K"), kAllAccess, &key);
        if (s.expected.empty()) {
            EXPECT_EQ(status, reg::kPathNotFound);
            continue;
        }
        ASSERT_EQ(status, reg::kSuccess);
        ASSERT_EQ(reg::SetValue(key, VELK_WTEXT("v"), reg::kTypeDword, "abcd", 4), reg::kSuccess);
        EXPECT_TRUE(fs::is_regular_file(s.expected));
        // Two settings expect the same file, so one left behind would let the later check pass by
        // itself.
        fs::remove(s.expected);
    }
    // The last setting left a relative folder in the variable.
    velk_test::SetEnv("VELK_REGISTRY_DIR", store.Root().c_str());
}

// A value rewritten over and over is read whole every time: writes replace the file at once.
TEST(FileStore, ReadersNeverSeeHalfAWrite) {
    RegistryTestStore store;
    // Each value repeats one byte, so a mix of old and new bytes equals neither.
    const std::string first = Dword(0x11111111) + Dword(0x11111111);
    const std::string second = Dword(0x22222222) + Dword(0x22222222);
    // Put before the thread starts, so a read that finds no value is an error.
    store.Put(VELK_WTEXT("K"), VELK_WTEXT("v"), reg::kTypeBinary, first.data(), 8);
    constexpr int kWrites = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        OpenedKey key;
        if (reg::OpenKey(reg::kLocalMachine, VELK_WTEXT("K"), kAllAccess, &key) == reg::kSuccess) {
            for (int i = 0; i < kWrites; ++i) {
                const std::string& data = i % 2 == 0 ? second : first;
                reg::SetValue(key, VELK_WTEXT("v"), reg::kTypeBinary, data.data(), 8);
            }
        }
        // Set even when the key could not be opened, or the loop below would not end.
        done = true;
    });
    int reads = 0;
    int bad = 0;
    // No assertion may leave the test in this loop, as destroying a thread that has not been
    // joined ends the process; results are counted and checked after the join.
    while (!done) {
        std::string data;
        const reg::Status status = Query(VELK_WTEXT("K"), VELK_WTEXT("v"), &data);
        ++reads;
        if (status != reg::kSuccess || (data != first && data != second)) {
            ++bad;
        }
    }
    // The listing below must wait for the last write, whose temporary file could otherwise show.
    writer.join();
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    // No temporary file stays behind.
    EXPECT_EQ(Listing(store.Root() / "HKEY_LOCAL_MACHINE" / "K"),
              std::vector<std::string>{"v.value"});
}

} // namespace

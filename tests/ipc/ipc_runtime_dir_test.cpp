// The runtime directory of the Unix-socket transport: where socket files go, which directories
// are refused, and how a server takes over a stale socket file.
#include "ipc_test_util.h"

#include <atomic>
#include <filesystem>

#include <sys/stat.h>
#include <thread>

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

using IpcEndpoint = RuntimeDirTest;

TEST_F(IpcEndpoint, PathThatDoesNotFitASocketAddressIsRefused) {
    // 70 bytes of directory: a short name fits, the longest name does not.
    std::string deep = m_dir + "/";
    deep += std::string(70 - deep.size(), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ScopedEnv env("VELK_RUNTIME_DIR", deep.c_str());
    EXPECT_EQ(velk::ipc::EndpointSocketPath("a", nullptr), deep + "/a.sock");
    std::string error;
    EXPECT_EQ(velk::ipc::EndpointSocketPath(std::string(velk::ipc::kMaxEndpointName, 'n'), &error),
              "");
    EXPECT_NE(error, "");
}

TEST_F(IpcEndpoint, MissingRuntimeDirIsCreatedPrivate) {
    const std::string dir = m_dir + "/fresh";
    ScopedEnv env("VELK_RUNTIME_DIR", dir.c_str());
    // A umask that would take the owner's write bit: the directory must still end up 0700.
    const mode_t old = ::umask(0277);
    const std::string path = velk::ipc::EndpointSocketPath("x", nullptr);
    ::umask(old);
    EXPECT_EQ(path, dir + "/x.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(IpcEndpoint, FallsBackToXdgThenTmp) {
    ScopedEnv noRuntime("VELK_RUNTIME_DIR", nullptr);
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", m_dir.c_str());
        EXPECT_EQ(velk::ipc::EndpointSocketPath("x", nullptr), m_dir + "/velk/x.sock");
        struct stat st {};
        ASSERT_EQ(::lstat((m_dir + "/velk").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    // Root's fallback is where only root creates entries; another user's is in /tmp.
    const std::string fallback =
        ::geteuid() == 0 ? "/run/velk" : "/tmp/velk-" + std::to_string(::geteuid());
    EXPECT_EQ(velk::ipc::EndpointSocketPath("x", nullptr), fallback + "/x.sock");
}

// The setting is read by every helper: one thread's calls of one endpoint name follow it to
// the directory it names now, whichever setting names it.
TEST_F(IpcEndpoint, EachHelperGoesWhereTheSettingsPointNow) {
    for (const std::string side : {"one", "two"}) {
        ASSERT_EQ(::mkdir((m_dir + "/" + side).c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((m_dir + "/" + side + "/velk").c_str(), 0700), 0);
    }
    const auto answering = [](int answer) {
        return [answer](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << answer; };
    };
    TestHandler first({1}, answering(1));
    TestHandler second({1}, answering(2));
    std::optional<CRPCServerHelper> servers[2];
    {
        ScopedEnv one("VELK_RUNTIME_DIR", (m_dir + "/one/velk").c_str());
        servers[0].emplace(CComponentID(VELK_WTEXT("same")), 1, Param());
    }
    {
        ScopedEnv two("VELK_RUNTIME_DIR", (m_dir + "/two/velk").c_str());
        servers[1].emplace(CComponentID(VELK_WTEXT("same")), 1, Param());
    }
    servers[0]->RegisterHandler(first);
    servers[1]->RegisterHandler(second);
    for (int pass = 0; pass < 2; ++pass) {
        {
            ScopedEnv one("VELK_RUNTIME_DIR", (m_dir + "/one/velk").c_str());
            EXPECT_EQ(Call(VELK_WTEXT("same"), 1), (std::vector<int>{1}));
        }
        {
            ScopedEnv two("VELK_RUNTIME_DIR", (m_dir + "/two/velk").c_str());
            EXPECT_EQ(Call(VELK_WTEXT("same"), 1), (std::vector<int>{2}));
        }
        ScopedEnv unset("VELK_RUNTIME_DIR", nullptr);
        for (int side = 0; side < 2; ++side) {
            ScopedEnv xdg("XDG_RUNTIME_DIR", (m_dir + (side == 0 ? "/one" : "/two")).c_str());
            EXPECT_EQ(Call(VELK_WTEXT("same"), 1), (std::vector<int>{side + 1}));
        }
    }
    {
        ScopedEnv missing("VELK_RUNTIME_DIR", (m_dir + "/none").c_str());
        EXPECT_EQ(Call(VELK_WTEXT("same"), 1), std::nullopt) << "no server there";
    }
    servers[0]->UnRegisterHandler(first);
    servers[1]->UnRegisterHandler(second);
}

// A runtime directory that someone else could reach into is refused, for clients and servers.
struct DirCase {
    const char* label;
    std::function<std::string(const std::string& base)> make; // returns the directory to use
};

class IpcRuntimeDirRefused : public RuntimeDirTest,
                             public ::testing::WithParamInterface<DirCase> {};

TEST_P(IpcRuntimeDirRefused, NoSocketPathAndNoServer) {
    const std::string dir = GetParam().make(m_dir);
    if (dir.empty()) {
        GTEST_SKIP() << "needs root";
    }
    ScopedEnv env("VELK_RUNTIME_DIR", dir.c_str());
    std::string error;
    EXPECT_EQ(velk::ipc::EndpointSocketPath("x", &error), "");
    EXPECT_NE(error, "");
    EXPECT_THROW(CRPCServerHelper(CComponentID(VELK_WTEXT("x")), 1, Param()), OS::CException);
    EXPECT_EQ(Call(VELK_WTEXT("x"), 1), std::nullopt);
}

std::string MakeDir(const std::string& base, mode_t mode) {
    const std::string dir = base + "/d";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcRuntimeDirRefused,
    ::testing::Values(
        DirCase{"GroupReadable", [](const std::string& b) { return MakeDir(b, 0750); }},
        DirCase{"OthersSearchable", [](const std::string& b) { return MakeDir(b, 0701); }},
        DirCase{"GroupWritable", [](const std::string& b) { return MakeDir(b, 0720); }},
        DirCase{"SymlinkToGoodDir",
                [](const std::string& b) {
                    const std::string good = MakeDir(b, 0700);
                    const std::string link = b + "/link";
                    EXPECT_EQ(::symlink(good.c_str(), link.c_str()), 0);
                    return link;
                }},
        DirCase{"RegularFile",
                [](const std::string& b) {
                    const std::string file = b + "/file";
                    std::FILE* f = std::fopen(file.c_str(), "w");
                    EXPECT_NE(f, nullptr);
                    std::fclose(f);
                    ::chmod(file.c_str(), 0600);
                    return file;
                }},
        DirCase{"OtherOwner",
                [](const std::string& b) {
                    if (::geteuid() != 0) {
                        return std::string();
                    }
                    const std::string dir = MakeDir(b, 0700);
                    EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                    return dir;
                }}),
    [](const ::testing::TestParamInfo<DirCase>& info) { return info.param.label; });

TEST_F(IpcEndpoint, StaleSocketFileIsReplaced) {
    const std::string path = SocketPath("stale");
    LeaveStaleSocket(path); // as a crashed server leaves it
    EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), std::nullopt) << "nobody listens: empty reply";

    CRPCServerHelper server(CComponentID(VELK_WTEXT("stale")), 1, Param());
    TestHandler handler({1}, [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << 12; });
    server.RegisterHandler(handler);
    EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), (std::vector<int>{12}));
    server.UnRegisterHandler(handler);
}

TEST_F(IpcEndpoint, FallbackFolderTakenByAnotherUserIsNamedInTheErrorAndTheLog) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    // A user without a setting, whose fallback folder another user (root here) created first.
    constexpr uid_t kVictim = 54321;
    const std::string fallback = "/tmp/velk-" + std::to_string(kVictim);
    std::error_code ignored;
    std::filesystem::remove_all(fallback, ignored);
    ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kVictim) != 0 || ::setuid(kVictim) != 0) {
            ::_exit(10);
        }
        ::unsetenv("VELK_RUNTIME_DIR");
        ::unsetenv("XDG_RUNTIME_DIR");
        LogCapture log;
        std::string error;
        if (!velk::ipc::EndpointSocketPath("x", &error).empty() ||
            error.find(fallback) == std::string::npos ||
            error.find("VELK_RUNTIME_DIR") == std::string::npos) {
            ::_exit(1); // the reason does not say what to do
        }
        try {
            CRPCServerHelper server(CComponentID(VELK_WTEXT("x")), 1, Param());
            ::_exit(2);
        } catch (const OS::CException& e) {
            const velk::ipc::WString message = e.GetMessage();
            if (message.find(VELK_WTEXT("VELK_RUNTIME_DIR")) == velk::ipc::WString::npos) {
                ::_exit(3);
            }
        }
        if (Call(VELK_WTEXT("x"), 1).has_value()) {
            ::_exit(4);
        }
        // Said once, and where every level of logging shows it; the failed call gives its
        // own cause line besides.
        ::_exit(log.Count("5 VELK_IPC") == 1 && log.Count("3 VELK_IPC cannot call ") == 1 &&
                        log.Count("VELK_RUNTIME_DIR") == 2
                    ? 0
                    : 5);
    }
    const int code = ExitCode(WaitChild(child));
    std::filesystem::remove_all(fallback, ignored);
    EXPECT_EQ(code, 0) << "1: path or reason wrong; 2: a server started; 3: the exception does "
                          "not name the setting; 4: a call went through; 5: not one log line";
}

// Swaps a directory on the way to the runtime directory between a good one and one open to
// everyone, as fast as it can, while clients connect and servers bind: each must use the
// directory it checked, never the one swapped in after the check.
class IpcSwappedRuntimeDir : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        for (const char* side : {"good", "evil"}) {
            ASSERT_EQ(::mkdir((m_dir + "/" + side).c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((m_dir + "/" + side + "/rt").c_str(), 0700), 0);
        }
        // The swapped-in directory lets anyone in: refused whenever it is the one checked.
        ASSERT_EQ(::chmod((m_dir + "/evil/rt").c_str(), 0777), 0);
        ASSERT_EQ(::symlink("good", (m_dir + "/link").c_str()), 0);
        m_env.emplace("VELK_RUNTIME_DIR", (m_dir + "/link/rt").c_str());
        m_swapper = std::thread([this] {
            const std::string next = m_dir + "/next";
            for (bool evil = true; !m_stop; evil = !evil) {
                ::symlink(evil ? "evil" : "good", next.c_str());
                ::rename(next.c_str(), (m_dir + "/link").c_str());
            }
        });
    }
    void TearDown() override {
        m_stop = true;
        if (m_swapper.joinable()) {
            m_swapper.join();
        }
        m_env.reset();
        RuntimeDirTest::TearDown();
    }
    std::string Side(const char* side, const std::string& file) const {
        return m_dir + "/" + side + "/rt/" + file;
    }
    // Runs `attempt` until it returns true (something went wrong) or the time is up.
    static bool AnyWithin(std::chrono::milliseconds time, const std::function<bool()>& attempt) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            if (attempt()) {
                return true;
            }
        }
        return false;
    }

private:
    std::optional<ScopedEnv> m_env;
    std::atomic<bool> m_stop{false};
    std::thread m_swapper;
};

TEST_F(IpcSwappedRuntimeDir, ClientConnectsOnlyIntoTheDirectoryItChecked) {
    // One request per connection, so that each call of the client connects again.
    RawServer good(Side("good", "x.sock"), false);
    RawServer evil(Side("evil", "x.sock"), false); // whoever could write there
    ASSERT_TRUE(good.Ok() && evil.Ok());
    int answered = 0;
    const bool leaked = AnyWithin(3000ms, [&] {
        answered += Call(VELK_WTEXT("x"), 1).has_value() ? 1 : 0;
        return evil.accepted > 0;
    });
    EXPECT_FALSE(leaked) << "a request went into the directory swapped in after the check";
    EXPECT_GT(answered, 0);
}

TEST_F(IpcSwappedRuntimeDir, ServerBindsOnlyIntoTheDirectoryItChecked) {
    int started = 0;
    const bool leaked = AnyWithin(3000ms, [&] {
        try {
            CRPCServerHelper server(CComponentID(VELK_WTEXT("y")), 1, Param());
            ++started;
            return ::access(Side("evil", "y.sock").c_str(), F_OK) == 0;
        } catch (const OS::CException&) {
            return false; // refused: the swapped-in directory was the one checked
        }
    });
    EXPECT_FALSE(leaked) << "a server bound into the directory swapped in after the check";
    EXPECT_GT(started, 0);
}

} // namespace

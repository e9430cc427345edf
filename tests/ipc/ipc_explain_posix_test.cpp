// What only the socket transport can meet when a call fails: endpoints that no process serves
// any more, files that are no sockets, and the runtime directory's settings. As in the other
// cause tests, each case expects a process of its own.
#include "ipc_test_util.h"

#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>

using namespace ipc_test;

namespace {

using IpcExplainPosix = RuntimeDirTest;

// The line of a call to `name`, whose endpoint `path` stands as the caller left it.
void ExpectStaleLine(const VELK_WCHAR* name, const std::string& path) {
    LogCapture log;
    EXPECT_EQ(Call(name, 1), std::nullopt);
    const std::vector<std::string> lines = log.LinesNaming(path);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("stale endpoint "), std::string::npos) << lines[0];
}

TEST_F(IpcExplainPosix, ASocketNobodyServesIsCalledStale) {
    LeaveStaleSocket(SocketPath("stale"));
    ExpectStaleLine(VELK_WTEXT("stale"), SocketPath("stale"));
}

TEST_F(IpcExplainPosix, AFileThatIsNoSocketIsCalledStale) {
    std::ofstream(SocketPath("plain")) << "a plain file";
    ExpectStaleLine(VELK_WTEXT("plain"), SocketPath("plain"));
}

// An empty value is no value on Windows, where setting it removes the variable.
TEST_F(IpcExplainPosix, AnEmptyTimeoutIsReportedOnceWithTheDefaultUsed) {
    LogCapture log;
    SetTimeoutMs("");
    CRPCClientHelper helper(CComponentID(VELK_WTEXT("any")), nullptr);
    CRPCClientHelper again(CComponentID(VELK_WTEXT("any")), nullptr);
    EXPECT_EQ(log.Count("VELK_RPC_TIMEOUT_MS=\"\" cannot be read"), 1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.Count("60000 is used instead"), 1);
}

TEST_F(IpcExplainPosix, ABurstOfTwoCausesGivesOneLineOfEach) {
    LeaveStaleSocket(SocketPath("stale"));
    LogCapture log;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), std::nullopt);
        EXPECT_EQ(Call(VELK_WTEXT("missing"), 1), std::nullopt);
    }
    // One line per cause: the limit of one cause does not hide another.
    EXPECT_EQ(log.Count("stale endpoint "), 1);
    EXPECT_EQ(log.Count("no endpoint "), 1);
    // The limit is a window, not a "once": a failure after it is reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), std::nullopt);
    EXPECT_EQ(log.Count("stale endpoint "), 2);
}

TEST_F(IpcExplainPosix, QuietLogSpendsNoLineOfTheLimit) {
    LeaveStaleSocket(SocketPath("stale"));
    EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), std::nullopt); // nobody listens to the log yet
    LogCapture log;
    EXPECT_EQ(Call(VELK_WTEXT("stale"), 1), std::nullopt);
    EXPECT_EQ(log.Count("stale endpoint "), 1);
}

TEST_F(IpcExplainPosix, EmptyRuntimeDirIsReportedOnceWithTheFolderUsedInstead) {
    ScopedEnv xdg("XDG_RUNTIME_DIR", m_dir.c_str());
    ScopedEnv empty("VELK_RUNTIME_DIR", "");
    LogCapture log;
    std::string error;
    EXPECT_EQ(EndpointAddress("any", &error), m_dir + "/velk/any.sock") << error;
    EXPECT_EQ(EndpointAddress("other", &error), m_dir + "/velk/other.sock") << error;
    EXPECT_EQ(log.Count("VELK_RUNTIME_DIR=\"\" cannot be read"), 1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.Count(m_dir + "/velk is used instead"), 1);
}

} // namespace

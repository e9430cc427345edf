// A host killed before it could destroy its server leaves its socket file behind; the next
// server to start in the runtime directory removes it, and nothing else.
#include "ipc_test_util.h"

#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace ipc_test;

namespace {

using IpcDeadEndpoints = RuntimeDirTest;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes the file at `path` look a minute old, past the age below which a refusing socket may
// be a server's that has bound and not yet listened.
void Age(const std::string& path) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(IpcDeadEndpoints, NextServerRemovesAKilledHostsSocketAndLeavesTheRestAlone) {
    ChildProcess killed(IPC_SERVER_PEER, {"killed", "1", "256"});
    ChildProcess live(IPC_SERVER_PEER, {"live", "1", "256"});
    ASSERT_EQ(killed.ReadLine(20000), std::string("ready"));
    ASSERT_EQ(live.ReadLine(20000), std::string("ready"));
    killed.Kill();
    killed.Wait(std::chrono::milliseconds(20000));
    const std::string dead = SocketPath("killed");
    ASSERT_TRUE(Exists(dead)) << "SIGKILL leaves the socket file";
    EXPECT_EQ(Call(VELK_WTEXT("killed"), 1), std::nullopt);

    // What must stay, each old enough that only its kind protects it.
    const std::string livePath = SocketPath("live");
    const std::string plain = SocketPath("plain");      // a regular file named like an endpoint
    const std::string link = SocketPath("link");        // a symbolic link to a dead socket
    const std::string hidden = m_dir + "/.hidden.sock"; // a dead socket no endpoint can name
    const std::string other = m_dir + "/dead.other";    // a dead socket not named like one
    const std::string fresh = SocketPath("fresh");      // refusing, but just made
    std::ofstream(plain) << "not a socket";
    LeaveStaleSocket(hidden);
    LeaveStaleSocket(other);
    LeaveStaleSocket(m_dir + "/target-of-link");
    ASSERT_EQ(::symlink((m_dir + "/target-of-link").c_str(), link.c_str()), 0);
    for (const std::string& path : {dead, livePath, plain, link, hidden, other}) {
        Age(path);
    }
    LeaveStaleSocket(fresh);

    LogCapture log;
    CRPCServerHelper next(CComponentID(VELK_WTEXT("next")), 1, Param());
    EXPECT_FALSE(Exists(dead)) << "the killed host's endpoint is gone";
    for (const std::string& path : {livePath, plain, link, hidden, other, fresh}) {
        EXPECT_TRUE(Exists(path)) << path << " was removed";
    }
    EXPECT_TRUE(Exists(SocketPath("next")));
    EXPECT_EQ(Call(VELK_WTEXT("live"), 1), (std::vector<int>{1})) << "the live server serves";
    EXPECT_EQ(log.Count("removed 1 endpoint(s) that no process served any more from " + m_dir), 1);
}

} // namespace

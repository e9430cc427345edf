// Endpoint names: what reaches a socket path or pipe name and what is refused, and how a
// server takes, refuses and gives back its endpoint.
#include "ipc_test_util.h"

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

// Checks endpoint names as a table and the life of one endpoint as a sequence. Each table row goes
// through CComponentID and EndpointAddress, which must agree with SocketPath for an allowed name
// and give an empty path with an error for a refused one. The remaining tests cover a null name
// and a server that takes its endpoint, keeps it against a second server and gives it up when
// destroyed.
struct NameCase {
    const char* label;
    velk::ipc::WString name;
    bool allowed;
};

class IpcEndpointName : public RuntimeDirTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(IpcEndpointName, MapsToSocketInRuntimeDirOrIsRefused) {
    const NameCase& c = GetParam();
    const CComponentID id(c.name.c_str());
    // The marker tells a written error from an ignored one: success must clear it to empty,
    // refusal must replace it with other text.
    std::string error = "untouched";
    const std::string path = EndpointAddress(id.NameUtf8(), &error);
    if (c.allowed) {
        EXPECT_EQ(path, SocketPath(id.NameUtf8()));
        EXPECT_EQ(error, "");
    } else {
        EXPECT_EQ(path, "");
        EXPECT_NE(error, "");
        EXPECT_NE(error, "untouched");
        EXPECT_THROW(CRPCServerHelper(id, 1, Param()), OS::CException);
    }
}

// Lengths kMaxEndpointName and kMaxEndpointName + 1 pin both sides of the limit. Labels become
// part of the test names, so they must be unique and hold no punctuation or spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, IpcEndpointName,
    ::testing::Values(
        NameCase{"Master", VELK_WTEXT("ID_VELK_MASTER"), true},
        NameCase{"Uuid", VELK_WTEXT("0f8fad5b-d9cb-469f-a165-70867728950e"), true},
        NameCase{"OneChar", VELK_WTEXT("a"), true},
        NameCase{"AllClasses", VELK_WTEXT("Az09._-x"), true},
        NameCase{"InnerDots", VELK_WTEXT("a..b"), true},
        NameCase{"LongestName", velk::ipc::WString(velk::ipc::kMaxEndpointName, VELK_WTEXT('n')),
                 true},
        NameCase{"Empty", VELK_WTEXT(""), false},
        NameCase{"TooLong", velk::ipc::WString(velk::ipc::kMaxEndpointName + 1, VELK_WTEXT('n')),
                 false},
        NameCase{"LeadingDot", VELK_WTEXT(".hidden"), false},
        NameCase{"DotDot", VELK_WTEXT(".."), false}, NameCase{"Slash", VELK_WTEXT("a/b"), false},
        NameCase{"ParentPath", VELK_WTEXT("../x"), false},
        NameCase{"Backslash", VELK_WTEXT("a\\b"), false},
        NameCase{"Space", VELK_WTEXT("a b"), false}, NameCase{"Colon", VELK_WTEXT("a:b"), false},
        NameCase{"NonAscii", VELK_WTEXT("caf\u00e9"), false},
        NameCase{"Newline", VELK_WTEXT("a\nb"), false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

using IpcEndpoint = RuntimeDirTest;

TEST_F(IpcEndpoint, NullNameIsRefused) {
    const CComponentID id(nullptr);
    EXPECT_TRUE(id.Name().empty());
    // Also covers a caller that passes no error string.
    EXPECT_EQ(EndpointAddress(id.NameUtf8(), nullptr), "");
}

TEST_F(IpcEndpoint, ServerOwnsItsSocketFile) {
    const std::string path = SocketPath("owner");
    {
        CRPCServerHelper server(CComponentID(VELK_WTEXT("owner")), 1, Param());
        EXPECT_TRUE(PrivateEndpoint(path));

        // A live server keeps the name; the loser leaves the winner's socket alone.
        try {
            CRPCServerHelper second(CComponentID(VELK_WTEXT("owner")), 1, Param());
            ADD_FAILURE() << "a second server took a live name";
        } catch (const OS::CException& e) {
            EXPECT_NE(e.GetCode(), 0u);
            EXPECT_FALSE(e.GetMessage().empty());
            EXPECT_STREQ(e.GetSourceName(), "VELK_IPC");
        }
        // Declared after the server and so destroyed before it, which is why it must be
        // unregistered before the scope ends.
        TestHandler handler({1},
                            [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << 11; });
        server.RegisterHandler(handler);
        // Made after the refused second server, so a reply shows that the first one still serves.
        EXPECT_EQ(Call(VELK_WTEXT("owner"), 1), (std::vector<int>{11}));
        server.UnRegisterHandler(handler);
    }
    EXPECT_FALSE(EndpointExists(path)) << "the endpoint outlived its server";
}

} // namespace

// The registration session: the token that the host's two functions help to build, its
// bounds, and a registration whose session fails. No master runs here.
#include "client_library/VELK_ClientLibraryState.h"

#include "ClientTestUtil.h"
#include "ManagerTestAccess.h"

#include <VELK_ClientLibrary.h>

#include "LogCapture.h"
#include "TestSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using velk_client::CVELK_ClientManagerTestAccess;

// One byte more than the kUsable bytes the tests offer, so a check of the token's tail also covers
// a byte outside the offered space.
constexpr size_t kBuffer = 1000;
constexpr int32_t kUsable = 999;

// What the host functions saw and do; set by each test before the call.
struct Session {
    // One entry per Prepare call: a size of 1 shows a single call, an empty vector shows none, and
    // the value is the prefix length, which the tests read from here instead of predicting it.
    std::vector<uint32_t> prepareLengths;
    int32_t operateResult = 0;
    // Kept apart from writtenLength so that operate can claim a length that differs from what it
    // wrote.
    int32_t reportedLength = 0; // what operate stores at outLength
    size_t writtenLength = 0;   // what operate writes into out
    std::string name;           // the name operate was given
    int32_t outSize = 0;
    bool reservedWasNull = false;
} g_session;

// The prefix holds zero bytes on purpose: the sender name must not end at them.
void Prepare(unsigned char* buffer, uint32_t length) {
    g_session.prepareLengths.push_back(length);
    for (uint32_t i = 0; i < length; ++i) {
        // Zeros fall at 0, 5, 10 and so on, with runs of four 'P' between them. The trace test
        // searches for exactly such a run, so a shorter one would leave its search with nothing to
        // find.
        buffer[i] = i % 5 == 0 ? 0 : static_cast<unsigned char>('P');
    }
}

int32_t Operate(void* reserved, const char* name, size_t nameLength, unsigned char* out,
                int32_t outSize, int32_t* outLength) {
    g_session.reservedWasNull = reserved == nullptr;
    // Copied by its explicit length, so a wrong length or an embedded zero byte shows up when the
    // name is compared.
    g_session.name.assign(name, nameLength);
    g_session.outSize = outSize;
    // Not limited by outSize: a test must keep writtenLength within the 111 bytes that operate is
    // offered.
    std::fill_n(out, g_session.writtenLength, static_cast<unsigned char>('S'));
    *outLength = g_session.reportedLength;
    return g_session.operateResult;
}

uint32_t BigEndianAt(const unsigned char* p) {
    // Each byte is widened before its shift, because a plain unsigned char becomes a signed int
    // and 0x80 or more shifted by 24 would not fit. The bytes 0, 0, 0, 0x6f give 111.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

class RegistrationSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The global outlives each test, so results left by the previous one are wiped here.
        g_session = Session{};
        // The process ID keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = std::filesystem::temp_directory_path() /
               ("velk-session-" + std::to_string(velk_test::ProcessId()));
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        velk_test::SetEnv("VELK_RUNTIME_DIR", dir_.string().c_str());
    }
    void TearDown() override {
        // The library shuts down while its runtime folder and the variable still exist. The log_
        // member is destroyed only after TearDown, so lines written here are still captured.
        VELK_CLI_UnInit();
        velk_test::UnsetEnv("VELK_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    CVELK_ClientManagerTestAccess Start(PrepareFn prepare, OperateFn operate) {
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(prepare, operate, nullptr, 0));
        return CVELK_ClientManagerTestAccess(*g_pClientManager.load());
    }
    bool Traced(const std::string& text, uint32_t level) const {
        for (const auto& line : log_.Lines()) {
            // Both the whole text and the level must match; a line with the right text at another
            // level does not count.
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }
    bool TracedStartingWith(const std::string& prefix) const {
        for (const auto& line : log_.Lines()) {
            // With start position 0, rfind can match only at the beginning of the line.
            if (line.text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path dir_;
    velk_test::LogCapture log_{"1"};
};

TEST_F(RegistrationSession, TokenIsPrefixBlockAndTrailer) {
    CVELK_ClientManagerTestAccess access = Start(&Prepare, &Operate);
    const std::string rpcName = g_pClientManager.load()->RPCName();
    // Covers an empty block, a single byte, a middle size and the full 111 bytes. For n = 64 the
    // token is p + 79 bytes long.
    for (int32_t n : {0, 1, 64, 111}) {
        g_session.prepareLengths.clear();
        g_session.reportedLength = n;
        g_session.writtenLength = static_cast<size_t>(n);
        std::vector<unsigned char> token(kBuffer, 0);
        int32_t length = 0;
        ASSERT_EQ(VELK_RESULT_OK, access.ResetRegSession(token.data(), kUsable, &length));

        ASSERT_EQ(1u, g_session.prepareLengths.size());
        const int32_t p = static_cast<int32_t>(g_session.prepareLengths[0]);
        // Longer than the 36 bytes the sender name takes, short enough for block and trailer.
        EXPECT_GT(p, 36);
        // Tested with a full block whatever n is, which limits the prefix to 999 - 111 - 15 = 873
        // bytes.
        EXPECT_LE(p + 111 + 15, kUsable);
        EXPECT_EQ(p + n + 15, length);
        EXPECT_TRUE(g_session.reservedWasNull);
        EXPECT_EQ(rpcName, g_session.name);
        EXPECT_EQ(111, g_session.outSize);
        EXPECT_TRUE(std::all_of(token.begin() + p, token.begin() + p + n,
                                [](unsigned char b) { return b == 'S'; }));
        // The 15 bytes are three groups of one zero byte and a four-byte big-endian number: block
        // length, process ID, thread ID.
        const unsigned char* trailer = token.data() + p + n;
        EXPECT_EQ(0, trailer[0]);
        EXPECT_EQ(static_cast<uint32_t>(n), BigEndianAt(trailer + 1));
        EXPECT_EQ(0, trailer[5]);
        EXPECT_EQ(velk_test::ProcessId(), BigEndianAt(trailer + 6));
        EXPECT_EQ(0, trailer[10]);
        EXPECT_EQ(velk_test::ThreadId(), BigEndianAt(trailer + 11));
        EXPECT_TRUE(std::all_of(token.begin() + length, token.end(),
                                [](unsigned char b) { return b == 0; }));
    }
}

// A block longer than the operate function's buffer is refused: nothing is read behind the
// 111 bytes and nothing written behind the prefix, whatever length is reported.
TEST_F(RegistrationSession, OverlongOrNegativeBlockGivesNoToken) {
    CVELK_ClientManagerTestAccess access = Start(&Prepare, &Operate);
    // 112 is one too many, and 0x7FFFFFFF would overflow int32_t if the prefix length were added
    // before the range check.
    for (int32_t n : {112, 873, 1000, 0x7FFFFFFF, -1}) {
        g_session.prepareLengths.clear();
        g_session.reportedLength = n;
        // The write itself stays within bounds, so the reported length alone causes the refusal.
        g_session.writtenLength = 111;
        std::vector<unsigned char> token(kBuffer, 0);
        // A value no token length can have, which shows that a refused call leaves the output
        // alone.
        int32_t length = -7;
        EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT,
                  access.ResetRegSession(token.data(), kUsable, &length))
            << n;
        EXPECT_EQ(-7, length);
        ASSERT_EQ(1u, g_session.prepareLengths.size());
        const size_t p = g_session.prepareLengths[0];
        EXPECT_TRUE(std::all_of(token.begin() + static_cast<std::ptrdiff_t>(p), token.end(),
                                [](unsigned char b) { return b == 0; }));
    }
    EXPECT_TRUE(
        Traced("m_fpOperateAHOfSession reported a block length outside 0 to 0x6f: 0x70", 5));
    EXPECT_TRUE(
        Traced("m_fpOperateAHOfSession reported a block length outside 0 to 0x6f: 0xffffffff", 5));
}

TEST_F(RegistrationSession, BufferWithoutRoomForATokenIsRefused) {
    CVELK_ClientManagerTestAccess access = Start(&Prepare, &Operate);
    std::vector<unsigned char> token(kBuffer, 0);
    int32_t length = 0;
    // The last value, 165, is one byte short of the smallest size accepted below.
    for (int32_t usable : {0, -5, 40 + 111 + 14}) {
        EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT,
                  access.ResetRegSession(token.data(), usable, &length));
    }
    // The size check comes before the host is called, so a refused buffer never reaches Prepare.
    EXPECT_TRUE(g_session.prepareLengths.empty());
    // The smallest buffer that holds the shortest prefix, a full block and the trailer.
    EXPECT_EQ(VELK_RESULT_OK, access.ResetRegSession(token.data(), 40 + 111 + 15, &length));
}

TEST_F(RegistrationSession, WithoutHostFunctionsThereIsNoSession) {
    CVELK_ClientManagerTestAccess access = Start(&Prepare, nullptr);
    std::vector<unsigned char> token(kBuffer, 0);
    int32_t length = 0;
    EXPECT_EQ(VELK_RESULT_FUNCTION_MISSING, access.ResetRegSession(token.data(), kUsable, &length));
    EXPECT_TRUE(Traced("NULL? fpPrepare :1fpOperat0", 3));
    // 0x3e7 is kUsable, 999.
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::ResetRegSession, 1 <= pucPwd & "
                       "iPwdLen => 0x3e7piPwdLen1",
                       2));
}

TEST_F(RegistrationSession, FailingOperateSendsNothing) {
    Start(&Prepare, &Operate);
    // Negative as int32_t; the caller must get the same 32 bits back as an unsigned result.
    g_session.operateResult = static_cast<int32_t>(0xE0AB0042);
    ProductInfo info{};
    // Filled beforehand so that the Untouched check can notice a write to the output.
    RegistrationInfo out = client_test::Filled<RegistrationInfo>();
    EXPECT_EQ(0xE0AB0042u, VELK_CLI_RegisterProductInfo(&info, &out));
    EXPECT_TRUE(Traced("m_fpOperateAHOfSession fail", 5));
    EXPECT_FALSE(TracedStartingWith("==> SendRequestWithData"));
    // The failure returns early, before the exit line is traced.
    EXPECT_FALSE(TracedStartingWith("<== velk_client::CVELK_ClientManager::RegisterProductInfo"));
    EXPECT_TRUE(client_test::Untouched(out));
}

// The token is a credential: no trace line at any level shows its bytes.
TEST_F(RegistrationSession, TokenNeverReachesTheTrace) {
    Start(&Prepare, &Operate);
    g_session.reportedLength = 111;
    g_session.writtenLength = 111;
    ProductInfo info{};
    RegistrationInfo out{};
    VELK_CLI_RegisterProductInfo(&info, &out); // no master: the delivery fails
    // Proves that the request got as far as the send step; without it the searches below could
    // pass on an almost empty log.
    ASSERT_TRUE(TracedStartingWith("<== SendRequestWithData"));
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("SSSS")) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find("PPPP")) << line.text;
        EXPECT_EQ(std::string::npos, line.formatted.find("SSSS")) << line.formatted;
    }
}

} // namespace

// The host's table of result codes: every code has its name and a meaning, and no code that
// the library's sources hold is missing from the table.
#include <VELK_ClientLibrary.h>
#include <VELK_ClientResult.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Named {
    uint32_t code;
    const char* name;
};

constexpr Named kCodes[] = {
    {VELK_RESULT_OK, "VELK_RESULT_OK"},
    {VELK_RESULT_ALREADY_INITIALIZED, "VELK_RESULT_ALREADY_INITIALIZED"},
    {VELK_RESULT_STILL_REFERENCED, "VELK_RESULT_STILL_REFERENCED"},
    {VELK_RESULT_ALREADY_REGISTERED, "VELK_RESULT_ALREADY_REGISTERED"},
    {VELK_RESULT_UPDATE_ENDED, "VELK_RESULT_UPDATE_ENDED"},
    {VELK_RESULT_UPDATE_CANCELLED, "VELK_RESULT_UPDATE_CANCELLED"},
    {VELK_RESULT_NOT_INITIALIZED, "VELK_RESULT_NOT_INITIALIZED"},
    {VELK_RESULT_TRACKING_UNKNOWN, "VELK_RESULT_TRACKING_UNKNOWN"},
    {VELK_RESULT_UPDATE_NO_RESULT, "VELK_RESULT_UPDATE_NO_RESULT"},
    {VELK_RESULT_TRACKING_IN_USE, "VELK_RESULT_TRACKING_IN_USE"},
    {VELK_RESULT_TEXT_NO_MEMORY, "VELK_RESULT_TEXT_NO_MEMORY"},
    {VELK_RESULT_UPDATE_RUNNING, "VELK_RESULT_UPDATE_RUNNING"},
    {VELK_RESULT_MASTER_FACILITY, "VELK_RESULT_MASTER_FACILITY"},
    {VELK_RESULT_MASTER_FACILITY | 0x1234u, "VELK_RESULT_MASTER_FACILITY"},
    {VELK_RESULT_MASTER_FACILITY | 0xFFFFu, "VELK_RESULT_MASTER_FACILITY"},
    {VELK_RESULT_GENERAL_FAILURE, "VELK_RESULT_GENERAL_FAILURE"},
    {VELK_RESULT_SERVER_FAILED, "VELK_RESULT_SERVER_FAILED"},
    {VELK_RESULT_UUID_FAILED, "VELK_RESULT_UUID_FAILED"},
    {VELK_RESULT_EVENT_FAILED, "VELK_RESULT_EVENT_FAILED"},
    {VELK_RESULT_INVALID_ARGUMENT, "VELK_RESULT_INVALID_ARGUMENT"},
    {VELK_RESULT_MASTER_UNREACHABLE, "VELK_RESULT_MASTER_UNREACHABLE"},
    {VELK_RESULT_FUNCTION_MISSING, "VELK_RESULT_FUNCTION_MISSING"},
    {VELK_RESULT_NOT_FOUND, "VELK_RESULT_NOT_FOUND"},
    {VELK_RESULT_CLIENT_ENDING, "VELK_RESULT_CLIENT_ENDING"},
    {VELK_RESULT_TRACKING_BUSY, "VELK_RESULT_TRACKING_BUSY"},
};

TEST(ClientResult, EveryCodeHasItsNameAndAMeaning) {
    std::set<std::string> meanings;
    for (const Named& c : kCodes) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(VELK_ResultName(c.code), nullptr);
        EXPECT_STREQ(VELK_ResultName(c.code), c.name);
        const std::string meaning = VELK_ResultMeaning(c.code);
        EXPECT_NE(meaning, VELK_ResultMeaning(0));
        EXPECT_GE(meaning.size(), 10u);
        EXPECT_EQ(meaning.find('\n'), std::string::npos) << "one line";
        meanings.insert(meaning);
    }
    // 25 rows, three of them the master's facility: each code says something of its own.
    EXPECT_EQ(meanings.size(), std::size(kCodes) - 2);
}

// The message-buffer library's codes reach the host through the data-handle functions and the
// calls that take a host's handle: they are named as the host's header of them names them.
TEST(ClientResult, MessageBufferCodesPassedOnHaveTheirNames) {
    constexpr Named kPassedOn[] = {
        {static_cast<uint32_t>(VELK_MSG_E_HANDLE), "VELK_MSG_E_HANDLE"},
        {static_cast<uint32_t>(VELK_MSG_E_NOT_FOUND), "VELK_MSG_E_NOT_FOUND"},
        {static_cast<uint32_t>(VELK_MSG_E_TYPE), "VELK_MSG_E_TYPE"},
        {static_cast<uint32_t>(VELK_MSG_E_MALFORMED), "VELK_MSG_E_MALFORMED"},
        {static_cast<uint32_t>(VELK_MSG_E_LIMIT), "VELK_MSG_E_LIMIT"},
        {static_cast<uint32_t>(VELK_MSG_E_BUFFER), "VELK_MSG_E_BUFFER"},
    };
    std::set<std::string> meanings;
    for (const Named& c : kPassedOn) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(VELK_ResultName(c.code), nullptr);
        EXPECT_STREQ(VELK_ResultName(c.code), c.name);
        meanings.insert(VELK_ResultMeaning(c.code));
    }
    EXPECT_EQ(meanings.size(), std::size(kPassedOn));
    // The two that share a value with the library's own codes keep those names.
    EXPECT_STREQ(VELK_ResultName(static_cast<uint32_t>(VELK_MSG_E_NOMEM)),
                 "VELK_RESULT_TEXT_NO_MEMORY");
    EXPECT_STREQ(VELK_ResultName(static_cast<uint32_t>(VELK_MSG_E_ARG)),
                 "VELK_RESULT_INVALID_ARGUMENT");
    VELK_DataHandle zero{};
    EXPECT_STREQ(VELK_ResultName(VELK_CLI_DestroyDataHandle(&zero)), "VELK_MSG_E_HANDLE");
}

TEST(ClientResult, ValuesTheLibraryNeverReturnsHaveNoName) {
    for (const uint32_t value :
         {0u, 1u, 0xFFFFFFFFu, 0x20FF0001u, 0xE0FF0002u, 0xE0220000u, 0xE0240000u, 0x60230001u}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(VELK_ResultName(value), nullptr);
        EXPECT_STREQ(VELK_ResultMeaning(value), "not a result code of this library");
    }
}

#if defined(VELK_SOURCE_DIR)
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every constant the header defines has its own name in the table, so that a code added to the
// header without a table entry fails here.
TEST(ClientResult, EveryConstantOfTheHeaderIsInTheTable) {
    const std::string header =
        ReadFile(std::filesystem::path(VELK_SOURCE_DIR) / "include" / "VELK_ClientResult.h");
    ASSERT_FALSE(header.empty());
    const std::regex define(R"(#define (VELK_RESULT_\w+) (0x[0-9A-Fa-f]{8})u)");
    size_t count = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const uint32_t code = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
        SCOPED_TRACE(name);
        ASSERT_NE(VELK_ResultName(code), nullptr);
        EXPECT_EQ(VELK_ResultName(code), name);
        ++count;
    }
    EXPECT_EQ(count, std::size(kCodes) - 2) << "the test's own table misses a code";
}

// A code written as a number in the library's sources (rather than through the header's
// constants) has a name too: every 8-digit value with the result codes' bit 29 set.
TEST(ClientResult, EveryCodeWrittenInTheSourcesHasAName) {
    const std::regex literal(R"(0x([0-9A-Fa-f]{8})\b)");
    size_t files = 0;
    for (const char* folder : {"src/client_library", "src/client_manager", "src/messaging"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::filesystem::path(VELK_SOURCE_DIR) / folder)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            ++files;
            const std::string text = ReadFile(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                const uint32_t value = static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16));
                if ((value & 0x20000000u) == 0) {
                    continue; // not a result code's layout (masks, sizes)
                }
                EXPECT_NE(VELK_ResultName(value), nullptr)
                    << entry.path().string() << ": " << (*it)[0];
            }
        }
    }
    EXPECT_GT(files, 10u);
}
#endif

} // namespace

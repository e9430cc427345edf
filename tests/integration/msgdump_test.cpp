// velk_msgdump as a user runs it: a process of its own reading a file, standard input or hex
// text, and refusing what is no record with a message and a non-zero exit, never a crash.
#include <TestProcess.h>
#include <TestSystem.h>

#include <VELK_Msg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A command body as the client library sends one, with a text of `textLength` characters.
Bytes Record(size_t textLength = 13) {
    // Builds the body, serializes it into a buffer the caller owns and destroys the handle before
    // returning, so the bytes outlive the library's object.
    VELK_DataHandle body{};
    VELK_Msg_CreateDataHandle(0x10005, &body);
    // The default text is exactly 13 characters long and is what kDumpLine expects; every other
    // length gives that many 't's, which a test can search for as one run.
    const std::string text = textLength == 13 ? "a tracking ID" : std::string(textLength, 't');
    VELK_Msg_PutString(body, 0x207D3, text.data(), static_cast<uint32_t>(text.size()));
    VELK_Msg_PutUInt32(body, 0x20641, 7);
    uint32_t length = 0;
    // The first call passes no buffer and only learns the length; the second fills a vector of
    // that size.
    VELK_Msg_Serialize(body, nullptr, 0, &length);
    Bytes bytes(length);
    VELK_Msg_Serialize(body, bytes.data(), length, &length);
    VELK_Msg_DestroyDataHandle(&body);
    return bytes;
}

// The separator follows every byte, the last one too, so Hex(bytes, " ") ends in a space. The high
// four bits come first: 0x4d gives "4d".
std::string Hex(const Bytes& bytes, const char* separator = "") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
        out += separator;
    }
    return out;
}

// The record's line, after "record <n>: ".
constexpr char kDumpLine[] =
    "record 0x10005 { 0x207d3 string \"a tracking ID\" 0x20641 uint32 7 (0x7) }";

// The line of the n-th record. (Appended piece by piece: GCC 12 at -O3 warns wrongly of
// overlapping copies in "text" + std::string.)
std::string Line(int n) {
    std::string line = "record ";
    line += std::to_string(n);
    line += ": ";
    line += kDumpLine;
    return line;
}

// Gives each test an empty directory for its inputs and the viewer's output. The process ID in its
// name keeps test processes that run side by side apart.
class MsgDump : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("velk-msgdump-" + std::to_string(velk_test::ProcessId()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        // The error code keeps a failed cleanup from throwing; in SetUp a failure does throw,
        // since leftovers could falsify a test.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = m_dir / name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the viewer opens it. Binary mode keeps Windows from turning a 0x0A inside a record into
        // CR LF.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path Write(const std::string& name, const std::string& text) {
        return Write(name, Bytes(text.begin(), text.end()));
    }

    // Runs the viewer; its exit code (nullopt when it hung) and its output, both streams.
    struct Run {
        std::optional<int> exit;
        std::string output;
    };
    Run Dump(const std::vector<std::string>& args, const std::filesystem::path& input = {}) {
        const std::filesystem::path output = m_dir / "output.txt";
        velk_test::ChildProcess child;
        // EXPECT rather than ASSERT, because a fatal assertion can only return from a function
        // that returns void.
        EXPECT_TRUE(child.Start(VELK_MSGDUMP, args, output, input));
        Run run;
        // A viewer that hangs costs 30 seconds at most; the empty result then equals no expected
        // exit code and fails the test.
        run.exit = child.WaitExit(std::chrono::seconds(30));
        child.Kill();
        std::ifstream in(output, std::ios::binary);
        std::ostringstream text;
        // An empty output file sets the fail bit on `text`, yet str() still returns the empty
        // string, as wanted.
        text << in.rdbuf();
        run.output = text.str();
        // Windows ends lines with CR LF.
        std::erase(run.output, '\r');
        return run;
    }

    // Also holds output.txt, which Dump uses for every run, so no input may take that name.
    std::filesystem::path m_dir;
};

TEST_F(MsgDump, ShowsARecordFromAFileAsTheSimulatorsLogDoes) {
    const Run run = Dump({Write("record.bin", Record()).string()});
    EXPECT_EQ(run.exit, std::optional<int>(0));
    EXPECT_EQ(run.output, Line(1) + "\n");
}

TEST_F(MsgDump, ReadsStandardInput) {
    const std::filesystem::path record = Write("record.bin", Record());
    // No argument and "-" must both read standard input.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        const Run run = Dump(args, record);
        EXPECT_EQ(run.exit, std::optional<int>(0));
        EXPECT_EQ(run.output, Line(1) + "\n");
    }
}

TEST_F(MsgDump, ReadsHexTextOneRecordALine) {
    const std::string text =
        "# two records\n" + Hex(Record(), " ") + "\n\n  " + Hex(Record()) + "  \r\n";
    const Run run = Dump({Write("records.hex", text).string()});
    EXPECT_EQ(run.exit, std::optional<int>(0));
    EXPECT_EQ(run.output, Line(1) + "\n" + Line(2) + "\n");
}

TEST_F(MsgDump, WritesJsonWithTheWholeDump) {
    const Run run = Dump({"--json", Write("record.bin", Record()).string()});
    EXPECT_EQ(run.exit, std::optional<int>(0));
    // 65541 is 0x10005 in decimal. The body is the dump over several lines, with its line breaks
    // and quotes escaped for JSON.
    EXPECT_EQ(run.output,
              "{\"record\":1,\"name_id\":65541,\"bytes\":" + std::to_string(Record().size()) +
                  ",\"body\":\"record 0x10005 {\\n  0x207d3 string \\\"a tracking "
                  "ID\\\"\\n  0x20641 uint32 7 (0x7)\\n}\\n\"}\n");
}

TEST_F(MsgDump, CutsALongBodyLikeTheLogUnlessFull) {
    const std::filesystem::path record = Write("long.bin", Record(1000));
    const Run cut = Dump({record.string()});
    EXPECT_EQ(cut.exit, std::optional<int>(0));
    EXPECT_EQ(cut.output.find(std::string(1000, 't')), std::string::npos);
    // The missing run of 1000 would also pass with no output at all; the dots show that the text
    // was really cut.
    EXPECT_NE(cut.output.find("...\n"), std::string::npos) << cut.output;
    const Run full = Dump({"--full", record.string()});
    EXPECT_EQ(full.exit, std::optional<int>(0));
    std::string whole(1, '"');
    whole.append(1000, 't');
    whole += "\" 0x20641 uint32 7 (0x7) }\n";
    EXPECT_NE(full.output.find(whole), std::string::npos) << full.output;
}

// Input that is no record: a message naming it, exit status 1 (2 for what cannot be read at
// all), no crash and no output of a record that is not there.
struct Malformed {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes input;
    const char* message;
    int exit;
    friend void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }
};

// Takes its bytes by value, so kRecord stays whole for the other cases.
Bytes WithTail(Bytes bytes, std::initializer_list<unsigned char> tail) {
    bytes.insert(bytes.end(), tail);
    return bytes;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// MsgDump already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MsgDumpRefuses : public MsgDump, public testing::WithParamInterface<Malformed> {};

TEST_P(MsgDumpRefuses, WithAMessageAndAnExitStatus) {
    const Malformed& c = GetParam();
    // Binary and hex cases share one file name without an extension, so only the content tells the
    // viewer which form it has.
    const Run run = Dump({Write("input", c.input).string()});
    EXPECT_EQ(run.exit, std::optional<int>(c.exit)) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("record 1: record"), std::string::npos) << run.output;
}

// Initialized before main, so the message library is already called during static initialization.
const Bytes kRecord = Record();

// With version 9 the input is not taken for a binary record but read as hex text, where 'V' is no
// digit. Columns count from 1 and include spaces: in "564d42 01zz" the first 'z' is the tenth
// character.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MsgDumpRefuses,
    testing::Values(
        Malformed{"Empty", {}, "holds no record", 1},
        Malformed{"OnlyComments", Text("# nothing\n\n"), "holds no record", 1},
        Malformed{"CutShort", Bytes(kRecord.begin(), kRecord.end() - 3), "do not form a record", 1},
        Malformed{"BytesLeftOver", WithTail(kRecord, {0}), "do not form a record", 1},
        // The magic, a name ID and an item count that the bytes cannot hold.
        Malformed{"CountThatLies",
                  {'V', 'M', 'B', 1, 5, 0, 1, 0, 0xff, 0xff, 0xff, 0xff},
                  "do not form a record",
                  1},
        Malformed{"WrongVersion", WithTail({'V', 'M', 'B', 9}, {0, 0, 0, 0, 0, 0, 0, 0}),
                  "not a hex digit", 1},
        Malformed{"OddHexDigits", Text(Hex(kRecord) + "0\n"), "odd number of hex digits", 1},
        Malformed{"NotHex", Text("564d42 01zz\n"), "line 1): column 10 is not a hex digit", 1},
        Malformed{"HexThatIsNoRecord", Text("564d4201\n"), "(line 1): the bytes do not", 1}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST_F(MsgDump, ShowsTheRecordsAfterOneThatIsNone) {
    const Run run = Dump({Write("mixed.hex", "00\n" + Hex(Record()) + "\n").string()});
    // One bad record makes the exit status 1, even though a good one follows and is shown.
    EXPECT_EQ(run.exit, std::optional<int>(1));
    EXPECT_NE(run.output.find("record 1 (line 1): the bytes do not form a record"),
              std::string::npos)
        << run.output;
    // The refused record keeps its number, so the good one is record 2.
    EXPECT_NE(run.output.find(Line(2) + "\n"), std::string::npos) << run.output;
}

TEST_F(MsgDump, RefusesWrongOptionsAndAMissingFile) {
    EXPECT_EQ(Dump({"--frobnicate"}).exit, std::optional<int>(2));
    // Each option is valid alone; together they are refused.
    EXPECT_EQ(Dump({"--full", "--json"}).exit, std::optional<int>(2));
    const Run missing = Dump({(m_dir / "missing.bin").string()});
    EXPECT_EQ(missing.exit, std::optional<int>(2));
    // Only the file name is looked for, so the test does not depend on how the message writes the
    // directory.
    EXPECT_NE(missing.output.find("missing.bin"), std::string::npos) << missing.output;
}

} // namespace

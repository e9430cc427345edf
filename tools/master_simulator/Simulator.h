// Simulator.h - the core of the master simulator: what a request family sees of a request, the
// answer it gives, the script lines it may own, and the core services it may use.
//
// The core serves the endpoint, decodes each request's header, asks the request families in
// turn for an answer, records what it received and answered, and sends the answer. A family is
// one source file: it answers the request IDs that are its own, keeps its own state (guarded by
// its own lock: requests arrive on several server threads at once) and may own script
// keywords. The families are listed, in the order they are asked, in Families.cpp.
//
// Adding a family: a source Family_<Name>.cpp with a class derived from Family and its maker
// `std::unique_ptr<Family> Make<Name>(Core&)`, the maker's declaration and one push_back line
// in Families.cpp (after the scripted answers, which override every family), and the source in
// CMakeLists.txt. Serve builds the reply record into answer.record (an anonymous record; the
// core puts the status in front) and may leave a note for the log; ScriptedAnswer gives a family's
// own script lines the same answer forms as "on <ID> <answer>".
#pragma once

#include "LogText.h"

#include <VELK_Msg.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk_sim {

// Name IDs of the request header and of the master's reply items.
inline constexpr uint32_t kRecordRequest = 0x1000B;  // the request record
inline constexpr uint32_t kItemSenderName = 0x20643; // narrow text: the sender's name
inline constexpr uint32_t kItemBodyId = 0x20709;     // uint32: the body's name ID
inline constexpr uint32_t kItemResultCode = 0x20708; // int32: the master's result code
inline constexpr uint32_t kItemReportId = 0x20709;   // int32: the name ID of a reply's report
inline constexpr uint32_t kItemTrackingId = 0x207D3; // narrow text: a command's tracking ID
// Binary: a registration's session token, the registration's password. The sender name of a
// request that carries one is made of the token's first bytes. The core withholds both from the
// log and the record unless told otherwise; families see the request as it came.
inline constexpr uint32_t kItemSessionToken = 0x20A99;
// The reply status by which the master refuses a request; a second int carries its code.
inline constexpr int32_t kStatusRefused = 2;
// The master's result of a request it carried out.
inline constexpr uint32_t kResultOk = 0x20FF0000;

// Owns one data handle of the message-buffer library; moves, never copies. The simulator
// reads requests through the library's own calls rather than through the client's codecs, so
// that a fault of those codecs cannot hide itself by decoding what it encoded.
class OwnedRecord {
public:
    // An empty record of that name ID.
    explicit OwnedRecord(uint32_t nameId = 0);
    // No record yet, for a target that a library call fills: making an empty record only for
    // it to be replaced costs a request two handles.
    static OwnedRecord None() noexcept { return OwnedRecord(VELK_DataHandle{}); }
    OwnedRecord(OwnedRecord&& other) noexcept;
    OwnedRecord& operator=(OwnedRecord&& other) noexcept;
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
    ~OwnedRecord();

    VELK_DataHandle Handle() const { return m_handle; }
    // For the library's calls that fill a handle: the record held before is replaced.
    VELK_DataHandle* Target() { return &m_handle; }

private:
    explicit OwnedRecord(VELK_DataHandle handle) noexcept : m_handle(handle) {}

    VELK_DataHandle m_handle{};
};

// The text of the narrow text item at (nameId, index); nullopt when there is none.
std::optional<std::string> TextItem(VELK_DataHandle record, uint32_t nameId, uint32_t index = 0);

// One request as the simulator received it.
struct Request {
    uint64_t sequence = 0; // 1 for the first request the simulator received
    int32_t requestId = 0; // the message ID in front of the request record
    // False when no request record could be read; `error` then says why and the header fields
    // stay empty.
    bool decoded = false;
    std::string error;
    // Whether the log or the record takes the answer's note: a family need not write one
    // that nothing reads.
    bool describes = false;
    OwnedRecord record = OwnedRecord::None(); // the request record
    std::string sender;                       // its sender name (empty when absent)
    uint32_t bodyId = 0;                      // its body record ID (0 when absent)
    // The body: the nested record under bodyId; hasBody is false when there is none.
    bool hasBody = false;
    OwnedRecord body = OwnedRecord::None();
};

// What the simulator does with a request.
struct Answer {
    enum class Kind {
        Reply,     // status, then the reply record
        Refuse,    // status 2, then the refusal code
        Silent,    // nothing: the reply buffer stays empty
        Malformed, // a status, then bytes that are no record
        Crash,     // the simulator ends at once, without a reply
    };
    Kind kind = Kind::Reply;
    int32_t status = 0;      // Reply, Malformed: the status in front
    OwnedRecord record;      // Reply: the reply record, anonymous unless a family names it
    int32_t refusalCode = 0; // Refuse
    uint32_t delayMs = 0;    // waited before answering
    std::string family;      // who answered; set by the core
    std::string note;        // what the family made of the request, for the log (optional)
};

// A script line, split into words; `where` is "file:line" for messages.
struct ScriptLine {
    std::string where;
    std::vector<std::string> words;
};

// A script line the simulator cannot accept; what() is the message without its place.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A 32-bit number in decimal (a sign allowed) or hexadecimal with "0x"; ScriptError naming
// `what` when the word is not one. Negative numbers and those above INT32_MAX both fit: the
// value is the 32 bits.
uint32_t ParseNumber(const std::string& word, const char* what);

// The answer a script line gives (the words from `first` on):
//   [delay <ms>] reply [status <n>] [result <code>] | refuse <code> | silent | malformed | crash
// A reply without "result" holds no result item.
struct ScriptedAnswer {
    Answer::Kind kind = Answer::Kind::Reply;
    int32_t status = 0;
    std::optional<int32_t> result;
    int32_t refusalCode = 0;
    uint32_t delayMs = 0;

    static ScriptedAnswer Parse(const ScriptLine& line, size_t first);
    // Fills answer as the script line said; its record is still the empty one it was made
    // with (a family that does not answer leaves the record alone).
    void Build(Answer& answer) const;
};

// The grammar of ScriptedAnswer, for --help.
extern const char* const kAnswerHelp;

// The words of one line of script; a word starting with '#' ends the line.
std::vector<std::string> SplitWords(const std::string& text);

// What the core offers the families.
class Core {
public:
    virtual ~Core() = default;
    // Waits up to ms milliseconds, less when the simulator is stopping; true when it is.
    virtual bool WaitUnlessStopping(uint32_t ms) = 0;
    // Writes what a family did besides answering a request: `logLine` to the readable log,
    // `json` (one flat object) to the record.
    virtual void RecordLine(const std::string& logLine, const std::string& json) = 0;
    // Whether RecordLine writes anything: a quiet simulator without a record need not build
    // the lines. Fixed before the server starts.
    virtual bool Describes() const = 0;
    // The folder that configuration files are imported from and exported to; nothing outside
    // it is read or written for a request. Fixed before the server starts.
    virtual const std::string& ConfigDir() const = 0;
};

// One family of requests.
class Family {
public:
    virtual ~Family() = default;
    // Its name in the log and the record.
    virtual const char* Name() const = 0;
    // The script keywords it owns, for --help: lines of "  keyword ...  meaning".
    virtual const char* ScriptHelp() const { return ""; }
    // Applies a script line whose first word is one of its keywords and returns true; false for
    // any other keyword. Throws ScriptError for a line of its own that it cannot accept. Runs
    // before the server starts.
    virtual bool ParseLine(const ScriptLine& /*line*/) { return false; }
    // Answers a request of its own into answer and returns true; false leaves the request to
    // the next family, and answer.record as it was (a note may stay). Runs on server threads,
    // several at once.
    virtual bool Serve(const Request& request, Answer& answer) = 0;
};

// The families in the order they are asked (Families.cpp).
std::vector<std::unique_ptr<Family>> MakeFamilies(Core& core);

} // namespace velk_sim

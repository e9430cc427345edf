#include "Core.h"

#include "LogText.h"
#include "Platform.h"
#include "messaging/VELK_MasterStatusWriter.h"

#include <MsgDump.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velk_sim {
namespace {

// The request IDs the endpoint lists for its handler; every other ID reaches the handler too,
// as the only one registered.
constexpr uint32_t kKnownRequestIds[] = {0x2002, 0x2003, 0x204E, 0x200D, 0x200E, 0x2011, 0x2012,
                                         0x2013, 0x2014, 0x2015, 0x2016, 0x204F, 0x2050};
// The longest script line: a script is written by hand, and a longer line is a wrong file.
constexpr size_t kMaxScriptLine = 4096;
// How much of a body's dump the record keeps: a peer may send frames of megabytes, and the
// record is read line by line.
constexpr size_t kRecordBodyChars = 1024 * 1024;

class Handler final : public CIPCServerRequestCallback {
public:
    explicit Handler(Simulator& simulator) : m_simulator(simulator) {}
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        constexpr size_t n = std::size(kKnownRequestIds);
        *ids = new uint32_t[n];
        std::copy(std::begin(kKnownRequestIds), std::end(kKnownRequestIds), *ids);
        *count = static_cast<uint32_t>(n);
        return true;
    }
    void operator()(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        m_simulator.Handle(id, request, reply);
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }

private:
    Simulator& m_simulator;
};

// What the log and the record show instead of a session token's bytes.
constexpr char kTokenMarker[] = "<session token>";

// The dump with the value of every session token item withheld, at any depth: the line keeps
// the item's indentation, name ID, type and (binary) length, and its bytes become
// kTokenMarker; a record of that name ID loses its lines. True in `found` when there was one.
// Line by line is enough: the dump escapes line breaks in texts, so a line whose first word is
// the token's name ID is that item's own.
std::string WithholdTokens(const std::string& dump, bool& found) {
    const std::string name = Hex(kItemSessionToken) + " ";
    std::string out;
    out.reserve(dump.size());
    // While a token record's lines are dropped: its indentation; npos otherwise.
    size_t recordIndent = std::string_view::npos;
    for (size_t start = 0; start < dump.size();) {
        const size_t newline = dump.find('\n', start);
        const size_t end = newline == std::string::npos ? dump.size() : newline + 1;
        const std::string_view line(dump.data() + start, end - start);
        start = end;
        const size_t indent = line.find_first_not_of(' ');
        if (recordIndent != std::string_view::npos) {
            if (indent == recordIndent && line.substr(indent, 1) == "}") {
                recordIndent = std::string_view::npos;
            }
            continue;
        }
        if (indent == std::string_view::npos || line.substr(indent, name.size()) != name) {
            out += line;
            continue;
        }
        found = true;
        const size_t typeStart = indent + name.size();
        const std::string_view type =
            line.substr(typeStart, line.find_first_of(" \n", typeStart) - typeStart);
        size_t keep = typeStart + type.size(); // indentation, name ID and type
        if (type == "binary") {
            // and "[N]": how long the token was stays visible.
            const size_t close = line.find(']', keep);
            keep = close == std::string_view::npos ? keep : close + 1;
        } else if (type == "record") {
            recordIndent = indent;
        }
        out += line.substr(0, keep);
        out += std::string(" ") + kTokenMarker + "\n";
    }
    return out;
}

const char* KindName(Answer::Kind kind) {
    switch (kind) {
    case Answer::Kind::Reply:
        return "reply";
    case Answer::Kind::Refuse:
        return "refuse";
    case Answer::Kind::Silent:
        return "silent";
    case Answer::Kind::Malformed:
        return "malformed";
    case Answer::Kind::Crash:
        return "crash";
    }
    return "?";
}

std::optional<int32_t> ResultItem(const Answer& answer) {
    int32_t result = 0;
    if (answer.kind != Answer::Kind::Reply ||
        VELK_Msg_GetInt32At(answer.record.Handle(), kItemResultCode, 0, &result) < 0) {
        return std::nullopt;
    }
    return result;
}

} // namespace

Simulator::Simulator() : m_stopping(velk::os::ManualResetEvent::Create()) {
    m_default.result = static_cast<int32_t>(kResultOk);
    m_families = MakeFamilies(*this);
}

// The families go first: their delivery threads, which a stop leaves to finish what they have
// begun, wait on the stop event and write to the log and the record until they are joined.
Simulator::~Simulator() {
    m_families.clear();
}

std::string Simulator::LoadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return path + ": cannot be read";
    }
    std::string text;
    for (size_t number = 1; std::getline(in, text); ++number) {
        const std::string where = path + ":" + std::to_string(number);
        if (text.size() > kMaxScriptLine) {
            return where + ": the line is longer than " + std::to_string(kMaxScriptLine) +
                   " characters";
        }
        std::string error = LoadLine(where, text);
        if (!error.empty()) {
            return error;
        }
    }
    if (!in.eof()) {
        return path + ": reading failed";
    }
    return {};
}

std::string Simulator::LoadLine(const std::string& where, const std::string& text) {
    ScriptLine line{where, SplitWords(text)};
    if (line.words.empty()) {
        return {};
    }
    try {
        Apply(line);
    } catch (const ScriptError& e) {
        return where + ": " + e.what();
    }
    return {};
}

void Simulator::Apply(const ScriptLine& line) {
    const std::string& keyword = line.words[0];
    if (keyword == "default") {
        if (!m_defaultWhere.empty()) {
            throw ScriptError("the default answer is given already (" + m_defaultWhere + ")");
        }
        m_default = ScriptedAnswer::Parse(line, 1);
        m_defaultWhere = line.where;
        return;
    }
    if (keyword == "status" || keyword == "remove-status") {
        const bool put = keyword == "status";
        if (line.words.size() != (put ? 3u : 2u)) {
            throw ScriptError(put ? "write \"status <process ID> <code>\""
                                  : "write \"remove-status <process ID>\"");
        }
        const uint32_t pid = ParseNumber(line.words[1], "a process ID");
        std::optional<uint32_t> code;
        if (put) {
            code = ParseNumber(line.words[2], "a status code");
        }
        m_statusRecords.emplace_back(pid, code);
        return;
    }
    for (const auto& family : m_families) {
        if (family->ParseLine(line)) {
            return;
        }
    }
    throw ScriptError("unknown keyword '" + keyword + "'");
}

std::string Simulator::ScriptHelp() const {
    std::string help =
        "  default <answer>           what requests that nothing else answers get\n"
        "                             (built in: reply result 0x20FF0000)\n"
        "  status <process ID> <code> put <code> as the process's status record before\n"
        "                             serving (as velk_status_writer set does)\n"
        "  remove-status <process ID> remove the process's status record before serving\n";
    for (const auto& family : m_families) {
        help += family->ScriptHelp();
    }
    return help + kAnswerHelp;
}

bool Simulator::WaitUnlessStopping(uint32_t ms) {
    return m_stopping->Wait(ms);
}

void Simulator::RecordLine(const std::string& logLine, const std::string& json) {
    if (!m_describes) {
        return; // nothing to write: no lock for the lines of busy delivery threads
    }
    std::lock_guard<std::mutex> lock(m_outputLock);
    if (m_log) {
        std::fprintf(m_log.get(), "%s\n", logLine.c_str());
        std::fflush(m_log.get());
    }
    if (m_record) {
        std::fprintf(m_record.get(), "%s\n", json.c_str());
        std::fflush(m_record.get());
    }
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (word[0] == '#') {
            break;
        }
        words.push_back(word);
    }
    return words;
}

void Simulator::Decode(const CIPCMsgBuffer& buffer, Request& request) const {
    try {
        buffer >> *request.record.Target();
    } catch (const CIPCMsgBufferException& e) {
        request.error = std::string("no request record: ") + e.what();
        return;
    }
    request.decoded = true;
    const VELK_DataHandle record = request.record.Handle();
    request.sender = TextItem(record, kItemSenderName).value_or(std::string());
    VELK_Msg_GetUInt32At(record, kItemBodyId, 0, &request.bodyId);
    uint32_t count = 0;
    // Counted first: a name ID that is the record's own would read the record itself.
    if (VELK_Msg_GetSizeOf(record, request.bodyId, &count) >= 0 && count > 0) {
        request.hasBody = VELK_Msg_GetDataAt(record, request.bodyId, 0, request.body.Target()) >= 0;
    }
}

void Simulator::Handle(int id, const CIPCMsgBuffer& buffer, CIPCMsgBuffer& reply) {
    Request request;
    request.sequence = ++m_sequence;
    request.requestId = id;
    request.describes = m_describes;
    Decode(buffer, request);

    Answer answer;
    for (const auto& family : m_families) {
        if (family->Serve(request, answer)) {
            answer.family = family->Name();
            break;
        }
    }
    if (answer.family.empty()) {
        m_default.Build(answer);
        answer.family = "default";
    }
    // Recorded before the answer goes: a test sees a request that is still being answered.
    if (request.describes) {
        Record(request, answer);
    }

    if (answer.delayMs > 0) {
        WaitUnlessStopping(answer.delayMs);
    }
    switch (answer.kind) {
    case Answer::Kind::Reply:
        reply << static_cast<int>(answer.status);
        reply << answer.record.Handle();
        break;
    case Answer::Kind::Refuse:
        reply << static_cast<int>(kStatusRefused);
        reply << static_cast<int>(answer.refusalCode);
        break;
    case Answer::Kind::Silent:
        break;
    case Answer::Kind::Malformed:
        reply << static_cast<int>(answer.status);
        // A handle that is no live one writes a value that fails to read.
        reply << VELK_DataHandle{};
        break;
    case Answer::Kind::Crash: {
        std::lock_guard<std::mutex> lock(m_outputLock);
        std::_Exit(kExitCrashed);
    }
    }
}

void Simulator::Record(const Request& request, const Answer& answer) {
    const auto requestId = static_cast<uint32_t>(request.requestId);
    const std::optional<int32_t> result = ResultItem(answer);
    std::string body = request.hasBody ? velk_test::DumpText(request.body.Handle()) : std::string();
    // A session token is a credential, and the sender name of a request that carries one is
    // made of its first bytes: neither goes into the log or the record unless asked for.
    std::string sender = request.sender;
    bool carriesToken = false;
    if (!m_recordSecrets) {
        body = WithholdTokens(body, carriesToken);
    }
    if (carriesToken) {
        sender = "<session token: " + std::to_string(sender.size()) + " bytes>";
    }
    const bool bodyCut = body.size() > kRecordBodyChars;
    if (bodyCut) {
        body.resize(kRecordBodyChars);
    }

    // Each text is built only for an output that takes it: formatting the record line of every
    // request costs a busy simulator a share of its time even when no file reads it.
    const bool toLog = m_logs;
    const bool toRecord = m_records;
    std::string line;
    std::string json;
    if (toLog) {
        const size_t logChars = m_fullBodies ? 0 : kLogBodyChars;
        // Appended, not `"#" + std::string`, on which GCC 12 at -O3 warns wrongly (-Wrestrict).
        line = '#';
        line += std::to_string(request.sequence) + " request " + Hex(requestId);
        if (request.decoded) {
            line += " from " + JsonString(sender) + " body " + Hex(request.bodyId);
            if (!request.hasBody) {
                line += " (missing)";
            }
        } else {
            line += " (" + request.error + ")";
        }
        line += std::string(" -> ") + KindName(answer.kind);
        if (answer.kind == Answer::Kind::Reply || answer.kind == Answer::Kind::Malformed) {
            line += " status " + std::to_string(answer.status);
        }
        if (answer.kind == Answer::Kind::Reply) {
            line += result ? " result " + Hex(static_cast<uint32_t>(*result)) : " no result item";
        }
        if (answer.kind == Answer::Kind::Refuse) {
            line += " code " + Hex(static_cast<uint32_t>(answer.refusalCode));
        }
        if (answer.delayMs > 0) {
            line += " after " + std::to_string(answer.delayMs) + " ms";
        }
        line += " [" + answer.family + "]";
        if (!answer.note.empty()) {
            line += " " + OneLine(answer.note, logChars);
        }
        if (!body.empty()) {
            line += " | " + OneLine(body, logChars);
        }
    }
    if (toRecord) {
        json = "{\"seq\":" + std::to_string(request.sequence) +
               ",\"request_id\":" + std::to_string(requestId) +
               ",\"decoded\":" + (request.decoded ? "true" : "false");
        if (request.decoded) {
            json += ",\"sender\":" + JsonString(sender) +
                    ",\"body_id\":" + std::to_string(request.bodyId) +
                    ",\"has_body\":" + (request.hasBody ? "true" : "false") +
                    ",\"body\":" + JsonString(body) + (bodyCut ? ",\"body_cut\":true" : "");
        } else {
            json += ",\"error\":" + JsonString(request.error);
        }
        json += std::string(",\"answer\":\"") + KindName(answer.kind) + "\"";
        if (answer.kind == Answer::Kind::Reply || answer.kind == Answer::Kind::Malformed) {
            json += ",\"status\":" + std::to_string(answer.status);
        }
        if (answer.kind == Answer::Kind::Reply && result) {
            json += ",\"result\":" + std::to_string(static_cast<uint32_t>(*result));
        }
        if (answer.kind == Answer::Kind::Refuse) {
            json +=
                ",\"refusal_code\":" + std::to_string(static_cast<uint32_t>(answer.refusalCode));
        }
        json += ",\"delay_ms\":" + std::to_string(answer.delayMs) +
                ",\"family\":" + JsonString(answer.family);
        if (!answer.note.empty()) {
            json += ",\"note\":" + JsonString(answer.note);
        }
        json += "}";
    }

    std::lock_guard<std::mutex> lock(m_outputLock);
    if (m_log) {
        std::fprintf(m_log.get(), "%s\n", line.c_str());
        std::fflush(m_log.get());
    }
    if (m_record) {
        std::fprintf(m_record.get(), "%s\n", json.c_str());
        std::fflush(m_record.get());
    }
}

int Simulator::Run(const Settings& settings) {
    if (!m_stopping) {
        std::fprintf(stderr, "velk_master_simulator: no event for stopping\n");
        return kExitFailed;
    }
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        if (!settings.quiet) {
            if (settings.logPath.empty()) {
                m_log.reset(stderr);
                m_logIsStderr = true;
            } else {
                m_log.reset(std::fopen(settings.logPath.c_str(), "w"));
            }
        }
        if (!settings.quiet && !m_log) {
            std::fprintf(stderr, "velk_master_simulator: %s: cannot be written\n",
                         settings.logPath.c_str());
            return kExitFailed;
        }
        if (!settings.recordPath.empty()) {
            m_record.reset(std::fopen(settings.recordPath.c_str(), "w"));
            if (!m_record) {
                std::fprintf(stderr, "velk_master_simulator: %s: cannot be written\n",
                             settings.recordPath.c_str());
                return kExitFailed;
            }
        }
        m_logs = m_log != nullptr;
        m_records = m_record != nullptr;
        m_describes = m_logs || m_records;
        m_recordSecrets = settings.recordSecrets;
        m_fullBodies = settings.fullBodies;
        m_configDir = settings.configDir;
    }
    for (const auto& [pid, code] : m_statusRecords) {
        const velk::registry::Status status = code ? velk_client::WriteMasterStatus(pid, *code)
                                                   : velk_client::RemoveMasterStatus(pid);
        // Removing a record that is not there leaves what was asked for.
        if (status != velk::registry::kSuccess &&
            !(!code && status == velk::registry::kFileNotFound)) {
            std::fprintf(stderr,
                         "velk_master_simulator: the status record of process %u could not be "
                         "%s (registry status %ld)\n",
                         pid, code ? "put" : "removed", static_cast<long>(status));
            return kExitFailed;
        }
    }

    int exitStatus = kExitStopped;
    try {
        Handler handler(*this);
        CRPCServerHelper server(CComponentID(velk::os::Utf8ToUtf16(settings.endpoint).c_str()),
                                settings.threads, CRPCServerParameter(VELK_WTEXT("ncalrpc")));
        server.RegisterHandler(handler);
        const std::string stopName = StopRequestName();
        if (!settings.readyPath.empty()) {
            // Whole or not at all: the file appears under its name only once written.
            const std::string partial = settings.readyPath + ".partial";
            {
                std::ofstream ready(partial, std::ios::trunc);
                ready << "ready " << velk::os::CurrentProcessId() << "\n";
                if (!stopName.empty()) {
                    ready << "stop " << stopName << "\n";
                }
            }
            std::error_code failed;
            std::filesystem::rename(partial, settings.readyPath, failed);
            if (failed) {
                std::fprintf(stderr, "velk_master_simulator: %s: cannot be written\n",
                             settings.readyPath.c_str());
                server.UnRegisterHandler(handler);
                return kExitFailed;
            }
        }
        std::printf("ready: serving %s\n", settings.endpoint.c_str());
        if (!stopName.empty()) {
            std::printf("stop event: %s\n", stopName.c_str());
        }
        std::fflush(stdout);
        WaitForStopRequest();
        m_stopping->Set();
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "velk_master_simulator: cannot serve %s: %s\n",
                     settings.endpoint.c_str(), velk::os::Utf16ToUtf8(e.GetMessage()).c_str());
        exitStatus = kExitFailed;
    }
    std::lock_guard<std::mutex> lock(m_outputLock);
    if (m_logIsStderr) {
        (void)m_log.release();
    }
    return exitStatus;
}

} // namespace velk_sim

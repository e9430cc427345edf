// Command results: after a command whose ID the script names, the simulator sends its results
// to the callback endpoint that the command's sender names, as the master does, and records
// what each callback answered. The command's own answer is left to the families after this. Tests
// can also have one result (or a message without record) sent at once through a control request.
#include "Deliveries.h"
#include "LogText.h"

#include <map>
#include <memory>
#include <string>

namespace velk_sim {
namespace {

// Items of a command request's body and of a command result.
constexpr uint32_t kItemVersion = 0x20001; // uint32: a report's first item
constexpr uint32_t kDefaultReportId = 0x30010;

// The results a script gives one command ID.
struct ResultScript {
    // With 0, a "results" line stays valid but its loop sends nothing.
    uint32_t count = 1;
    uint32_t code = kResultOk;
    uint32_t reportId = kDefaultReportId; // 0: no report
    uint32_t everyMs = 0;                 // before each result
    int msgId = kMsgIdCommandResult;
};

// The script line's options from words[first] on, into script.
void ParseOptions(const ScriptLine& line, size_t first, ResultScript& script) {
    // Options are name and value pairs, hence the step of two. In "results 5 2 code 7 every 100"
    // with first = 3, the pairs start at words 3 and 5. A repeated option overwrites the earlier
    // one.
    for (size_t i = first; i < line.words.size(); i += 2) {
        // Checked before the value is read: with an odd number of words left, words[i + 1] would
        // lie past the end.
        if (i + 1 >= line.words.size()) {
            throw ScriptError("'" + line.words[i] + "' needs a value");
        }
        const std::string& word = line.words[i];
        const std::string& value = line.words[i + 1];
        if (word == "count") {
            script.count = ParseNumber(value, "a count");
        } else if (word == "code") {
            script.code = ParseNumber(value, "a result code");
        } else if (word == "report") {
            script.reportId = ParseNumber(value, "a report name ID");
        } else if (word == "every") {
            script.everyMs = ParseNumber(value, "a delay");
        } else if (word == "msgid") {
            script.msgId = static_cast<int>(ParseNumber(value, "a message ID"));
        } else {
            // Earlier pairs are already in script when this throws. Both callers drop their local
            // script then, so a half-read one is never used.
            throw ScriptError("results take count, code, report, every and msgid, not '" + word +
                              "'");
        }
    }
}

class CommandResults : public Family {
public:
    explicit CommandResults(std::shared_ptr<Deliverer> deliverer)
        : m_deliverer(std::move(deliverer)) {}
    // Its deliveries use it: none may run once it is gone.
    ~CommandResults() override { m_deliverer->Stop(); }

    const char* Name() const override { return "results"; }

    const char* ScriptHelp() const override {
        return "  results <command ID> <count> [code <c>] [report <name ID>|0] [every <ms>]\n"
               "      [msgid <id>]            after each command of that ID, send <count>\n"
               "                             results to the sender's callback endpoint\n"
               "                             (report <k> under the name ID, k = 1, 2, ...)\n"
               "  deliver threads <n>        how many deliveries run at once (default 4)\n"
               "  control request 0x7F01, body text item 1, one of:\n"
               "    deliver result <endpoint> <tracking ID> [count <n>] [options as for results]\n"
               "                             <n> results at once, spread over the delivery\n"
               "                             threads (default 1)\n"
               "    deliver empty <endpoint> [msgid <id>]   a message holding no record\n";
    }

    // Returns false for a line that belongs to another family and throws for a malformed one of
    // its own. The line must hold at least one word, as w[0] is read unchecked.
    bool ParseLine(const ScriptLine& line) override {
        const auto& w = line.words;
        if (w[0] == "results") {
            if (w.size() < 3) {
                throw ScriptError("write \"results <command ID> <count> ...\"");
            }
            ResultScript script;
            const uint32_t commandId = ParseNumber(w[1], "a command ID");
            script.count = ParseNumber(w[2], "a count");
            // Parsed after the positional count, so a "count" option further along the line
            // replaces it.
            ParseOptions(line, 3, script);
            // try_emplace leaves an existing entry as it is, so a second line for the same command
            // is reported instead of silently replacing or losing one.
            if (!m_scripts.try_emplace(commandId, script).second) {
                throw ScriptError("command " + w[1] + " has its results already");
            }
            return true;
        }
        if (w[0] == "deliver" && w.size() == 3 && w[1] == "threads") {
            const uint32_t threads = ParseNumber(w[2], "a thread count");
            if (threads == 0 || threads > kMaxDeliveryThreads) {
                throw ScriptError("between 1 and " + std::to_string(kMaxDeliveryThreads) +
                                  " delivery threads");
            }
            m_deliverer->SetThreads(threads);
            return true;
        }
        return false;
    }

    bool Serve(const Request& request, Answer& answer) override {
        if (request.requestId == kControlRequestId) {
            return ServeControl(request, answer);
        }
        // Request IDs are signed, the map's keys unsigned. The cast keeps the bits, so an ID with
        // the top bit set still finds its script.
        const auto script = m_scripts.find(static_cast<uint32_t>(request.requestId));
        if (script == m_scripts.end() || !request.hasBody) {
            return false;
        }
        // A command without a tracking ID still gets its results, with an empty text in that item.
        const std::string trackingId =
            TextItem(request.body.Handle(), kItemTrackingId).value_or(std::string());
        // The run can execute after Serve has returned, so it captures its own copies and no
        // reference to the request or the answer.
        const ResultScript results = script->second;
        const std::string endpoint = request.sender;
        // All results of one command share a single run, so they go out one after another with k
        // rising from 1.
        m_deliverer->Post([this, endpoint, trackingId, results] {
            const CComponentID target = EndpointId(endpoint);
            for (uint32_t k = 1; k <= results.count; ++k) {
                // The wait comes before the first result too: count 3 and every 500 send at about
                // 500, 1000 and 1500 ms, plus the time the sends take. A true return means the
                // simulator is stopping and drops the remaining results.
                if (results.everyMs > 0 &&
                    m_deliverer->core().WaitUnlessStopping(results.everyMs)) {
                    return;
                }
                SendResult(target, endpoint, trackingId, results, k);
            }
        });
        // The command itself is answered by the families after this one.
        return false;
    }

private:
    // False passes the request on to other families. True means it was answered here, which
    // includes a refusal of a malformed line.
    bool ServeControl(const Request& request, Answer& answer) {
        const auto text =
            request.hasBody ? TextItem(request.body.Handle(), kItemControlLine) : std::nullopt;
        // Wrapped as a ScriptLine so that ParseOptions serves control requests as well as the
        // script. A missing text becomes an empty one, which the size check below turns away.
        const ScriptLine line{"control", SplitWords(text.value_or(std::string()))};
        const auto& w = line.words;
        if (w.size() < 3 || w[0] != "deliver" || (w[1] != "result" && w[1] != "empty")) {
            return false; // another family's line
        }
        ResultScript results;
        std::string trackingId;
        try {
            if (w[1] == "result") {
                if (w.size() < 4) {
                    throw ScriptError("write \"deliver result <endpoint> <tracking ID> ...\"");
                }
                trackingId = w[3];
                // Options start one word later than for "empty", because word 3 is the tracking
                // ID.
                ParseOptions(line, 4, results);
            } else {
                ParseOptions(line, 3, results);
            }
        } catch (const ScriptError& e) {
            // The mistake came from a client, not from the script, so it becomes a refusal
            // carrying the message and the exception goes no further. Nothing has been posted yet.
            answer.kind = Answer::Kind::Refuse;
            answer.refusalCode = 1;
            answer.note = e.what();
            return true;
        }
        const std::string endpoint = w[2];
        if (w[1] == "empty") {
            m_deliverer->Post([this, endpoint, results] {
                const DeliveryReply reply =
                    m_deliverer->Send(EndpointId(endpoint), results.msgId, false, {}, true);
                if (!m_deliverer->core().Describes()) {
                    return;
                }
                m_deliverer->core().RecordLine(
                    "delivery of a message without record to " + endpoint +
                        (reply.answered ? " answered" : " not answered"),
                    "{\"delivery\":\"empty\",\"to\":" + JsonString(endpoint) +
                        ",\"msg_id\":" + std::to_string(results.msgId) +
                        ",\"answered\":" + (reply.answered ? "true" : "false") + "}");
            });
        } else {
            // One run each, so that the delivery threads send them side by side.
            m_deliverer->PostEach(results.count, [this, target = EndpointId(endpoint), endpoint,
                                                  trackingId, results](uint32_t k) {
                SendResult(target, endpoint, trackingId, results, k);
            });
        }
        // Says that the line was accepted, not that a callback replied: the outcome of each
        // delivery goes only to RecordLine.
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        return true;
    }

    // Sends the k-th result of a command to `target` (named `endpoint`) and records what came
    // back.
    void SendResult(const CComponentID& target, const std::string& endpoint,
                    const std::string& trackingId, const ResultScript& results, uint32_t k) const {
        OwnedRecord message =
            CommandResultMessage(trackingId, static_cast<int32_t>(results.code), results.reportId);
        const VELK_DataHandle m = message.Handle();
        if (results.reportId != 0) {
            OwnedRecord report(results.reportId);
            VELK_Msg_PutUInt32(report.Handle(), kItemVersion, k);
            VELK_Msg_PutData(m, report.Handle());
        }
        const DeliveryReply reply = m_deliverer->Send(target, results.msgId, true, m, true);
        if (!m_deliverer->core().Describes()) {
            return;
        }

        std::string log =
            "delivery of result " + std::to_string(k) + " for " + trackingId + " to " + endpoint;
        std::string json = "{\"delivery\":\"result\",\"to\":" + JsonString(endpoint) +
                           ",\"msg_id\":" + std::to_string(results.msgId) +
                           ",\"tracking_id\":" + JsonString(trackingId) +
                           ",\"index\":" + std::to_string(k) +
                           ",\"answered\":" + (reply.answered ? "true" : "false");
        if (reply.hasLead) {
            json += ",\"reply_lead\":" + std::to_string(reply.lead);
        }
        if (reply.hasRecord) {
            const VELK_DataHandle r = reply.record.Handle();
            int32_t code = 0;
            int32_t reportId = 0;
            VELK_Msg_GetInt32At(r, kItemResultCode, 0, &code);
            VELK_Msg_GetInt32At(r, kItemReportId, 0, &reportId);
            uint32_t marker = 0;
            if (reportId != 0) {
                OwnedRecord report;
                if (VELK_Msg_GetDataAt(r, static_cast<uint32_t>(reportId), 0, report.Target()) >=
                    0) {
                    VELK_Msg_GetUInt32At(report.Handle(), kItemVersion, 0, &marker);
                }
            }
            const std::string answerId = TextItem(r, kItemTrackingId).value_or("<none>");
            log += " -> " + std::to_string(reply.lead) + " " + Hex(static_cast<uint32_t>(code));
            json += ",\"reply_tracking_id\":" + JsonString(answerId) +
                    ",\"reply_code\":" + std::to_string(static_cast<uint32_t>(code)) +
                    ",\"reply_report_id\":" + std::to_string(static_cast<uint32_t>(reportId)) +
                    ",\"reply_report\":" + std::to_string(marker);
        } else {
            log += reply.answered ? " -> no record" : " -> no answer";
        }
        m_deliverer->core().RecordLine(log, json + "}");
    }

    std::shared_ptr<Deliverer> m_deliverer;
    // Filled before the server starts, only read while it serves: no lock needed.
    std::map<uint32_t, ResultScript> m_scripts;
};

} // namespace

// The family shares ownership of the deliverer with whoever else holds it, yet destroying the
// family stops it for all of them.
std::unique_ptr<Family> MakeCommandResults(std::shared_ptr<Deliverer> deliverer) {
    return std::make_unique<CommandResults>(std::move(deliverer));
}

} // namespace velk_sim

// Commands: a request whose body is a command record, under a command ID that a script line
// names, answers as that line says, with an optional report; the reply names the command's
// tracking ID, and a report tells what the simulator received. Other command IDs get the
// default answer.
#include "Simulator.h"

#include <map>
#include <string>

namespace velk_sim {
namespace {

constexpr uint32_t kRecordCommand = 0x10005;
constexpr uint32_t kItemCommandId = 0x2012C;
constexpr uint32_t kItemCommandOption = 0x2012D;
// Requests that carry a command record but are no command: sending an event.
constexpr int32_t kRequestSendEvent = 0x2050;

struct Script {
    std::string where;       // the script line
    ScriptedAnswer scripted; // the answer
    uint32_t report = 0;     // the report's record ID; 0 for none
};

class Commands : public Family {
public:
    const char* Name() const override { return "commands"; }

    const char* ScriptHelp() const override {
        return "  command <command ID> [report <record ID>] <answer>\n"
               "                             a command of that ID gets <answer>; with a report,\n"
               "                             a record of that ID naming the command ID, option\n"
               "                             and tracking ID received (other commands get the\n"
               "                             default answer)\n";
    }

    bool ParseLine(const ScriptLine& line) override {
        if (line.words[0] != "command") {
            return false;
        }
        if (line.words.size() < 3) {
            throw ScriptError("'command' needs a command ID and an answer");
        }
        const uint32_t id = ParseNumber(line.words[1], "a command ID");
        Script script{line.where, {}, 0};
        size_t next = 2;
        if (line.words[next] == "report") {
            if (line.words.size() < next + 2) {
                throw ScriptError("'report' needs a record ID");
            }
            script.report = ParseNumber(line.words[next + 1], "a report record ID");
            // The report goes into the reply under its ID: none of the reply's own items.
            if (script.report == 0 || script.report == kItemTrackingId ||
                script.report == kItemResultCode || script.report == kItemReportId) {
                throw ScriptError("a report record ID is not 0 nor an item of the reply "
                                  "(0x207d3, 0x20708, 0x20709): " +
                                  line.words[next + 1]);
            }
            next += 2;
        }
        script.scripted = ScriptedAnswer::Parse(line, next);
        const auto [it, added] = m_scripts.try_emplace(id, script);
        if (!added) {
            throw ScriptError("command " + line.words[1] + " has its answer already (" +
                              it->second.where + ")");
        }
        return true;
    }

    bool Serve(const Request& request, Answer& answer) override {
        // Filled before the server starts, only read while it serves: no lock needed.
        const auto it = m_scripts.find(static_cast<uint32_t>(request.requestId));
        if (it == m_scripts.end() || request.bodyId != kRecordCommand || !request.hasBody ||
            request.requestId == kRequestSendEvent) {
            return false;
        }
        const VELK_DataHandle body = request.body.Handle();
        const std::string trackingId = TextItem(body, kItemTrackingId).value_or(std::string());
        uint32_t commandId = 0;
        int32_t option = 0;
        VELK_Msg_GetUInt32At(body, kItemCommandId, 0, &commandId);
        VELK_Msg_GetInt32At(body, kItemCommandOption, 0, &option);

        it->second.scripted.Build(answer);
        const VELK_DataHandle reply = answer.record.Handle();
        VELK_Msg_PutString(reply, kItemTrackingId, trackingId.data(),
                           static_cast<uint32_t>(trackingId.size()));
        if (request.describes) {
            answer.note = "command " + std::to_string(commandId) + " tracking " + trackingId;
        }
        if (it->second.report != 0) {
            const uint32_t reportId = it->second.report;
            OwnedRecord report(reportId);
            VELK_Msg_PutUInt32(report.Handle(), kItemCommandId, commandId);
            VELK_Msg_PutInt32(report.Handle(), kItemCommandOption, option);
            VELK_Msg_PutString(report.Handle(), kItemTrackingId, trackingId.data(),
                               static_cast<uint32_t>(trackingId.size()));
            VELK_Msg_PutInt32(reply, kItemReportId, static_cast<int32_t>(reportId));
            VELK_Msg_PutData(reply, report.Handle());
        }
        return true;
    }

private:
    std::map<uint32_t, Script> m_scripts; // by command ID
};

} // namespace

std::unique_ptr<Family> MakeCommands(Core& /*core*/) {
    return std::make_unique<Commands>();
}

} // namespace velk_sim

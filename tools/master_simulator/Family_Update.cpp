// Update runs: after a command whose ID the script names as an update, the simulator sends the
// update events to the command's sender as command results, one after the other, as the master
// does while it updates a product. Each result's report carries the event type and its values;
// what each callback answered is recorded, and the output list that the host puts into its
// answer to update event 1 is read back. A host that answers "cancelled" ends the run early:
// the events still to come are left out, except the closing update event 12.
#include "Deliveries.h"
#include "LogText.h"

#include "messaging/VELK_UpdateRecords.h"

#include <VELK_ClientLibraryUpdate.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk_sim {
namespace {

constexpr uint32_t kUpdateReportId = 0x30020;
// The report that the library's answer to update event 1 carries its output list in.
constexpr uint32_t kReplyReportId = 0;

// Items of an update event's report.
constexpr uint32_t kItemUpdateEvent = 0xBF;
constexpr uint32_t kItemValue192 = 0xC0;
constexpr uint32_t kItemValue193 = 0xC1;
constexpr uint32_t kItemText194 = 0xC2;
constexpr uint32_t kItemText195 = 0xC3;
constexpr uint32_t kItemFinalResult = 0x9000B;

constexpr int32_t kEventEnd = 12;
constexpr uint32_t kReplyCancelled = 0x60220002;

// Puts a wide text literal, its length in UTF-16 units, no terminator.
void PutWide(VELK_DataHandle record, uint32_t nameId, const VELK_WCHAR* text) {
    VELK_Msg_PutWString(record, nameId, text,
                        static_cast<uint32_t>(std::char_traits<VELK_WCHAR>::length(text)));
}

// The library's writer covers the lists that go back to the master; the three lists that
// only the master sends are written here, in the same form.
class RecordBuilder {
public:
    explicit RecordBuilder(uint32_t nameId) : m_record(nameId) {
        VELK_Msg_PutUInt32(m_record.Handle(), velk_client::kItemRecordVersion, 0);
    }
    RecordBuilder& Int(uint32_t nameId, int32_t value) {
        VELK_Msg_PutInt32(m_record.Handle(), nameId, value);
        return *this;
    }
    RecordBuilder& UInt(uint32_t nameId, uint32_t value) {
        VELK_Msg_PutUInt32(m_record.Handle(), nameId, value);
        return *this;
    }
    RecordBuilder& Text(uint32_t nameId, const VELK_WCHAR* text) {
        PutWide(m_record.Handle(), nameId, text);
        return *this;
    }
    RecordBuilder& Child(const RecordBuilder& child) {
        VELK_Msg_PutData(m_record.Handle(), child.m_record.Handle());
        return *this;
    }
    RecordBuilder& Header(int32_t first) {
        RecordBuilder header(velk_client::kRecordUpdateItemHeader);
        for (uint32_t id = 1; id <= 6; ++id) {
            header.Int(id, first + static_cast<int32_t>(id) - 1);
        }
        header.Text(7, VELK_WTEXT("header"));
        return Child(header);
    }
    void AppendTo(VELK_DataHandle parent) const { VELK_Msg_PutData(parent, m_record.Handle()); }

private:
    OwnedRecord m_record;
};

// Update event 1's input list: two groups of two pairs.
void PutItemList(VELK_DataHandle report) {
    UpdateItemList list;
    list.header.iValue1 = 1;
    list.header.strText7 = VELK_WTEXT("items");
    for (int32_t g = 0; g < 2; ++g) {
        UpdateItemGroup& group = list.groups.emplace_back();
        group.header.iValue1 = 10 + g;
        for (int32_t p = 0; p < 2; ++p) {
            UpdateItemPair& pair = group.pairs.emplace_back();
            pair.header1.iValue1 = 100 + p;
            pair.iValue21 = 21;
            pair.iValue24 = 24;
            pair.bFlag20 = p == 1;
            pair.uiRaw16 = 0x0123456789ABCDEFull + static_cast<uint64_t>(p);
        }
    }
    VELK_DataHandleWrapper parent(report);
    velk_client::WriteUpdateRecord(parent, list);
}

// Update event 6's list: one group of two pairs.
void PutDetailList(VELK_DataHandle report) {
    RecordBuilder group(velk_client::kRecordUpdateDetailGroup);
    group.Header(60).Int(13, 13).UInt(velk_client::kItemElementCount, 2);
    for (int32_t p = 0; p < 2; ++p) {
        RecordBuilder pair(velk_client::kRecordUpdateDetailPair);
        pair.Header(600 + p).Header(700 + p).Int(13, 130 + p).Text(9, VELK_WTEXT("detail"));
        group.Child(pair);
    }
    RecordBuilder list(velk_client::kRecordUpdateDetailList);
    list.Header(6).UInt(velk_client::kItemElementCount, 1).Child(group).AppendTo(report);
}

// Update event 9's list: three entries.
void PutEntryList(VELK_DataHandle report) {
    RecordBuilder list(velk_client::kRecordUpdateEntryList);
    list.UInt(velk_client::kItemElementCount, 3);
    for (int32_t e = 0; e < 3; ++e) {
        RecordBuilder entry(velk_client::kRecordUpdateEntry);
        entry.Header(90 + e).UInt(26, 26).Int(29, 29).Int(27, 27).Int(28, 28 + e);
        list.Child(entry);
    }
    list.AppendTo(report);
}

// Update event 11's pair.
void PutValuePair(VELK_DataHandle report) {
    RecordBuilder pair(velk_client::kRecordUpdateValuePair);
    pair.UInt(22, 22).UInt(23, 23).AppendTo(report);
}

struct UpdateScript {
    // In delivery order; nullopt is a report without event type.
    std::vector<std::optional<int32_t>> events;
    int32_t finalResult = static_cast<int32_t>(kResultOk);
    bool plain = false; // reports carry the event type only
    uint32_t everyMs = 0;
};

// The report of one update event.
void PutReport(VELK_DataHandle report, std::optional<int32_t> type, const UpdateScript& script) {
    if (!type) {
        VELK_Msg_PutUInt32(report, velk_client::kItemRecordVersion, 0);
        return;
    }
    VELK_Msg_PutInt32(report, kItemUpdateEvent, *type);
    const auto event = static_cast<uint32_t>(*type);
    if (script.plain) {
        return;
    }
    switch (event) {
    case 1:
        PutItemList(report);
        break;
    case 2:
    case 3:
    case 5:
        VELK_Msg_PutUInt32(report, kItemValue193, event);
        VELK_Msg_PutUInt32(report, kItemValue192, event * 10);
        if (event == 5) {
            PutWide(report, kItemText194, VELK_WTEXT("text 5"));
        }
        break;
    case 4:
    case 7:
        VELK_Msg_PutUInt32(report, kItemValue193, event);
        VELK_Msg_PutUInt32(report, kItemValue192, event * 10);
        PutWide(report, kItemText194, VELK_WTEXT("text"));
        PutWide(report, kItemText195, VELK_WTEXT("payload"));
        break;
    case 6:
        VELK_Msg_PutUInt32(report, kItemValue193, 6);
        VELK_Msg_PutUInt32(report, kItemValue192, 60);
        PutWide(report, kItemText194, VELK_WTEXT("text 6"));
        PutDetailList(report);
        break;
    case 9:
        PutEntryList(report);
        break;
    case 10:
        VELK_Msg_PutUInt32(report, kItemValue192, 100);
        break;
    case 11:
        PutValuePair(report);
        break;
    case kEventEnd:
        VELK_Msg_PutInt32(report, kItemFinalResult, script.finalResult);
        break;
    default: // 8 and the types without values
        break;
    }
}

// "1,2,12", the events of a run; "-" stands for a report without event type.
std::vector<std::optional<int32_t>> ParseEvents(const std::string& text) {
    std::vector<std::optional<int32_t>> events;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        const std::string word = text.substr(begin, end - begin);
        if (word == "-") {
            events.emplace_back();
        } else {
            events.emplace_back(static_cast<int32_t>(ParseNumber(word, "an update event")));
        }
        begin = end + 1;
    }
    return events;
}

class UpdateRuns : public Family {
public:
    explicit UpdateRuns(std::shared_ptr<Deliverer> deliverer) : m_deliverer(std::move(deliverer)) {}
    // Its deliveries use it: none may run once it is gone.
    ~UpdateRuns() override { m_deliverer->Stop(); }

    const char* Name() const override { return "update"; }

    const char* ScriptHelp() const override {
        return "  update <command ID> [events <e>,<e>,...] [final <code>] [plain] [every <ms>]\n"
               "                             after each command of that ID, send the update\n"
               "                             events (default 1,2,...,12; '-' is a report\n"
               "                             without event type) as its results, one after the\n"
               "                             other; event 12 carries <code> (default\n"
               "                             0x20ff0000). plain: reports hold the event type\n"
               "                             only. An answer 0x60220002 (cancelled) skips to\n"
               "                             event 12\n"
               "  control request 0x7F01, body text item 1:\n"
               "    deliver update <endpoint> <tracking ID> [count <n>] [event <e>]\n"
               "                             <n> update events of type <e> (default 1 of type\n"
               "                             2) at once, spread over the delivery threads\n";
    }

    bool ParseLine(const ScriptLine& line) override {
        const auto& w = line.words;
        if (w[0] != "update") {
            return false;
        }
        if (w.size() < 2) {
            throw ScriptError("write \"update <command ID> ...\"");
        }
        const uint32_t commandId = ParseNumber(w[1], "a command ID");
        UpdateScript script;
        for (int32_t e = 1; e <= kEventEnd; ++e) {
            script.events.push_back(e);
        }
        for (size_t i = 2; i < w.size(); ++i) {
            if (w[i] == "plain") {
                script.plain = true;
                continue;
            }
            if (i + 1 >= w.size()) {
                throw ScriptError("'" + w[i] + "' needs a value");
            }
            const std::string& value = w[++i];
            if (w[i - 1] == "events") {
                script.events = ParseEvents(value);
            } else if (w[i - 1] == "final") {
                script.finalResult = static_cast<int32_t>(ParseNumber(value, "a result code"));
            } else if (w[i - 1] == "every") {
                script.everyMs = ParseNumber(value, "a delay");
            } else {
                throw ScriptError("update takes events, final, plain and every, not '" + w[i - 1] +
                                  "'");
            }
        }
        if (!m_scripts.try_emplace(commandId, std::move(script)).second) {
            throw ScriptError("command " + w[1] + " has its update already");
        }
        return true;
    }

    bool Serve(const Request& request, Answer& answer) override {
        if (request.requestId == kControlRequestId) {
            return ServeControl(request, answer);
        }
        const auto script = m_scripts.find(static_cast<uint32_t>(request.requestId));
        if (script == m_scripts.end() || !request.hasBody) {
            return false;
        }
        const std::string trackingId =
            TextItem(request.body.Handle(), kItemTrackingId).value_or(std::string());
        m_deliverer->Post([this, endpoint = request.sender, trackingId, run = &script->second] {
            Run(endpoint, trackingId, *run);
        });
        // The command itself is answered by the families after this one.
        return false;
    }

private:
    // "deliver update <endpoint> <tracking ID> [count <n>] [event <e>]": <n> update events of
    // one type at once, spread over the delivery threads, each recorded like those of a run.
    bool ServeControl(const Request& request, Answer& answer) {
        const auto text =
            request.hasBody ? TextItem(request.body.Handle(), kItemControlLine) : std::nullopt;
        const std::vector<std::string> w = SplitWords(text.value_or(std::string()));
        if (w.size() < 2 || w[0] != "deliver" || w[1] != "update") {
            return false; // another family's line
        }
        uint32_t count = 1;
        UpdateScript script;
        script.events.emplace_back(2);
        try {
            if (w.size() < 4 || w.size() % 2 != 0) {
                throw ScriptError("write \"deliver update <endpoint> <tracking ID> ...\"");
            }
            for (size_t i = 4; i + 1 < w.size(); i += 2) {
                if (w[i] == "count") {
                    count = ParseNumber(w[i + 1], "a count");
                } else if (w[i] == "event") {
                    script.events[0] = static_cast<int32_t>(ParseNumber(w[i + 1], "an event"));
                } else {
                    throw ScriptError("deliver update takes count and event, not '" + w[i] + "'");
                }
            }
        } catch (const ScriptError& e) {
            answer.kind = Answer::Kind::Refuse;
            answer.refusalCode = 1;
            answer.note = e.what();
            return true;
        }
        m_deliverer->PostEach(count, [this, target = EndpointId(w[2]), endpoint = w[2],
                                      trackingId = w[3], script](uint32_t) {
            Deliver(target, endpoint, trackingId, script, script.events[0]);
        });
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        return true;
    }

    void Run(const std::string& endpoint, const std::string& trackingId,
             const UpdateScript& script) const {
        const CComponentID target = EndpointId(endpoint);
        bool cancelled = false;
        uint32_t sent = 0;
        for (const std::optional<int32_t>& event : script.events) {
            if (cancelled && event != kEventEnd) {
                continue;
            }
            if (script.everyMs > 0 && m_deliverer->core().WaitUnlessStopping(script.everyMs)) {
                return;
            }
            ++sent;
            cancelled = Deliver(target, endpoint, trackingId, script, event) == kReplyCancelled ||
                        cancelled;
        }
        if (m_deliverer->core().Describes()) {
            m_deliverer->core().RecordLine(
                "update for " + trackingId + " ended after " + std::to_string(sent) + " events" +
                    (cancelled ? ", cancelled" : ""),
                "{\"delivery\":\"update end\",\"tracking_id\":" + JsonString(trackingId) +
                    ",\"events\":" + std::to_string(sent) +
                    ",\"cancelled\":" + (cancelled ? "true" : "false") + "}");
        }
    }

    // Sends one update event and records the answer; the answer's result code.
    uint32_t Deliver(const CComponentID& target, const std::string& endpoint,
                     const std::string& trackingId, const UpdateScript& script,
                     std::optional<int32_t> event) const {
        OwnedRecord message =
            CommandResultMessage(trackingId, static_cast<int32_t>(kResultOk), kUpdateReportId);
        const VELK_DataHandle m = message.Handle();
        {
            OwnedRecord report(kUpdateReportId);
            PutReport(report.Handle(), event, script);
            VELK_Msg_PutData(m, report.Handle());
        }
        const DeliveryReply reply = m_deliverer->Send(target, kMsgIdCommandResult, true, m, true);
        int32_t code = 0;
        if (reply.hasRecord) {
            VELK_Msg_GetInt32At(reply.record.Handle(), kItemResultCode, 0, &code);
        }
        if (!m_deliverer->core().Describes()) {
            return static_cast<uint32_t>(code);
        }
        const std::string eventText = event ? std::to_string(*event) : std::string("-");
        std::string log = "update event " + eventText + " for " + trackingId + " to " + endpoint;
        std::string json = "{\"delivery\":\"update\",\"to\":" + JsonString(endpoint) +
                           ",\"tracking_id\":" + JsonString(trackingId) +
                           ",\"event\":" + JsonString(eventText) +
                           ",\"answered\":" + (reply.answered ? "true" : "false");
        if (reply.hasRecord) {
            log += " -> " + Hex(static_cast<uint32_t>(code));
            json += ",\"reply_code\":" + std::to_string(static_cast<uint32_t>(code));
            OwnedRecord report;
            if (event == 1 && VELK_Msg_GetDataAt(reply.record.Handle(), kReplyReportId, 0,
                                                 report.Target()) >= 0) {
                json += OutputListFields(report.Handle());
            }
        } else {
            log += reply.answered ? " -> no record" : " -> no answer";
        }
        m_deliverer->core().RecordLine(log, json + "}");
        return static_cast<uint32_t>(code);
    }

    // The host's output list of update event 1, as record fields.
    static std::string OutputListFields(VELK_DataHandle report) {
        UpdateItemList list;
        VELK_DataHandleWrapper parent(report);
        velk_client::CUpdateRecordReader().Read(parent, list);
        size_t pairs = 0;
        uint64_t raw = 0;
        bool flag = false;
        for (const UpdateItemGroup& group : list.groups) {
            pairs += group.pairs.size();
            if (!group.pairs.empty() && pairs == group.pairs.size()) {
                raw = group.pairs.front().uiRaw16;
                flag = group.pairs.front().bFlag20;
            }
        }
        return ",\"output_value1\":" + std::to_string(list.header.iValue1) +
               ",\"output_text_units\":" + std::to_string(list.header.strText7.size()) +
               ",\"output_groups\":" + std::to_string(list.groups.size()) +
               ",\"output_pairs\":" + std::to_string(pairs) +
               ",\"output_first_raw\":" + std::to_string(raw) +
               ",\"output_first_flag\":" + (flag ? "1" : "0");
    }

    std::shared_ptr<Deliverer> m_deliverer;
    // Filled before the server starts, only read while it serves: no lock needed.
    std::map<uint32_t, UpdateScript> m_scripts;
};

} // namespace

std::unique_ptr<Family> MakeUpdateRuns(std::shared_ptr<Deliverer> deliverer) {
    return std::make_unique<UpdateRuns>(std::move(deliverer));
}

} // namespace velk_sim

// Events: the interest that clients register (0x2016) and withdraw (0x204F) per context key,
// and the delivery of every event that a client sends (0x2050) to each callback endpoint
// registered for its event ID, under message ID 0x4001. Events can also be injected from the
// script, the command line (--do) or a control request; the acknowledgements are recorded.
#include "Deliveries.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velk_sim {
namespace {

constexpr int32_t kReqRegisterEvent = 0x2016;
constexpr int32_t kReqUnregisterEvent = 0x204F;
constexpr int32_t kReqSendEvent = 0x2050;

constexpr uint32_t kItemContextKey = 0x20516; // text, in an interest body
constexpr uint32_t kItemEventId = 0x2070E;    // uint32, in an interest body and event header
constexpr uint32_t kRecordParameters = 0x10014;
constexpr uint32_t kRecordEvent = 0x10009;
constexpr uint32_t kRecordHeader = 0x10008;
constexpr uint32_t kRecordEndpoint = 0x101F6;
constexpr uint32_t kRecordIdentity = 0x101F7;
constexpr uint32_t kRecordPair = 0x101F5;
constexpr uint32_t kItemVersion = 0x20001;
constexpr uint32_t kAckRecord = 0x10006;
constexpr uint32_t kItemAckKind = 0x20709;

// An event that the simulator makes itself.
struct InjectedEvent {
    uint32_t eventId = 0;
    int32_t value = 0;
    std::string text;
    uint32_t slot2Kind = 0; // 0: slot 2 empty
    // A script or control line may override it; events that clients send go out under kMsgIdEvent.
    int msgId = kMsgIdEvent;
    std::string to; // one endpoint; empty: every endpoint registered for the event ID
    // Counted from when a delivery thread takes the job, so time spent in the queue adds to it.
    uint32_t afterMs = 0;
};

// Builds from the inside out, pair into identity into endpoint into event, filling each record
// before it goes into its parent. The event's endpoint slots are told apart by the order of the
// calls alone.
void PutEndpoint(VELK_DataHandle event, uint32_t kind, const char* name) {
    OwnedRecord pair(kRecordPair), identity(kRecordIdentity), endpoint(kRecordEndpoint);
    VELK_Msg_PutUInt32(pair.Handle(), kItemVersion, 0);
    VELK_Msg_PutUInt32(pair.Handle(), 0x207D1, kind);
    VELK_Msg_PutUInt32(pair.Handle(), 0x207D2, kind);
    VELK_Msg_PutUInt32(identity.Handle(), kItemVersion, 0);
    VELK_Msg_PutData(identity.Handle(), pair.Handle());
    VELK_Msg_PutUInt32(identity.Handle(), 0x207D5, 0);
    // The whole zero-filled field is put, not just the name: "simulator" goes as 9 letters and 28
    // zeros. A name over 36 characters is cut, so that the last byte stays zero.
    char field[37] = {};
    std::snprintf(field, sizeof field, "%s", name);
    VELK_Msg_PutString(identity.Handle(), 0x20643, field, sizeof field);
    VELK_Msg_PutUInt32(endpoint.Handle(), kItemVersion, 0);
    VELK_Msg_PutUInt32(endpoint.Handle(), 0x207D0, kind);
    VELK_Msg_PutData(endpoint.Handle(), identity.Handle());
    VELK_Msg_PutData(event, endpoint.Handle());
}

// Puts the event ID into a nested header, where EventIdOf looks for it, and the script's value and
// text straight into the event as items 1 and 2.
OwnedRecord MakeEvent(const InjectedEvent& e) {
    OwnedRecord event(kRecordEvent);
    const VELK_DataHandle h = event.Handle();
    VELK_Msg_PutUInt32(h, kItemVersion, 0);
    OwnedRecord header(kRecordHeader);
    VELK_Msg_PutUInt32(header.Handle(), kItemVersion, 0);
    VELK_Msg_PutUInt32(header.Handle(), kItemEventId, e.eventId);
    VELK_Msg_PutUInt32(header.Handle(), 0x201F5, 1);
    VELK_Msg_PutData(h, header.Handle());
    VELK_Msg_PutUInt32(h, 0x20648, 0); // no event data
    PutEndpoint(h, 0, "");
    // The second call fills slot 2, so it must follow the one for slot 1. Kind 0 with an empty
    // name makes the slot an empty one; the record is put all the same.
    PutEndpoint(h, e.slot2Kind, e.slot2Kind != 0 ? "simulator" : "");
    VELK_Msg_PutInt32(h, 1, e.value);
    VELK_Msg_PutString(h, 2, e.text.data(), static_cast<uint32_t>(e.text.size()));
    return event;
}

// The event ID in an event record's header; 0 when it has none.
uint32_t EventIdOf(VELK_DataHandle event) {
    OwnedRecord header;
    uint32_t id = 0;
    if (VELK_Msg_GetDataAt(event, kRecordHeader, 0, header.Target()) >= 0) {
        VELK_Msg_GetUInt32At(header.Handle(), kItemEventId, 0, &id);
    }
    return id;
}

// Requests change the interest table while delivery threads read it, so m_mutex guards each
// access; it is not held while a message is sent. Posted jobs hold a plain pointer to this object,
// which is why the destructor has to stop the deliverer.
class Events : public Family {
public:
    explicit Events(std::shared_ptr<Deliverer> deliverer) : m_deliverer(std::move(deliverer)) {}
    // Its deliveries use it: none may run once it is gone.
    ~Events() override { m_deliverer->Stop(); }

    const char* Name() const override { return "events"; }

    const char* ScriptHelp() const override {
        return "  event <event ID> [value <v>] [text <t>] [slot2 <kind>] [to <endpoint>]\n"
               "      [msgid <id>] [after <ms>]  send an event, to <endpoint> or to every\n"
               "                             endpoint registered for it (after <ms> from now)\n"
               "                             as a script line, or at once as a control line\n"
               "  Interest registrations (0x2016, 0x204F) are kept per endpoint and context key;\n"
               "  events sent with 0x2050 go to each endpoint registered for their ID. These\n"
               "  requests are answered as any other (default, or an 'on' line, which then\n"
               "  takes them before this family sees them).\n"
               "  A control line that no family takes is refused with code 1.\n";
    }

    bool ParseLine(const ScriptLine& line) override {
        if (line.words[0] != "event") {
            return false;
        }
        // The event is queued as soon as the line is parsed, so without a delay it may go out
        // before the rest of the script is loaded. An endpoint that is to register first needs
        // "after" on the line.
        const InjectedEvent e = ParseEvent(line);
        Inject(e);
        return true;
    }

    // Only control requests are answered here. Interest and sent events return false even after
    // their work is done, so that the search for an answer goes on.
    bool Serve(const Request& request, Answer& answer) override {
        switch (request.requestId) {
        case kReqRegisterEvent:
        case kReqUnregisterEvent:
            return ServeInterest(request, answer);
        case kReqSendEvent:
            return ServeSend(request, answer);
        case kControlRequestId:
            return ServeControl(request, answer);
        default:
            return false;
        }
    }

private:
    static InjectedEvent ParseEvent(const ScriptLine& line) {
        const auto& w = line.words;
        if (w.size() < 2) {
            throw ScriptError("write \"event <event ID> ...\"");
        }
        InjectedEvent e;
        e.eventId = ParseNumber(w[1], "an event ID");
        // Options come in pairs of name and value after the event ID. "event 7 value 5 to x" has
        // six words, so i is 2, then 4; "event 7 value" has three, and the missing partner at
        // index 3 is an error. A repeated option keeps its last value.
        for (size_t i = 2; i < w.size(); i += 2) {
            if (i + 1 >= w.size()) {
                throw ScriptError("'" + w[i] + "' needs a value");
            }
            const std::string& value = w[i + 1];
            if (w[i] == "value") {
                // The cast keeps the bits: 0xFFFFFFFF becomes -1.
                e.value = static_cast<int32_t>(ParseNumber(value, "a value"));
            } else if (w[i] == "text") {
                e.text = value;
            } else if (w[i] == "slot2") {
                e.slot2Kind = ParseNumber(value, "an endpoint kind");
            } else if (w[i] == "to") {
                e.to = value;
            } else if (w[i] == "msgid") {
                e.msgId = static_cast<int>(ParseNumber(value, "a message ID"));
            } else if (w[i] == "after") {
                e.afterMs = ParseNumber(value, "a delay");
            } else {
                throw ScriptError("an event takes value, text, slot2, to, msgid and after, not '" +
                                  w[i] + "'");
            }
        }
        return e;
    }

    void Inject(const InjectedEvent& e) {
        // The record is built now and shared, since std::function copies its callable and every
        // copy of the job must reach the same record.
        auto event = std::make_shared<OwnedRecord>(MakeEvent(e));
        m_deliverer->Post([this, e, event] {
            // The wait takes up a delivery thread for its whole length. A true result means that
            // the simulator is stopping, and the event is then not sent.
            if (e.afterMs > 0 && m_deliverer->core().WaitUnlessStopping(e.afterMs)) {
                return;
            }
            // A named endpoint gets the event whether or not it registered for it.
            if (!e.to.empty()) {
                SendEvent(e.to, e.eventId, e.msgId, *event);
                return;
            }
            // Looked up after the delay, so registrations made or withdrawn meanwhile count. The
            // endpoints are served one after another in this one job, so a silent one holds up
            // those behind it.
            for (const std::string& endpoint : EndpointsFor(e.eventId)) {
                SendEvent(endpoint, e.eventId, e.msgId, *event);
            }
        });
    }

    // Returns a copy, so that callers can send without holding the lock. It uses find rather than
    // indexing, which would add an empty entry for each unknown event ID.
    std::set<std::string> EndpointsFor(uint32_t eventId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<std::string> endpoints;
        const auto found = m_interest.find(eventId);
        if (found != m_interest.end()) {
            for (const auto& [endpoint, keys] : found->second) {
                endpoints.insert(endpoint);
            }
        }
        return endpoints;
    }

    bool ServeInterest(const Request& request, Answer& /*answer*/) {
        if (!request.hasBody) {
            return false;
        }
        const std::string key =
            TextItem(request.body.Handle(), kItemContextKey).value_or(std::string());
        uint32_t eventId = 0;
        VELK_Msg_GetUInt32At(request.body.Handle(), kItemEventId, 0, &eventId);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (request.requestId == kReqRegisterEvent) {
                // The sender name of the request is the endpoint that events go to later. The keys
                // form a set: registering the same key twice counts once, and one withdrawal ends
                // it.
                m_interest[eventId][request.sender].insert(key);
            } else {
                auto byEvent = m_interest.find(eventId);
                if (byEvent != m_interest.end()) {
                    auto byEndpoint = byEvent->second.find(request.sender);
                    if (byEndpoint != byEvent->second.end()) {
                        byEndpoint->second.erase(key);
                        // An endpoint must go with its last key, because EndpointsFor lists
                        // endpoints without looking at their keys. With keys k1 and k2 registered,
                        // withdrawing k1 changes nothing for delivery; withdrawing k2 ends it.
                        if (byEndpoint->second.empty()) {
                            byEvent->second.erase(byEndpoint);
                        }
                    }
                    if (byEvent->second.empty()) {
                        m_interest.erase(byEvent);
                    }
                }
            }
        }
        // The answer is left to the families after this one (by default the master's success).
        return false;
    }

    bool ServeSend(const Request& request, Answer& answer) {
        if (!request.hasBody) {
            return false;
        }
        // Shared by the jobs of all endpoints, which may still be waiting after this request has
        // been answered.
        auto event = std::make_shared<OwnedRecord>();
        OwnedRecord parameters;
        uint32_t eventId = 0;
        // The event lies inside the parameters record, so the second read depends on the first; a
        // negative status from either leads to the note below.
        if (VELK_Msg_GetDataAt(request.body.Handle(), kRecordParameters, 0, parameters.Target()) >=
                0 &&
            VELK_Msg_GetDataAt(parameters.Handle(), kRecordEvent, 0, event->Target()) >= 0) {
            eventId = EventIdOf(event->Handle());
            // The receivers are fixed here, when the request arrives: an endpoint that registers
            // while the jobs wait does not get this event. Each has its own job, so a silent one
            // does not delay the others while threads are free.
            const std::set<std::string> endpoints = EndpointsFor(eventId);
            for (const std::string& endpoint : endpoints) {
                m_deliverer->Post([this, endpoint, eventId, event] {
                    SendEvent(endpoint, eventId, kMsgIdEvent, *event);
                });
            }
            // Counts the endpoints chosen, not those reached; SendEvent records the outcome of
            // each delivery later.
            answer.note = "event " + std::to_string(eventId) + " to " +
                          std::to_string(endpoints.size()) + " endpoints";
        } else {
            answer.note = "no event record in the parameters";
        }
        return false; // answered like any command, by the families after this one
    }

    bool ServeControl(const Request& request, Answer& answer) {
        const auto text =
            request.hasBody ? TextItem(request.body.Handle(), kItemControlLine) : std::nullopt;
        // A missing body or text item gives an empty word list, which the check below refuses
        // before anything reads words[0].
        const ScriptLine line{"control", SplitWords(text.value_or(std::string()))};
        // The last family that takes control lines: what is not an event is refused.
        try {
            if (line.words.empty() || line.words[0] != "event") {
                throw ScriptError("not a control line: '" + text.value_or(std::string()) + "'");
            }
            // Parsing comes first, so a malformed line throws before anything is queued and is
            // refused with the parser's message as the note.
            Inject(ParseEvent(line));
        } catch (const ScriptError& e) {
            answer.kind = Answer::Kind::Refuse;
            answer.refusalCode = 1;
            answer.note = e.what();
            return true;
        }
        // Success means that the line was well formed. The delivery runs later, and its result
        // appears only in the record.
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        return true;
    }

    // Sends one event and records the acknowledgement.
    void SendEvent(const std::string& endpoint, uint32_t eventId, int msgId,
                   const OwnedRecord& event) const {
        // Blocks this delivery thread until the endpoint answers or the call times out. The last
        // argument says that the answer begins with a record, without an int before it.
        const DeliveryReply reply =
            m_deliverer->Send(EndpointId(endpoint), msgId, true, event.Handle(), false);
        // The event has been sent by now; only the description is skipped.
        if (!m_deliverer->core().Describes()) {
            return;
        }
        // The object stays open while fields are added; the closing brace comes with the
        // RecordLine call.
        std::string json = "{\"delivery\":\"event\",\"to\":" + JsonString(endpoint) +
                           ",\"msg_id\":" + std::to_string(msgId) +
                           ",\"event_id\":" + std::to_string(eventId) +
                           ",\"answered\":" + (reply.answered ? "true" : "false");
        std::string log = "delivery of event " + std::to_string(eventId) + " to " + endpoint;
        if (reply.hasLead) {
            json += ",\"reply_lead\":" + std::to_string(reply.lead);
        }
        if (reply.hasRecord) {
            uint32_t name = 0;
            int32_t kind = 0;
            int32_t result = 0;
            VELK_Msg_GetNameID(reply.record.Handle(), &name);
            VELK_Msg_GetInt32At(reply.record.Handle(), kItemAckKind, 0, &kind);
            VELK_Msg_GetInt32At(reply.record.Handle(), kItemResultCode, 0, &result);
            // Both are written as unsigned, so a result of -1 appears as 4294967295.
            json += ",\"ack_record\":" + std::to_string(name) +
                    ",\"ack_kind\":" + std::to_string(static_cast<uint32_t>(kind)) +
                    ",\"ack_result\":" + std::to_string(static_cast<uint32_t>(result));
            // The record's ID alone decides the wording: an acknowledgement that carries a failure
            // code still logs as acknowledged, and the code shows only in ack_result.
            log += name == kAckRecord ? " -> acknowledged" : " -> answered";
        } else {
            // Tells an answer without a readable record from no answer at all.
            log += reply.answered ? " -> no record" : " -> no answer";
        }
        m_deliverer->core().RecordLine(log, json + "}");
    }

    // Shared with the command results, so stopping it here ends their deliveries too. The
    // destructor's body runs before the members go, so jobs still finishing can use the table and
    // its lock.
    std::shared_ptr<Deliverer> m_deliverer;
    std::mutex m_mutex;
    // Event ID -> endpoint -> context keys registered there. Guarded by m_mutex.
    std::map<uint32_t, std::map<std::string, std::set<std::string>>> m_interest;
};

} // namespace

std::unique_ptr<Family> MakeEvents(std::shared_ptr<Deliverer> deliverer) {
    return std::make_unique<Events>(std::move(deliverer));
}

} // namespace velk_sim

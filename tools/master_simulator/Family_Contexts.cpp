// Contexts: creation (0x200D) gives a fresh context key and answers with the context record
// as the reply's report, the registration inside it as the request sent it; destruction
// (0x200E) ends a context this simulator made and refuses any other.
#include "Simulator.h"

#include <VELK_OS.h>

#include <mutex>
#include <set>
#include <string>

namespace velk_sim {
namespace {

constexpr int32_t kRequestCreate = 0x200D;
constexpr int32_t kRequestDestroy = 0x200E;

constexpr uint32_t kRecordRegistration = 0x10002;
constexpr uint32_t kRecordContext = 0x1000A;
constexpr uint32_t kItemContextKey = 0x207D3;
// The refusal of a context this simulator does not know.
constexpr int32_t kRefusalUnknownContext = 0x000F;

class Contexts : public Family {
public:
    const char* Name() const override { return "contexts"; }

    // Takes only requests whose body is the record it reads; any other gets the default.
    bool Serve(const Request& request, Answer& answer) override {
        if (!request.hasBody) {
            return false;
        }
        if (request.requestId == kRequestCreate && request.bodyId == kRecordRegistration) {
            Create(request, answer);
            return true;
        }
        if (request.requestId == kRequestDestroy && request.bodyId == kRecordContext) {
            Destroy(request, answer);
            return true;
        }
        return false;
    }

private:
    void Create(const Request& request, Answer& answer) {
        char key[37];
        velk::os::CreateRandomUuid(key);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_contexts.insert(key);
        }
        OwnedRecord context(kRecordContext);
        VELK_Msg_PutString(context.Handle(), kItemContextKey, key, 36);
        VELK_Msg_PutData(context.Handle(), request.body.Handle()); // the registration
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        VELK_Msg_PutInt32(answer.record.Handle(), kItemReportId,
                          static_cast<int32_t>(kRecordContext));
        VELK_Msg_PutData(answer.record.Handle(), context.Handle());
        answer.note = std::string("created context ") + key;
    }

    void Destroy(const Request& request, Answer& answer) {
        const std::string key =
            TextItem(request.body.Handle(), kItemContextKey).value_or(std::string());
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            known = m_contexts.erase(key) != 0;
        }
        if (known) {
            VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode,
                              static_cast<int32_t>(kResultOk));
            answer.note = "destroyed context " + key;
        } else {
            answer.kind = Answer::Kind::Refuse;
            answer.refusalCode = kRefusalUnknownContext;
            answer.note = "unknown context " + key;
        }
    }

    std::mutex m_lock;
    std::set<std::string> m_contexts; // keys of the live contexts; guarded by m_lock
};

} // namespace

std::unique_ptr<Family> MakeContexts(Core& /*core*/) {
    return std::make_unique<Contexts>();
}

} // namespace velk_sim

// Product registration (0x2002), log-off (0x204E) and unregistration (0x2003). Registration
// gives the product a fresh registration key and client session key and answers with the
// registration record; a session token in the request is checked for its trailer, and what
// the trailer says goes into the answer's note. Log-off and unregistration
// answer for the registrations this simulator made and refuse unknown ones with a result
// code.
#include "Simulator.h"

#include <VELK_OS.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velk_sim {
namespace {

constexpr int32_t kRequestRegister = 0x2002;
constexpr int32_t kRequestUnregister = 0x2003;
constexpr int32_t kRequestLogOff = 0x204E;

constexpr uint32_t kRecordProduct = 0x10001;
constexpr uint32_t kRecordRegistration = 0x10002;
constexpr uint32_t kRecordNumbers = 0x10003;
constexpr uint32_t kItemProductName = 0x20640;
constexpr uint32_t kItemProductId = 0x20641;
constexpr uint32_t kItemNumbers[] = {0x20899, 0x2089A, 0x2089B};
constexpr uint32_t kItemRegistrationKey = 0x2076D;
constexpr uint32_t kItemClientSessionKey = 0x2076E;
// The answer to a log-off or unregistration of a registration this simulator does not know.
constexpr int32_t kResultUnknownRegistration = static_cast<int32_t>(0xE0FF000F);
// The token's trailer: a zero byte before each of block length, process ID and thread ID,
// each big-endian.
constexpr size_t kTrailerBytes = 15;
// The longest token looked at; the client's buffer is smaller.
constexpr uint32_t kMaxTokenBytes = 4096;

uint32_t BigEndianAt(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// What a token's trailer says, for the log.
std::string DescribeToken(VELK_DataHandle product) {
    uint32_t length = 0;
    if (VELK_Msg_GetBinaryAt(product, kItemSessionToken, 0, nullptr, 0, &length) < 0) {
        return "token none";
    }
    if (length < kTrailerBytes || length > kMaxTokenBytes) {
        return "token unreadable length=" + std::to_string(length);
    }
    std::vector<unsigned char> token(length);
    VELK_Msg_GetBinaryAt(product, kItemSessionToken, 0, token.data(), length, &length);
    const unsigned char* trailer = token.data() + token.size() - kTrailerBytes;
    const uint32_t block = BigEndianAt(trailer + 1);
    const bool framed = trailer[0] == 0 && trailer[5] == 0 && trailer[10] == 0 &&
                        block <= token.size() - kTrailerBytes;
    std::string text = framed ? "token" : "token unframed";
    text += " length=" + std::to_string(token.size()) + " block=" + std::to_string(block) +
            " process=" + std::to_string(BigEndianAt(trailer + 6)) +
            " thread=" + std::to_string(BigEndianAt(trailer + 11));
    return text;
}

// A copy of the product's own items: its ID, name and numbers, nothing the request added.
OwnedRecord ProductOf(VELK_DataHandle sent) {
    OwnedRecord product(kRecordProduct);
    uint32_t id = 0;
    VELK_Msg_GetUInt32At(sent, kItemProductId, 0, &id);
    VELK_Msg_PutUInt32(product.Handle(), kItemProductId, id);
    uint32_t units = 0;
    if (VELK_Msg_GetWStringAt(sent, kItemProductName, 0, nullptr, 0, &units) >= 0) {
        velk::os::WString name(units, 0);
        VELK_Msg_GetWStringAt(sent, kItemProductName, 0, name.data(), units + 1, &units);
        VELK_Msg_PutWString(product.Handle(), kItemProductName, name.data(), units);
    }
    OwnedRecord sentNumbers;
    OwnedRecord numbers(kRecordNumbers);
    if (VELK_Msg_GetDataAt(sent, kRecordNumbers, 0, sentNumbers.Target()) >= 0) {
        for (uint32_t item : kItemNumbers) {
            uint32_t value = 0;
            VELK_Msg_GetUInt32At(sentNumbers.Handle(), item, 0, &value);
            VELK_Msg_PutUInt32(numbers.Handle(), item, value);
        }
    }
    VELK_Msg_PutData(product.Handle(), numbers.Handle());
    return product;
}

std::string NewKey() {
    char text[37];
    velk::os::CreateRandomUuid(text);
    return text;
}

class Registration : public Family {
public:
    const char* Name() const override { return "registration"; }

    // Takes only requests whose body is the record it reads; any other gets the default.
    bool Serve(const Request& request, Answer& answer) override {
        if (!request.hasBody) {
            return false;
        }
        if (request.requestId == kRequestRegister && request.bodyId == kRecordProduct) {
            Register(request, answer);
            return true;
        }
        if ((request.requestId == kRequestLogOff || request.requestId == kRequestUnregister) &&
            request.bodyId == kRecordRegistration) {
            End(request, answer);
            return true;
        }
        return false;
    }

private:
    struct Entry {
        std::string clientSessionKey;
        bool loggedOff = false;
    };

    void Register(const Request& request, Answer& answer) {
        const std::string registrationKey = NewKey();
        const std::string clientSessionKey = NewKey();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_registrations[registrationKey] = Entry{clientSessionKey, false};
        }
        OwnedRecord registration(kRecordRegistration);
        VELK_Msg_PutString(registration.Handle(), kItemRegistrationKey, registrationKey.data(),
                           static_cast<uint32_t>(registrationKey.size()));
        VELK_Msg_PutString(registration.Handle(), kItemClientSessionKey, clientSessionKey.data(),
                           static_cast<uint32_t>(clientSessionKey.size()));
        const OwnedRecord product = ProductOf(request.body.Handle());
        VELK_Msg_PutData(registration.Handle(), product.Handle());
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        VELK_Msg_PutData(answer.record.Handle(), registration.Handle());
        answer.note = "registered " + registrationKey + " client " + clientSessionKey + "; " +
                      DescribeToken(request.body.Handle());
    }

    void End(const Request& request, Answer& answer) {
        const std::string key =
            TextItem(request.body.Handle(), kItemRegistrationKey).value_or(std::string());
        const bool logOff = request.requestId == kRequestLogOff;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto found = m_registrations.find(key);
            known = found != m_registrations.end();
            if (known && logOff) {
                found->second.loggedOff = true;
            } else if (known) {
                m_registrations.erase(found);
            }
        }
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode,
                          known ? static_cast<int32_t>(kResultOk) : kResultUnknownRegistration);
        answer.note = std::string(known ? "" : "unknown registration; not ") +
                      (logOff ? "logged off " : "unregistered ") + key;
    }

    std::mutex m_lock;
    std::map<std::string, Entry> m_registrations; // by registration key; guarded by m_lock
};

} // namespace

std::unique_ptr<Family> MakeRegistration(Core& /*core*/) {
    return std::make_unique<Registration>();
}

} // namespace velk_sim

// Product registration through the master simulator: the product record as it arrives with
// and without the registration session, the registration read back into the host's record,
// and log-off and unregistration of known and unknown registrations.
#include "ClientSimTest.h"

#include "client_manager/VELK_ClientRecords.h"
#include "messaging/VELK_Delivery.h"

#include <MsgDump.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using client_sim_test::ClientSimTest;
using client_sim_test::SampleProduct;
using client_sim_test::Wide;

constexpr uint32_t kRegister = 0x2002;
constexpr uint32_t kUnregister = 0x2003;
constexpr uint32_t kLogOff = 0x204E;
constexpr int32_t kBlockBytes = 77;

// The value of "name=<decimal>" in a simulator note; -1 when absent.
long long NoteValue(const std::string& note, const std::string& name) {
    const size_t at = note.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atoll(note.c_str() + at + name.size() + 2);
}

// The host functions of the session. The prefix repeats g_prefixUnit; by default it has zero
// bytes, which the sender name must not keep.
const std::string kZeroPrefixUnit("\0PPP", 4);
std::string g_prefixUnit;
int32_t g_operateResult = 0;
void Prepare(unsigned char* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<unsigned char>(g_prefixUnit[i % g_prefixUnit.size()]);
    }
}
int32_t Operate(void*, const char*, size_t, unsigned char* out, int32_t, int32_t* outLength) {
    std::fill_n(out, kBlockBytes, static_cast<unsigned char>('S'));
    *outLength = kBlockBytes;
    return g_operateResult;
}

class Registration : public ClientSimTest {
protected:
    void SetUp() override {
        g_operateResult = 0;
        g_prefixUnit = kZeroPrefixUnit;
    }

    // Starts the simulator with `options` and the library with the session functions, and
    // registers the sample product; `sent` is the request as the simulator recorded it.
    void RegisterWithSession(const std::vector<std::string>& options,
                             velk_test::SimulatorRecord& sent) {
        ASSERT_TRUE(sim_.Start("", options));
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(&Prepare, &Operate, nullptr, 0));
        Attach();
        const ProductInfo info = SampleProduct();
        RegistrationInfo out{};
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &out));
        EXPECT_EQ(36u, std::strlen(out.clientSessionKey));
        const auto requests = RequestsOf(kRegister);
        ASSERT_EQ(1u, requests.size());
        sent = requests[0];
    }
};

TEST_F(Registration, WithoutSessionNamesProcessAndThread) {
    StartBoth();
    const ProductInfo info = SampleProduct();
    RegistrationInfo out;
    std::memset(&out, 0, sizeof out);
    out.product.localValue1 = 0xAAAA;
    out.product.localValue2 = 0xBBBB;
    out.product.localText[0] = 'H';
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &out));

    const auto requests = RequestsOf(kRegister);
    ASSERT_EQ(1u, requests.size());
    const std::string body = requests[0].Text("body");
    EXPECT_EQ(Manager().RPCName(), requests[0].Text("sender"));
    EXPECT_NE(std::string::npos,
              body.find("0x20af8 uint32 " + std::to_string(velk_test::ThreadId())))
        << body;
    EXPECT_NE(std::string::npos,
              body.find("0x20a60 uint32 " + std::to_string(velk_test::ProcessId())))
        << body;
    for (const char* absent : {"0x20a99", "0x20a8e", "0x20a96"}) {
        EXPECT_EQ(std::string::npos, body.find(absent)) << absent;
    }
    EXPECT_EQ(std::string::npos, requests[0].Text("note").find("token length"));
    EXPECT_TRUE(Traced("RPC NAME IS NULL"));

    // Keys the master assigned, the product as it came back, the host's local members kept.
    const std::string note = requests[0].Text("note");
    EXPECT_EQ(36u, std::strlen(out.registrationKey));
    EXPECT_EQ(36u, std::strlen(out.clientSessionKey));
    EXPECT_NE(std::string::npos, note.find(std::string("registered ") + out.registrationKey));
    EXPECT_NE(std::string::npos, note.find(std::string("client ") + out.clientSessionKey));
    EXPECT_EQ(Wide(info.productName), Wide(out.product.productName));
    EXPECT_EQ(info.productId, out.product.productId);
    EXPECT_EQ(1105u, out.product.numbers[2]);
    EXPECT_EQ(0xAAAAu, out.product.localValue1);
    EXPECT_EQ(0xBBBBu, out.product.localValue2);
    EXPECT_EQ('H', out.product.localText[0]);
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::RegisterProductInfo, 0x20ff0000"));

    // Every registration traces it again.
    RegistrationInfo second{};
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &second));
    int traced = 0;
    for (const auto& line : log_.Lines()) {
        traced += line.text == "RPC NAME IS NULL" ? 1 : 0;
    }
    EXPECT_EQ(2, traced);
    EXPECT_STRNE(out.registrationKey, second.registrationKey);
}

TEST_F(Registration, WithSessionCarriesTheToken) {
    // The sender name's bytes are what this test looks at; the simulator withholds them unless
    // asked.
    velk_test::SimulatorRecord sent;
    ASSERT_NO_FATAL_FAILURE(RegisterWithSession({"--record-secrets"}, sent));
    const std::string body = sent.Text("body");
    EXPECT_NE(std::string::npos,
              body.find("0x20af8 uint32 " + std::to_string(velk_test::ThreadId())));
    EXPECT_NE(std::string::npos, body.find("0x20a99 binary ["));
    EXPECT_NE(std::string::npos, body.find("0x20a8e int32 5"));
    EXPECT_NE(std::string::npos, body.find("0x20a96 int32 256"));
    EXPECT_EQ(std::string::npos, body.find("0x20a60"));
    EXPECT_FALSE(Traced("RPC NAME IS NULL"));

    // The sender name is the token's first 36 bytes with its zero bytes replaced.
    const std::string sender = sent.Text("sender");
    ASSERT_EQ(36u, sender.size());
    EXPECT_EQ(std::string::npos, sender.find('\0'));
    EXPECT_EQ(std::string::npos, sender.find_first_not_of("P" + std::string(1, sender[0])));

    // The trailer names the block, this process and the registering thread.
    const std::string note = sent.Text("note");
    EXPECT_NE(std::string::npos, note.find("; token length=")) << note;
    EXPECT_EQ(kBlockBytes, NoteValue(note, "block")) << note;
    EXPECT_EQ(velk_test::ProcessId(), NoteValue(note, "process")) << note;
    EXPECT_EQ(velk_test::ThreadId(), NoteValue(note, "thread")) << note;
    const long long length = NoteValue(note, "length");
    EXPECT_GT(length, 36 + kBlockBytes + 15);
    EXPECT_NE(std::string::npos, body.find("0x20a99 binary [" + std::to_string(length) + "]"));
}

// The session token is the registration's password: the simulator keeps it out of its log
// and its record unless asked, in every form it could take there, yet shows that it came and
// what its trailer says.
struct PrefixCase {
    const char* name;
    // The prefix repeats it. No zero byte: the sender is the token's first 36 bytes unchanged.
    std::string unit;
    std::string escaped; // the unit as JSON writes it
    friend void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
};

class WithheldToken : public Registration, public testing::WithParamInterface<PrefixCase> {};

// The token that the session functions above build, from the length the simulator noted.
std::string SentToken(size_t length) {
    std::string token;
    for (size_t i = 0; i + kBlockBytes + 15 < length; ++i) {
        token += g_prefixUnit[i % g_prefixUnit.size()];
    }
    token.append(kBlockBytes, 'S');
    for (const uint32_t value :
         {static_cast<uint32_t>(kBlockBytes), velk_test::ProcessId(), velk_test::ThreadId()}) {
        token += '\0';
        for (int shift = 24; shift >= 0; shift -= 8) {
            token += static_cast<char>(value >> shift);
        }
    }
    return token;
}

TEST_P(WithheldToken, StaysOutOfTheLogAndTheRecord) {
    g_prefixUnit = GetParam().unit;
    velk_test::SimulatorRecord sent;
    ASSERT_NO_FATAL_FAILURE(RegisterWithSession({}, sent));

    const std::string note = sent.Text("note");
    const long long length = NoteValue(note, "length");
    ASSERT_GT(length, 36 + kBlockBytes + 15) << note;
    EXPECT_EQ(kBlockBytes, NoteValue(note, "block")) << note;
    EXPECT_EQ(velk_test::ProcessId(), NoteValue(note, "process")) << note;
    EXPECT_EQ(velk_test::ThreadId(), NoteValue(note, "thread")) << note;
    EXPECT_EQ("<session token: 36 bytes>", sent.Text("sender"));
    const std::string body = sent.Text("body");
    EXPECT_NE(std::string::npos,
              body.find("0x20a99 binary [" + std::to_string(length) + "] <session token>\n"))
        << body;
    EXPECT_NE(std::string::npos, body.find("0x20a8e int32 5")) << body;

    const std::string token = SentToken(static_cast<size_t>(length));
    ASSERT_EQ(static_cast<size_t>(length), token.size());
    std::string escapedSender;
    for (size_t i = 0; i < 36; i += GetParam().unit.size()) {
        escapedSender += GetParam().escaped;
    }
    const struct {
        const char* what;
        std::string text;
    } forms[] = {
        {"the token", token},
        {"the sender", token.substr(0, 36)},
        {"the sender as JSON", escapedSender},
        {"the token in hex", velk_test::DumpedBytes(token)},
        {"the token's first bytes in hex", velk_test::DumpedBytes(token.substr(0, 8))},
        {"the session block in hex",
         velk_test::DumpedBytes(token.substr(token.size() - 15 - kBlockBytes, kBlockBytes))},
    };
    for (const auto& [file, text] :
         {std::pair<const char*, std::string>{"log", sim_.Log()}, {"record", sim_.RecordText()}}) {
        for (const auto& form : forms) {
            EXPECT_EQ(std::string::npos, text.find(form.text))
                << "the " << file << " holds " << form.what << ":\n"
                << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, WithheldToken,
    testing::Values(PrefixCase{"printablePrefix", "Pq7x", "Pq7x"},
                    // A quote, a control byte and a backslash, which JSON escapes.
                    PrefixCase{"prefixThatJsonEscapes", "P\"\x01\\", "P\\\"\\u0001\\\\"}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

TEST_F(Registration, FailingSessionSendsNothing) {
    ASSERT_TRUE(sim_.Start(""));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(&Prepare, &Operate, nullptr, 0));
    g_operateResult = -3;
    const ProductInfo info = SampleProduct();
    RegistrationInfo out = client_test::Filled<RegistrationInfo>();
    EXPECT_EQ(0xFFFFFFFDu, VELK_CLI_RegisterProductInfo(&info, &out));
    EXPECT_TRUE(sim_.Records().empty());
    EXPECT_TRUE(client_test::Untouched(out));
}

TEST_F(Registration, FailureLeavesTheHostRecordAlone) {
    StartBoth("on 0x2002 refuse 0x12345\n");
    const ProductInfo info = SampleProduct();
    RegistrationInfo out = client_test::Filled<RegistrationInfo>();
    EXPECT_EQ(0xE0232345u, VELK_CLI_RegisterProductInfo(&info, &out));
    EXPECT_TRUE(client_test::Untouched(out));
}

// A reply without the registration record: success all the same, with empty keys and the
// product as the host had it.
TEST_F(Registration, ReplyWithoutRecordEmptiesTheKeys) {
    StartBoth("on 0x2002 reply result 0x20ff0000\n");
    const ProductInfo info = SampleProduct();
    RegistrationInfo out;
    std::memset(&out, 0, sizeof out);
    std::strcpy(out.registrationKey, "old key");
    out.product.productId = 99;
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &out));
    EXPECT_STREQ("", out.registrationKey);
    EXPECT_STREQ("", out.clientSessionKey);
    EXPECT_EQ(99u, out.product.productId);
}

TEST_F(Registration, LogOffAndUnregisterKnownAndUnknown) {
    StartBoth();
    RegistrationInfo registration = Register();
    const RegistrationInfo before = registration;
    RegistrationInfo stranger = registration;
    std::strcpy(stranger.registrationKey, "00000000-0000-0000-0000-000000000000");

    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ProductLogOff(&registration));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_ProductLogOff(&stranger));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnregisterProductInfo(&registration));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_UnregisterProductInfo(&registration));
    EXPECT_EQ(0, std::memcmp(&before, &registration, sizeof before));

    // Both carry the registration record from the callback endpoint.
    for (uint32_t id : {kLogOff, kUnregister}) {
        const auto requests = RequestsOf(id);
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(Manager().RPCName(), requests[0].Text("sender"));
        EXPECT_EQ(0x10002u, requests[0].Number("body_id"));
        EXPECT_NE(std::string::npos,
                  requests[0].Text("body").find(std::string("0x2076d string \"") +
                                                registration.registrationKey + "\""));
    }
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::ProductLogOff, 0x20ff0000"));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::UnregisterProductInfo, 0xe0ff000f"));
}

// Tokens that no client of this library sends: the simulator reads no byte outside them and
// says what it found.
struct TokenCase {
    const char* name;
    std::vector<uint8_t> token;
    const char* note; // the end of the simulator's note
    friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class OddToken : public Registration, public testing::WithParamInterface<TokenCase> {};

TEST_P(OddToken, IsDescribedWithoutReadingBeyondIt) {
    StartBoth();
    VELK_DataHandleWrapper product(velk_client::kRecordProduct);
    velk_client::PutProductItems(SampleProduct(), product);
    product.Put(0x20A99, std::span<const uint8_t>(GetParam().token));
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_client::WriteRequest(Manager().RPCName(), velk_client::kRecordProduct, product, request);
    VELK_DataHandleWrapper reply;
    EXPECT_EQ(VELK_RESULT_OK, velk_client::SendRequestWithData(kRegister, request, reply, nullptr));
    const auto requests = RequestsOf(kRegister);
    ASSERT_EQ(1u, requests.size());
    const std::string note = requests[0].Text("note");
    const std::string expected = GetParam().note;
    ASSERT_GE(note.size(), expected.size());
    EXPECT_EQ(expected, note.substr(note.size() - expected.size())) << note;
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, OddToken,
    testing::Values(TokenCase{"shorterThanItsTrailer", std::vector<uint8_t>(14, 0),
                              "token unreadable length=14"},
                    TokenCase{"longerThanAnyClientBuffer", std::vector<uint8_t>(5000, 0),
                              "token unreadable length=5000"},
                    // A trailer that claims a block longer than the token holds.
                    TokenCase{"blockLongerThanToken",
                              {0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2},
                              "token unframed length=15 block=255 process=1 thread=2"},
                    TokenCase{"emptyBlock",
                              {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2},
                              "token length=15 block=0 process=1 thread=2"}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

} // namespace

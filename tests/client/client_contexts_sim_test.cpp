// Contexts through the master simulator: from the master, around a known key without a
// master, and their end.
#include "ClientSimTest.h"

#include <string>

namespace {

using client_sim_test::ClientSimTest;
using client_sim_test::SampleProduct;
using client_sim_test::Wide;

// The scripts given to StartBoth below spell this ID out again as the text "0x200D", so both
// spellings have to change together.
constexpr uint32_t kCreate = 0x200D;
constexpr uint32_t kDestroy = 0x200E;

class Contexts : public ClientSimTest {};

TEST_F(Contexts, FromTheMasterAndBack) {
    StartBoth();
    RegistrationInfo registration = Register();
    registration.product.localValue1 = 5; // never sent, so never back
    // Filled with marker bytes rather than zeros, so the zero checks on the local members below
    // can pass only if the call wrote them.
    ClientContext context = client_test::Filled<ClientContext>();
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_CreateContext(&registration, &context));

    const auto created = RequestsOf(kCreate);
    // An ASSERT, because created[0] is read next and must exist.
    ASSERT_EQ(1u, created.size());
    EXPECT_EQ(0x10002u, created[0].Number("body_id"));
    EXPECT_EQ(created[0].Text("note"), std::string("created context ") + context.contextKey);
    EXPECT_EQ(36u, std::strlen(context.contextKey));
    EXPECT_STREQ(registration.registrationKey, context.registration.registrationKey);
    EXPECT_STREQ(registration.clientSessionKey, context.registration.clientSessionKey);
    const ProductInfo& product = context.registration.product;
    EXPECT_EQ(Wide(registration.product.productName), Wide(product.productName));
    EXPECT_EQ(registration.product.productId, product.productId);
    EXPECT_EQ(0,
              std::memcmp(registration.product.numbers, product.numbers, sizeof product.numbers));
    // The caller's struct held 5 here. Getting 0 back shows that the product comes from the
    // master's reply and is not a copy of the argument.
    EXPECT_EQ(0u, product.localValue1);
    EXPECT_EQ(0u, product.localValue2);
    EXPECT_EQ(0, product.localText[0]);

    // The context travels back whole: the master knows its key and its registration.
    const ClientContext before = context;
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyContext(&context));
    // The call leaves the caller's struct as it was, byte for byte, so the second destroy below
    // presents the same key again.
    EXPECT_EQ(0, std::memcmp(&before, &context, sizeof context));
    const auto destroyed = RequestsOf(kDestroy);
    ASSERT_EQ(1u, destroyed.size());
    EXPECT_EQ(0x1000Au, destroyed[0].Number("body_id"));
    const std::string body = destroyed[0].Text("body");
    // The search text has the opening quote but no closing one, so it matches a value that begins
    // with the key.
    EXPECT_NE(std::string::npos, body.find(std::string("0x207d3 string \"") + context.contextKey));
    EXPECT_NE(std::string::npos,
              body.find(std::string("0x2076e string \"") + registration.clientSessionKey));
    EXPECT_NE(std::string::npos, body.find("0x2089b uint32 1105"));

    // Known no more: refused, with the master's code.
    EXPECT_EQ(0xE023000Fu, VELK_CLI_DestroyContext(&context));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::DestroyContext, 0xe023000f"));
}

TEST_F(Contexts, ReplyWithoutReportGivesAnEmptyContext) {
    // The scripted reply carries a result code but no report. That code comes back from the call
    // unchanged, and the marker bytes in the context are replaced by zeros.
    StartBoth("on 0x200D reply result 0x20ff0007\n");
    const RegistrationInfo registration = Register();
    ClientContext context = client_test::Filled<ClientContext>();
    EXPECT_EQ(0x20FF0007u, VELK_CLI_CreateContext(&registration, &context));
    const ClientContext zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &context, sizeof context));
}

TEST_F(Contexts, FailureLeavesTheContextAlone) {
    // The refusal number ends up in the low digits of the returned code: 3 gives 0xE0230003.
    // Unlike the reply without a report, a refusal must not even clear the context.
    StartBoth("on 0x200D refuse 3\n");
    const RegistrationInfo registration = Register();
    ClientContext context = client_test::Filled<ClientContext>();
    EXPECT_EQ(0xE0230003u, VELK_CLI_CreateContext(&registration, &context));
    EXPECT_TRUE(client_test::Untouched(context));
}

// Around a key the host has, with no master running: the key's first 36 characters and a
// copy of the registration, local members included.
TEST_F(Contexts, AroundAKnownKeyNeedsNoMaster) {
    // Only the client library is initialised here. StartBoth is left out so that no master is
    // there to answer.
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    RegistrationInfo registration;
    std::memset(&registration, 0, sizeof registration);
    std::strcpy(registration.registrationKey, "registration-key");
    std::strcpy(registration.clientSessionKey, "client-session-key");
    registration.product = SampleProduct();
    const std::string key = "0123456789012345678901234567890123456789"; // 40 characters
    ClientContext context = client_test::Filled<ClientContext>();

    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_CreateContextWithContextKey(&registration, key.c_str(), &context));
    // Of the 40 characters, the last four, "6789", are dropped, and the stored key ends in
    // "012345".
    EXPECT_EQ(key.substr(0, 36), context.contextKey);
    // This text is 16 characters long, so its terminator sits at index 16 and index 17, checked
    // below, is the first byte behind it.
    EXPECT_STREQ("registration-key", context.registration.registrationKey);
    EXPECT_STREQ("client-session-key", context.registration.clientSessionKey);
    const ProductInfo& product = context.registration.product;
    EXPECT_EQ(Wide(registration.product.productName), Wide(product.productName));
    EXPECT_EQ(0x4711u, product.productId);
    EXPECT_EQ(1105u, product.numbers[2]);
    // Unlike in the context from the master, the local members survive here, because the
    // registration is copied within the process.
    EXPECT_EQ(0x1111u, product.localValue1);
    EXPECT_EQ(0x2222u, product.localValue2);
    EXPECT_EQ('L', product.localText[0]);
    EXPECT_EQ(0, product.localText[1]);
    // Not zero-filled first: behind a terminator the bytes stay.
    EXPECT_EQ(client_test::kMarkerByte,
              static_cast<unsigned char>(context.registration.registrationKey[17]));
    // The entry line shows the key as passed in, all 40 characters, not the shortened one.
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::CreateContext, " + key));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::CreateContext, "));
    // A successful return alone would not show that the master was left out, so the whole log is
    // searched for a sign of a request.
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("SendRequest")) << line.text;
    }
}

} // namespace

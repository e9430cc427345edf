// The records that products, registrations and contexts travel in: their layout, and reading
// them back into the host's structures.
#include "client_manager/VELK_ClientRecords.h"

#include "ClientTestUtil.h"

#include <VELK_ClientLibrary.h>
#include <VELK_Msg.h>

#include <MsgDump.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace velk_client;

// Checks the Put functions that build nested data records from the host structs and the Read
// functions that turn them back. SampleRegistration supplies one registration with values in both
// the travelling and the local members. The write tests dump the record or take an item out of it,
// the read tests start from pre-filled or oversized data, and one test goes both ways. The tests
// share no state, as each builds its own structs and handles.
void SetName(VELK_WCHAR (&field)[VELK_PRODUCT_NAME_SIZE], const VELK_WCHAR* name) {
    size_t i = 0;
    // The name must fit the field together with its terminator; units after the terminator keep
    // their old values.
    for (; name[i] != 0; ++i) {
        field[i] = name[i];
    }
    field[i] = 0;
}

RegistrationInfo SampleRegistration() {
    RegistrationInfo r;
    // Clears the unused tails of the arrays as well, because later tests compare these structs
    // byte by byte.
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.registrationKey, "11111111-2222-3333-4444-555555555555");
    std::strcpy(r.clientSessionKey, "66666666-7777-8888-9999-000000000000");
    SetName(r.product.productName, VELK_WTEXT("Product"));
    r.product.productId = 42;
    r.product.numbers[0] = 7;
    r.product.numbers[1] = 8;
    r.product.numbers[2] = 1105;
    // Non-zero, so that a local member written by mistake would show up in the dump or the
    // comparison.
    r.product.localValue1 = 0xAAAA;
    r.product.localValue2 = 0xBBBB;
    r.product.localText[0] = 'L';
    return r;
}

// The dump is compared as one exact text, so nesting, ids, types and item order are all fixed: the
// product id 0x20641 comes before the name 0x20640, and the three numbers sit in a record of their
// own.
TEST(Records, ContextRecordLayout) {
    ClientContext context;
    std::memset(&context, 0, sizeof context);
    std::strcpy(context.contextKey, "ctx");
    context.registration = SampleRegistration();
    VELK_DataHandleWrapper parent(0x10005u);
    PutContextRecord(context, parent);
    // Local members do not travel.
    EXPECT_EQ(velk_test::DumpText(parent.Handle()),
              "record 0x10005 {\n"
              "  0x1000a record {\n"
              "    0x207d3 string \"ctx\"\n"
              "    0x10002 record {\n"
              "      0x2076d string \"11111111-2222-3333-4444-555555555555\"\n"
              "      0x2076e string \"66666666-7777-8888-9999-000000000000\"\n"
              "      0x10001 record {\n"
              "        0x20641 uint32 42 (0x2a)\n"
              "        0x20640 wstring \"Product\"\n"
              "        0x10003 record {\n"
              "          0x20899 uint32 7 (0x7)\n"
              "          0x2089a uint32 8 (0x8)\n"
              "          0x2089b uint32 1105 (0x451)\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}\n");
}

TEST(Records, KeysWithoutTerminatorStopAtTheirField) {
    ClientContext context;
    // The bytes after contextKey are 'k' too, so a copy that looked for a terminator would run on
    // into the registration; the expected key ends after 36 characters.
    std::memset(&context, 'k', sizeof context); // no NUL anywhere in the keys
    VELK_DataHandleWrapper record(kRecordContext);
    PutContextItems(context, record);
    std::string key;
    record.Get(kItemContextKey, key);
    EXPECT_EQ(std::string(36, 'k'), key);
}

TEST(Records, ContextSurvivesWriteAndRead) {
    ClientContext context;
    std::memset(&context, 0, sizeof context);
    std::strcpy(context.contextKey, "0123456789abcdef0123456789abcdef0123");
    context.registration = SampleRegistration();
    VELK_DataHandleWrapper parent;
    PutContextRecord(context, parent);
    VELK_DataHandleWrapper record;
    VELK_DataHandle handle = record.Handle();
    // The context record is taken out of its parent first, because ReadContextRecord expects the
    // record itself, while ReadRegistrationRecord is given the reply that encloses its record.
    ASSERT_GE(parent.Get(kRecordContext, handle), 0);

    ClientContext read = client_test::Filled<ClientContext>();
    ReadContextRecord(record, read);
    ClientContext expected = context;
    // Zero-filled first: the local members stay zero.
    expected.registration.product.localValue1 = 0;
    expected.registration.product.localValue2 = 0;
    expected.registration.product.localText[0] = 0;
    // Covers the array tails behind the terminators too, so anything left over from the earlier
    // contents of read fails the test.
    EXPECT_EQ(0, std::memcmp(&expected, &read, sizeof read));
}

TEST(Records, RegistrationReadKeepsLocalMembers) {
    const RegistrationInfo sent = SampleRegistration();
    VELK_DataHandleWrapper reply;
    VELK_DataHandleWrapper record(kRecordRegistration);
    PutRegistrationItems(sent, record);
    reply.Put(record);

    RegistrationInfo out;
    std::memset(&out, 0, sizeof out);
    out.product.localValue1 = 1;
    out.product.localValue2 = 2;
    // Longer than "Product", so the old tail would show if the read did not terminate the shorter
    // name.
    SetName(out.product.productName, VELK_WTEXT("a much longer name than the reply's"));
    out.product.localText[0] = 'X';
    ReadRegistrationRecord(reply, out);
    EXPECT_STREQ(sent.registrationKey, out.registrationKey);
    EXPECT_STREQ(sent.clientSessionKey, out.clientSessionKey);
    EXPECT_EQ(42u, out.product.productId);
    EXPECT_EQ(std::basic_string<VELK_WCHAR>(VELK_WTEXT("Product")),
              std::basic_string<VELK_WCHAR>(out.product.productName));
    EXPECT_EQ(1105u, out.product.numbers[2]);
    EXPECT_EQ(1u, out.product.localValue1);
    EXPECT_EQ(2u, out.product.localValue2);
    EXPECT_EQ('X', out.product.localText[0]);
}

// With an empty reply the two keys become empty strings, while the product keeps every byte it
// had.
TEST(Records, MissingRegistrationEmptiesTheKeysOnly) {
    RegistrationInfo out = SampleRegistration();
    const RegistrationInfo before = out;
    VELK_DataHandleWrapper reply;
    ReadRegistrationRecord(reply, out);
    EXPECT_STREQ("", out.registrationKey);
    EXPECT_STREQ("", out.clientSessionKey);
    EXPECT_EQ(0, std::memcmp(&before.product, &out.product, sizeof out.product));
}

TEST(Records, LongTextsAreCutToTheirFields) {
    VELK_DataHandleWrapper record(kRecordContext);
    record.Put(kItemContextKey, std::string(40, 'c'));
    VELK_DataHandleWrapper registration(kRecordRegistration);
    registration.Put(kItemRegistrationKey, std::string(40, 'r'));
    VELK_DataHandleWrapper product(kRecordProduct);
    product.Put(kItemProductName, std::basic_string<VELK_WCHAR>(200, 'n'));
    registration.Put(product);
    record.Put(registration);

    // Left uninitialised on purpose of the read: the strings compared below end correctly only if
    // ReadContextRecord writes their terminators.
    ClientContext out;
    ReadContextRecord(record, out);
    EXPECT_EQ(std::string(36, 'c'), out.contextKey);
    EXPECT_EQ(std::string(36, 'r'), out.registration.registrationKey);
    // Of the 200 units sent 127 remain, followed by the terminator; the 40-character keys are cut
    // to 36 in the same way.
    EXPECT_EQ(127u, std::basic_string<VELK_WCHAR>(out.registration.product.productName).size());
}

} // namespace

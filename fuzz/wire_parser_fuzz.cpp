// libFuzzer target for the message-buffer wire parser. Any bytes must be refused with
// VELK_MSG_E_MALFORMED or VELK_MSG_E_LIMIT, target untouched, or parse into a record that
// serialises back to exactly the same bytes and dumps without failing.
#include <VELK_Msg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsZero(const VELK_DataHandle& h) {
    return h.opaque[0] == 0 && h.opaque[1] == 0;
}

void CheckRoundTrip(VELK_DataHandle h, const uint8_t* data, uint32_t size) {
    uint32_t length = 0;
    Check(VELK_Msg_Serialize(h, nullptr, 0, &length) == VELK_MSG_E_BUFFER);
    Check(length == size);
    std::vector<uint8_t> bytes(length);
    Check(VELK_Msg_Serialize(h, bytes.data(), length, &length) == VELK_MSG_OK);
    Check(std::memcmp(bytes.data(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    const auto n = static_cast<uint32_t>(size);

    VELK_DataHandle h{};
    const int32_t rc = VELK_Msg_Parse(data, n, &h);
    if (rc != VELK_MSG_OK) {
        Check(rc == VELK_MSG_E_MALFORMED || rc == VELK_MSG_E_LIMIT);
        Check(IsZero(h));
        return 0;
    }
    CheckRoundTrip(h, data, n);

    uint32_t length = 0;
    Check(VELK_Msg_Dump(h, nullptr, 0, &length) == VELK_MSG_OK);
    std::vector<char> text(length + 1);
    Check(VELK_Msg_Dump(h, text.data(), length + 1, &length) == VELK_MSG_OK);
    Check(text[length] == '\0');

    // Parsing again into the live handle replaces its record in place.
    const VELK_DataHandle before = h;
    Check(VELK_Msg_Parse(data, n, &h) == VELK_MSG_OK);
    Check(std::memcmp(&before, &h, sizeof h) == 0);
    CheckRoundTrip(h, data, n);

    // The record reads as itself under its own name ID unless it nests a record of that ID;
    // either way the copy round-trips through the wire form.
    uint32_t nameId = 0;
    Check(VELK_Msg_GetNameID(h, &nameId) == VELK_MSG_OK);
    VELK_DataHandle nested{};
    if (VELK_Msg_GetDataAt(h, nameId, 0, &nested) == VELK_MSG_OK) {
        Check(VELK_Msg_Serialize(nested, nullptr, 0, &length) == VELK_MSG_E_BUFFER);
        std::vector<uint8_t> bytes(length);
        Check(VELK_Msg_Serialize(nested, bytes.data(), length, &length) == VELK_MSG_OK);
        VELK_DataHandle again{};
        Check(VELK_Msg_Parse(bytes.data(), length, &again) == VELK_MSG_OK);
        Check(VELK_Msg_DestroyDataHandle(&again) == VELK_MSG_OK);
        Check(VELK_Msg_DestroyDataHandle(&nested) == VELK_MSG_OK);
    }

    Check(VELK_Msg_DestroyDataHandle(&h) == VELK_MSG_OK);
    Check(VELK_Msg_DestroyDataHandle(&h) == VELK_MSG_E_HANDLE);
    return 0;
}

// libFuzzer target for the message-buffer wire parser. Any bytes must be refused with
// VELK_MSG_E_MALFORMED or VELK_MSG_E_LIMIT, target untouched, or parse into a record that
// serialises back to exactly the same bytes, reads consistently by (name ID, index) and dumps
// without failing.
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

// Name IDs taken from the input, read index after index (which moves the lookup cursors), in
// turn and backwards: every read agrees with GetSizeOf and with the other orders.
void CheckLookups(VELK_DataHandle h, const uint8_t* data, uint32_t size) {
    constexpr uint32_t kNames = 4;
    constexpr uint32_t kMaxReads = 4096; // per name, so that big inputs stay quick
    uint32_t names[kNames] = {};
    uint32_t counts[kNames] = {};
    for (uint32_t n = 0; n < kNames; ++n) {
        // Where name IDs sit in a record of numbers: after the 12-byte header, 9 bytes apart.
        const uint32_t at = 12 + 9 * n;
        if (at + 4 <= size) {
            std::memcpy(&names[n], data + at, 4);
        }
        Check(VELK_Msg_GetSizeOf(h, names[n], &counts[n]) == VELK_MSG_OK);
        counts[n] = counts[n] < kMaxReads ? counts[n] : kMaxReads;
    }
    std::vector<uint32_t> types[kNames];
    for (uint32_t i = 0; i <= kMaxReads; ++i) {
        bool any = false;
        for (uint32_t n = 0; n < kNames; ++n) {
            if (i > counts[n]) {
                continue;
            }
            any = true;
            uint32_t type = 0;
            const int32_t rc = VELK_Msg_GetTypeAt(h, names[n], i, &type);
            if (i < counts[n]) {
                Check(rc == VELK_MSG_OK && type >= VELK_MSG_TYPE_UINT32 &&
                      type <= VELK_MSG_TYPE_DATA);
                types[n].push_back(type);
            } else {
                uint32_t total = 0;
                Check(VELK_Msg_GetSizeOf(h, names[n], &total) == VELK_MSG_OK);
                Check(total > kMaxReads || rc == VELK_MSG_E_NOT_FOUND);
            }
        }
        if (!any) {
            break;
        }
    }
    for (uint32_t n = 0; n < kNames; ++n) {
        for (uint32_t i = counts[n]; i-- > 0;) {
            uint32_t type = 0;
            Check(VELK_Msg_GetTypeAt(h, names[n], i, &type) == VELK_MSG_OK);
            Check(type == types[n][i]);
        }
    }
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
    CheckLookups(h, data, n);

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

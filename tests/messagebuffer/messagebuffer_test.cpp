// Tests of the message-buffer library through its C interface.
#include <VELK_Msg.h>

#include "VELK_OS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using velk::os::WString;

// Both words must be zero. The tests use this to tell a handle that was left unfilled, or that a
// successful destroy has cleared, from one that was filled.
bool IsZero(const VELK_DataHandle& h) {
    return h.opaque[0] == 0 && h.opaque[1] == 0;
}
// Compares the handle values bit for bit, not the records they name. Two shares of one record
// therefore count as different, which ShareNamesOneRecordAndDuplicateCopiesIt relies on.
bool Same(const VELK_DataHandle& a, const VELK_DataHandle& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// Asks the library for the name ID and looks at the result code alone, so a handle counts as live
// exactly when a getter accepts it. The probe changes nothing in the record.
bool IsLive(VELK_DataHandle h) {
    uint32_t id = 0;
    return VELK_Msg_GetNameID(h, &id) == VELK_MSG_OK;
}

// Owns one handle for the length of a test.
class Handle {
public:
    // A zero-filled handle, for a function to fill.
    Handle() = default;
    // Uses EXPECT rather than ASSERT because a gtest ASSERT returns from its function, which does
    // not compile in a constructor. The test body therefore runs on even if the creation failed.
    explicit Handle(uint32_t nameId) {
        EXPECT_EQ(VELK_Msg_CreateDataHandle(nameId, &m_handle), VELK_MSG_OK);
    }
    // Two owners of one handle value would both destroy it, and the second destroy would fail with
    // VELK_MSG_E_HANDLE. A test that needs several owners of a record uses
    // VELK_Msg_ShareDataHandle.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // A test may destroy the handle early through &handle: a successful destroy zeroes m_handle,
    // and the check here then skips the second one. A copy destroyed in its place would leave
    // m_handle set, and the destroy below would report a failure.
    ~Handle() {
        if (!IsZero(m_handle)) {
            EXPECT_EQ(VELK_Msg_DestroyDataHandle(&m_handle), VELK_MSG_OK);
        }
    }

    // Hands out the bare value without ownership, so a Handle can be passed straight to the
    // library calls. The value goes stale once the Handle that gave it is destroyed or leaves its
    // scope.
    operator VELK_DataHandle() const { return m_handle; }
    // &handle is what the functions that fill a handle take.
    VELK_DataHandle* operator&() { return &m_handle; }

private:
    // Starts zeroed because the filling functions look at what the target holds: a live handle has
    // its record replaced in place, and anything else gets a new handle.
    VELK_DataHandle m_handle{};
};

// The length goes in explicitly, so text with a NUL inside is stored whole: "a\0b" built with size
// 3 stores three units. A failed ASSERT returns from this helper alone, and the calling test
// carries on.
void PutText(VELK_DataHandle h, uint32_t nameId, const std::string& text) {
    ASSERT_EQ(VELK_Msg_PutString(h, nameId, text.data(), static_cast<uint32_t>(text.size())),
              VELK_MSG_OK);
}
void PutWide(VELK_DataHandle h, uint32_t nameId, const WString& text) {
    ASSERT_EQ(VELK_Msg_PutWString(h, nameId, text.data(), static_cast<uint32_t>(text.size())),
              VELK_MSG_OK);
}
// An empty vector may give a null data pointer. That is accepted because the length is then 0; a
// null pointer with length 1 is refused with VELK_MSG_E_ARG.
void PutBytes(VELK_DataHandle h, uint32_t nameId, const Bytes& bytes) {
    ASSERT_EQ(VELK_Msg_PutBinary(h, nameId, bytes.data(), static_cast<uint32_t>(bytes.size())),
              VELK_MSG_OK);
}

// Reads in two steps: a null buffer yields the length alone, then a buffer of length + 1 takes the
// text and its NUL. For "hello" that is length 5, buffer 6, and the resize back to 5 drops the
// NUL. With one unit less the second call would return VELK_MSG_S_TRUNCATED and fail the check.
std::string GetText(VELK_DataHandle h, uint32_t nameId, uint32_t index) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_GetStringAt(h, nameId, index, nullptr, 0, &length), VELK_MSG_OK);
    std::string text(length + 1, '\0');
    EXPECT_EQ(VELK_Msg_GetStringAt(h, nameId, index, text.data(), length + 1, &length),
              VELK_MSG_OK);
    text.resize(length);
    return text;
}
// The same two steps as GetText, with length counted in VELK_WCHAR units and not in bytes.
WString GetWide(VELK_DataHandle h, uint32_t nameId, uint32_t index) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_GetWStringAt(h, nameId, index, nullptr, 0, &length), VELK_MSG_OK);
    WString text(length + 1, VELK_WCHAR{0});
    EXPECT_EQ(VELK_Msg_GetWStringAt(h, nameId, index, text.data(), length + 1, &length),
              VELK_MSG_OK);
    text.resize(length);
    return text;
}
// Binary has no terminator, so the second call passes exactly length bytes. For an empty value
// data() may be null and the size is 0, which the getter answers with VELK_MSG_OK and length 0.
Bytes GetBytes(VELK_DataHandle h, uint32_t nameId, uint32_t index) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_GetBinaryAt(h, nameId, index, nullptr, 0, &length), VELK_MSG_OK);
    Bytes bytes(length);
    EXPECT_EQ(VELK_Msg_GetBinaryAt(h, nameId, index, bytes.data(), length, &length), VELK_MSG_OK);
    return bytes;
}
uint32_t GetU32(VELK_DataHandle h, uint32_t nameId, uint32_t index) {
    uint32_t value = 0;
    EXPECT_EQ(VELK_Msg_GetUInt32At(h, nameId, index, &value), VELK_MSG_OK);
    return value;
}
// A name that holds no values is not an error: the count comes back as 0. The preset 0xDEAD shows
// up in the comparison if a call returns OK without writing the count.
uint32_t SizeOf(VELK_DataHandle h, uint32_t nameId) {
    uint32_t count = 0xDEAD;
    EXPECT_EQ(VELK_Msg_GetSizeOf(h, nameId, &count), VELK_MSG_OK);
    return count;
}
uint32_t NameOf(VELK_DataHandle h) {
    uint32_t id = 0xDEAD;
    EXPECT_EQ(VELK_Msg_GetNameID(h, &id), VELK_MSG_OK);
    return id;
}

// The sizing call differs from that of the text getters: a null buffer gives VELK_MSG_E_BUFFER,
// yet still reports the length needed. The record must not grow between the two calls, or the
// second would no longer fit.
Bytes Serialize(VELK_DataHandle h) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_Serialize(h, nullptr, 0, &length), VELK_MSG_E_BUFFER);
    Bytes bytes(length);
    EXPECT_EQ(VELK_Msg_Serialize(h, bytes.data(), length, &length), VELK_MSG_OK);
    EXPECT_EQ(length, bytes.size());
    return bytes;
}
// Follows the rule of the text getters: the sizing call returns VELK_MSG_OK, and length leaves out
// the NUL, hence the extra unit and the resize.
std::string Dump(VELK_DataHandle h) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_Dump(h, nullptr, 0, &length), VELK_MSG_OK);
    std::string text(length + 1, '\0');
    EXPECT_EQ(VELK_Msg_Dump(h, text.data(), length + 1, &length), VELK_MSG_OK);
    text.resize(length);
    return text;
}

// A tree with every type: the command-sized shape the platform sends.
void FillSample(VELK_DataHandle h) {
    // Some name IDs recur on purpose. 0x20709 appears twice at the top, as 0x10005 at index 0 and
    // 42 at index 1, while 0x20708 and 0x20643 occur both here and in the nested record. A lookup
    // that mixed up indexes or levels would return a visibly different value.
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x20709, 0x10005), VELK_MSG_OK);
    PutText(h, 0x20643, "3f2a-request");
    ASSERT_EQ(VELK_Msg_PutInt32(h, 0x20708, -5), VELK_MSG_OK);
    PutWide(h, 0x20644, VELK_WTEXT("w\u00e9de"));
    PutBytes(h, 0x20645, {0x00, 0x0a, 0xff});
    Handle child(0x10005);
    // The child has to be complete before VELK_Msg_PutData, which copies it as it is at that
    // moment; values put into it later would not reach the parent.
    ASSERT_EQ(VELK_Msg_PutInt32(child, 0x20708, -7), VELK_MSG_OK);
    PutText(child, 0x20643, "inner");
    ASSERT_EQ(VELK_Msg_PutData(h, child), VELK_MSG_OK);
    // Stands behind the nested record so that a reader of the tree has to come back to the
    // parent's level to find it.
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x20709, 42), VELK_MSG_OK);
}

// Wire bytes, written by hand to pin the format down independently of the library.
class Wire {
public:
    // Appends and returns the object itself, so a chain of calls reads in the same order as the
    // bytes it produces. Nothing checks that the result is well formed, which lets the refusal
    // tests write broken input.
    Wire& Raw(std::initializer_list<uint8_t> bytes) {
        m_bytes.insert(m_bytes.end(), bytes);
        return *this;
    }
    // Writes the lowest byte first, whatever the byte order of the machine: 0x10005 becomes 05 00
    // 01 00.
    Wire& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // Three letters and a version byte. The tests expect a 2 in the last place to be refused.
    Wire& Magic() { return Raw({'V', 'M', 'B', 0x01}); }
    // Magic, the top record's name ID and its item count.
    Wire& Top(uint32_t nameId, uint32_t count) { return Magic().U32(nameId).U32(count); }
    // An item header is five bytes: four of name ID and one of type. The caller appends what the
    // type calls for: a 32-bit number, a length with its contents, or the item count of a nested
    // record.
    Wire& Item(uint32_t nameId, uint8_t type) { return U32(nameId).Raw({type}); }
    // Nine bytes in all, five of header and four of value. Numbers and several cases below count
    // on that size.
    Wire& Number(uint32_t nameId, uint32_t value) {
        return Item(nameId, VELK_MSG_TYPE_UINT32).U32(value);
    }
    // levels + 1 DATA items, each nesting the next; the innermost holds nothing.
    Wire& Nest(uint32_t levels) {
        // Nest(2) writes item 0x100 with count 1, item 0x101 with count 1, and then item 0x999
        // with count 0. The record around them must announce one item, as Top(1, 1) does.
        for (uint32_t i = 0; i < levels; ++i) {
            Item(0x100 + i, VELK_MSG_TYPE_DATA).U32(1);
        }
        return Item(0x999, VELK_MSG_TYPE_DATA).U32(0);
    }
    Wire& Numbers(uint32_t count) {
        // Reserves nine bytes for each number. Widening count to size_t first keeps the product
        // from wrapping in 32 bits.
        m_bytes.reserve(m_bytes.size() + size_t{count} * 9);
        for (uint32_t i = 0; i < count; ++i) {
            Number(7, i);
        }
        return *this;
    }
    Bytes Done() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// ---------------------------------------------------------------------------------------------
// Values

TEST(MsgValues, ValuesReadBackByNameAndIndexInPutOrderWhateverTheirType) {
    // Name 0x10 gets four values of four types, with values of 0x20 put in between. Its indexes 0
    // to 3 must follow the put order among its own values, so the later reads use index 2 for the
    // wide text although other items stand before it.
    Handle h(0x1000b);
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x10, UINT32_MAX), VELK_MSG_OK);
    // Size 3 takes in the NUL in the middle, which shows that the length, not a terminator, ends a
    // value. GetText compares against the same three units below.
    PutText(h, 0x20, std::string("a\0b", 3));
    ASSERT_EQ(VELK_Msg_PutInt32(h, 0x10, INT32_MIN), VELK_MSG_OK);
    PutWide(h, 0x10, VELK_WTEXT("w\u00e9\U0001F600"));
    PutBytes(h, 0x10, {0x00, 0x01, 0xff});
    // A null pointer is a valid way to put an empty value as long as the length is 0. The value
    // still counts: it is index 1 of name 0x20.
    ASSERT_EQ(VELK_Msg_PutString(h, 0x20, nullptr, 0), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutBinary(h, 0x30, nullptr, 0), VELK_MSG_OK);

    EXPECT_EQ(NameOf(h), 0x1000bu);
    EXPECT_EQ(SizeOf(h, 0x10), 4u);
    EXPECT_EQ(SizeOf(h, 0x20), 2u);
    EXPECT_EQ(SizeOf(h, 0x30), 1u);
    EXPECT_EQ(SizeOf(h, 0x99), 0u);

    const uint32_t expectedTypes[] = {VELK_MSG_TYPE_UINT32, VELK_MSG_TYPE_INT32,
                                      VELK_MSG_TYPE_WSTRING, VELK_MSG_TYPE_BINARY};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t type = 0;
        EXPECT_EQ(VELK_Msg_GetTypeAt(h, 0x10, i, &type), VELK_MSG_OK);
        EXPECT_EQ(type, expectedTypes[i]) << i;
    }
    // Index 4 is one past the last value of 0x10. The call must fail and leave the preset 0xDEAD
    // in place, so a caller can't mistake a stale type for a real one.
    uint32_t type = 0xDEAD;
    EXPECT_EQ(VELK_Msg_GetTypeAt(h, 0x10, 4, &type), VELK_MSG_E_NOT_FOUND);
    EXPECT_EQ(type, 0xDEADu);

    EXPECT_EQ(GetU32(h, 0x10, 0), UINT32_MAX);
    int32_t signedValue = 0;
    EXPECT_EQ(VELK_Msg_GetInt32At(h, 0x10, 1, &signedValue), VELK_MSG_OK);
    EXPECT_EQ(signedValue, INT32_MIN);
    EXPECT_EQ(GetWide(h, 0x10, 2), VELK_WTEXT("w\u00e9\U0001F600"));
    EXPECT_EQ(GetBytes(h, 0x10, 3), (Bytes{0x00, 0x01, 0xff}));
    EXPECT_EQ(GetText(h, 0x20, 0), std::string("a\0b", 3));
    EXPECT_EQ(GetText(h, 0x20, 1), "");
    EXPECT_EQ(GetBytes(h, 0x30, 0), Bytes{});
}

// Every getter against a value of every type, and against a missing one: only the matching
// type reads, and a failing getter leaves its outputs as the caller preset them.
TEST(MsgValues, GetterOfWrongTypeOrMissingValueFailsAndLeavesOutputUntouched) {
    // Values are stored under a name ID equal to their own type code. One loop variable can then
    // serve both as the name to look up and as the type expected there.
    Handle h(0x1000);
    ASSERT_EQ(VELK_Msg_PutUInt32(h, VELK_MSG_TYPE_UINT32, 1), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutInt32(h, VELK_MSG_TYPE_INT32, 2), VELK_MSG_OK);
    PutText(h, VELK_MSG_TYPE_STRING, "text");
    PutWide(h, VELK_MSG_TYPE_WSTRING, VELK_WTEXT("wide"));
    PutBytes(h, VELK_MSG_TYPE_BINARY, {1, 2});
    // VELK_Msg_PutData takes the nested item's name from the child's own name ID, so the child has
    // to be created with the type code as its ID.
    Handle child(VELK_MSG_TYPE_DATA);
    ASSERT_EQ(VELK_Msg_PutData(h, child), VELK_MSG_OK);

    // Each getter reads the value at (nameId, index) into preset outputs; `untouched` reports
    // whether the outputs still hold the presets.
    using Getter = std::function<int32_t(uint32_t nameId, uint32_t index, bool& untouched)>;
    // Pairs a getter with the one stored type it may read. The lambdas hide the differing output
    // parameters, so one loop can drive them all.
    struct Case {
        const char* name;
        uint32_t type;
        Getter get;
    };
    const Case cases[] = {
        {"GetUInt32At", VELK_MSG_TYPE_UINT32,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             uint32_t v = 0xA5A5A5A5;
             const int32_t rc = VELK_Msg_GetUInt32At(h, n, i, &v);
             untouched = v == 0xA5A5A5A5;
             return rc;
         }},
        {"GetInt32At", VELK_MSG_TYPE_INT32,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             int32_t v = 0x5A5A5A5A;
             const int32_t rc = VELK_Msg_GetInt32At(h, n, i, &v);
             untouched = v == 0x5A5A5A5A;
             return rc;
         }},
        {"GetStringAt", VELK_MSG_TYPE_STRING,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             // Eight units leave room for "text" and its NUL, so the matching type returns
             // VELK_MSG_OK and not VELK_MSG_S_TRUNCATED. The fill is itself terminated, which
             // allows the string comparison afterwards.
             char buffer[8] = "#######";
             uint32_t length = 0xA5A5;
             const int32_t rc = VELK_Msg_GetStringAt(h, n, i, buffer, 8, &length);
             untouched = length == 0xA5A5 && std::string(buffer) == "#######";
             return rc;
         }},
        {"GetWStringAt", VELK_MSG_TYPE_WSTRING,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             VELK_WCHAR buffer[8] = VELK_WTEXT("#######");
             uint32_t length = 0xA5A5;
             const int32_t rc = VELK_Msg_GetWStringAt(h, n, i, buffer, 8, &length);
             untouched = length == 0xA5A5 && WString(buffer) == VELK_WTEXT("#######");
             return rc;
         }},
        {"GetBinaryAt", VELK_MSG_TYPE_BINARY,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             uint8_t buffer[4] = {9, 9, 9, 9};
             uint32_t length = 0xA5A5;
             const int32_t rc = VELK_Msg_GetBinaryAt(h, n, i, buffer, 4, &length);
             // Looks at the two bytes that the stored value {1, 2} would overwrite, besides the
             // length.
             untouched = length == 0xA5A5 && buffer[0] == 9 && buffer[1] == 9;
             return rc;
         }},
        {"GetDataAt", VELK_MSG_TYPE_DATA,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             // A fresh zero-filled target makes a wrongly written handle visible. When the read
             // succeeds, the Handle releases the copy as the lambda returns.
             Handle target;
             const int32_t rc = VELK_Msg_GetDataAt(h, n, i, &target);
             untouched = IsZero(target);
             return rc;
         }},
        {"ReadDataAt", VELK_MSG_TYPE_DATA,
         [&](uint32_t n, uint32_t i, bool& untouched) {
             Handle target;
             const int32_t rc = VELK_Msg_ReadDataAt(h, n, i, &target);
             untouched = IsZero(target);
             return rc;
         }},
    };
    for (const Case& c : cases) {
        // Relies on the type codes being consecutive from VELK_MSG_TYPE_UINT32 to
        // VELK_MSG_TYPE_DATA, 1 to 6 on the wire. Seven getters against six stored types give 42
        // combinations.
        for (uint32_t stored = VELK_MSG_TYPE_UINT32; stored <= VELK_MSG_TYPE_DATA; ++stored) {
            SCOPED_TRACE(std::string(c.name) + " on type " + std::to_string(stored));
            bool untouched = false;
            const int32_t rc = c.get(stored, 0, untouched);
            if (stored == c.type) {
                EXPECT_EQ(rc, VELK_MSG_OK);
            } else {
                EXPECT_EQ(rc, VELK_MSG_E_TYPE);
                EXPECT_TRUE(untouched);
            }
            // Index 1 is missing under every one of these names, and the answer is
            // VELK_MSG_E_NOT_FOUND even where the value at index 0 has another type. The type
            // error is for a value that is there.
            EXPECT_EQ(c.get(stored, 1, untouched), VELK_MSG_E_NOT_FOUND);
            EXPECT_TRUE(untouched);
        }
        bool untouched = false;
        EXPECT_EQ(c.get(0x777, 0, untouched), VELK_MSG_E_NOT_FOUND) << c.name;
        EXPECT_TRUE(untouched) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Text and binary getters: the buffer rule

struct TextCase {
    uint32_t size; // buffer size passed, in units; the buffer itself always has 16
    bool nullBuffer;
    // VELK_MSG_S_TRUNCATED goes with text that was written, cut to size - 1 units so that the NUL
    // fits. Size 5 against five units gives four units and a NUL.
    int32_t result;
    size_t writtenUnits; // units of text written before the NUL
    bool terminated;     // a NUL follows them
};

// A text of five units read with every kind of buffer size; the guard units past `size` must
// keep their fill.
constexpr TextCase kTextCases[] = {
    {16, true, VELK_MSG_OK, 0, false}, // null buffer: length only
    {0, false, VELK_MSG_OK, 0, false}, // size 0: length only
    {16, false, VELK_MSG_OK, 5, true}, // roomy
    {6, false, VELK_MSG_OK, 5, true},  // exactly length + 1
    {5, false, VELK_MSG_S_TRUNCATED, 4, true}, {2, false, VELK_MSG_S_TRUNCATED, 1, true},
    {1, false, VELK_MSG_S_TRUNCATED, 0, true},
};

// Runs one getter through kTextCases. The text passed in must be five units long, because the
// table's sizes and written counts are worked out for that length. The template lets narrow and
// wide getters share the same table.
template <typename Unit, typename Getter>
void CheckTextRule(const std::basic_string<Unit>& text, Getter get) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.nullBuffer ? " null" : ""));
        std::basic_string<Unit> buffer(16, Unit('#'));
        uint32_t length = 0;
        EXPECT_EQ(get(c.nullBuffer ? nullptr : buffer.data(), c.size, &length), c.result);
        // The full length is reported in the truncated and length-only cases too, so a caller can
        // size a second call from it.
        EXPECT_EQ(length, text.size());
        // Builds the whole 16-unit buffer as it should look and compares all of it, not just the
        // text. For size 2 that is 'h', a NUL and fourteen '#', so a write past the given size is
        // caught.
        std::basic_string<Unit> expected(16, Unit('#'));
        expected.replace(0, c.writtenUnits, text.substr(0, c.writtenUnits));
        if (c.terminated) {
            expected[c.writtenUnits] = Unit(0);
        }
        EXPECT_TRUE(buffer == expected);
    }
}

// The second character of the wide text lies outside ASCII but is still one unit, so both texts
// have five units and fit the same table.
TEST(MsgTextGetters, CopyWithTerminatorCutToBufferAndReportFullLength) {
    Handle h(1);
    PutText(h, 1, "hello");
    PutWide(h, 2, VELK_WTEXT("h\u00e9llo"));
    CheckTextRule<char>("hello", [&](char* b, uint32_t size, uint32_t* length) {
        return VELK_Msg_GetStringAt(h, 1, 0, b, size, length);
    });
    CheckTextRule<VELK_WCHAR>(VELK_WTEXT("h\u00e9llo"),
                              [&](VELK_WCHAR* b, uint32_t size, uint32_t* length) {
                                  return VELK_Msg_GetWStringAt(h, 2, 0, b, size, length);
                              });

    // An empty text still gets its terminator.
    PutText(h, 3, "");
    // A single unit is exactly length + 1 for an empty text, so the result is VELK_MSG_OK rather
    // than truncation. The presets '#' and 99 prove that the NUL and the length 0 were really
    // written.
    char one = '#';
    uint32_t length = 99;
    EXPECT_EQ(VELK_Msg_GetStringAt(h, 3, 0, &one, 1, &length), VELK_MSG_OK);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(length, 0u);
}

// Without a terminator a buffer of exactly the value's length is enough: size 3 for three bytes
// returns VELK_MSG_OK, where a text of five units in size 5 is cut. Size 2 copies two bytes and
// still reports length 3.
TEST(MsgTextGetters, BinaryCopiesAtMostSizeBytesWithoutTerminator) {
    Handle h(1);
    PutBytes(h, 1, {1, 2, 3});
    struct Case {
        uint32_t size;
        bool nullBuffer;
        int32_t result;
        Bytes buffer; // the 6-byte buffer afterwards, filled with 9 before
    };
    const Case cases[] = {
        {6, true, VELK_MSG_OK, {9, 9, 9, 9, 9, 9}},
        {0, false, VELK_MSG_OK, {9, 9, 9, 9, 9, 9}},
        {6, false, VELK_MSG_OK, {1, 2, 3, 9, 9, 9}},
        {3, false, VELK_MSG_OK, {1, 2, 3, 9, 9, 9}},
        {2, false, VELK_MSG_S_TRUNCATED, {1, 2, 9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes buffer(6, 9);
        uint32_t length = 0;
        EXPECT_EQ(
            VELK_Msg_GetBinaryAt(h, 1, 0, c.nullBuffer ? nullptr : buffer.data(), c.size, &length),
            c.result);
        EXPECT_EQ(length, 3u);
        EXPECT_EQ(buffer, c.buffer);
    }
}

// Values of every length up to past the sizes that are copied in fixed-size blocks come back
// byte for byte, with nothing written past them: read directly, after the wire, and out of a
// nested record; the wide texts of every such length as well.
TEST(MsgTextGetters, ValuesOfEveryShortLengthComeBackExactly) {
    constexpr uint32_t kLongest = 70;
    Bytes pattern(kLongest);
    for (uint32_t i = 0; i < kLongest; ++i) {
        // Consecutive bytes differ by 7 modulo 256, and as 7 is odd no value repeats within the 70
        // bytes. A copy that starts at the wrong offset can't match by chance.
        pattern[i] = static_cast<uint8_t>(0x30 + i * 7);
    }
    std::vector<VELK_WCHAR> wide(kLongest);
    for (uint32_t i = 0; i < kLongest; ++i) {
        // Runs from 0x4100 to 0x4481. No unit is 0, so the terminator can't be confused with
        // content, and none is a surrogate.
        wide[i] = static_cast<VELK_WCHAR>(0x4100 + i * 13);
    }
    Handle sent(0x1000b);
    Handle nested(0x10005);
    // Lengths go in from 0 upwards, so under both names the value at index n is n units long. The
    // read loop uses length as the index for that reason.
    for (uint32_t length = 0; length <= kLongest; ++length) {
        for (VELK_DataHandle h :
             {static_cast<VELK_DataHandle>(sent), static_cast<VELK_DataHandle>(nested)}) {
            ASSERT_EQ(VELK_Msg_PutBinary(h, 0x20645, pattern.data(), length), VELK_MSG_OK);
            ASSERT_EQ(VELK_Msg_PutWString(h, 0x20646, wide.data(), length), VELK_MSG_OK);
        }
    }
    // Has to come after the loop, since the nested copy holds what the record contains at this
    // point.
    ASSERT_EQ(VELK_Msg_PutData(sent, nested), VELK_MSG_OK);
    uint32_t size = 0;
    ASSERT_EQ(VELK_Msg_Serialize(sent, nullptr, 0, &size), VELK_MSG_E_BUFFER);
    Bytes wire(size);
    ASSERT_EQ(VELK_Msg_Serialize(sent, wire.data(), size, &size), VELK_MSG_OK);
    Handle received;
    ASSERT_EQ(VELK_Msg_Parse(wire.data(), size, &received), VELK_MSG_OK);
    Handle copied;
    ASSERT_EQ(VELK_Msg_GetDataAt(received, 0x10005, 0, &copied), VELK_MSG_OK);

    // Plain handle values, owned by the Handle objects above, which outlive this array. The third
    // is a nested record read out of the parsed tree, so it has been through the wire and a copy.
    const std::pair<const char*, VELK_DataHandle> sources[] = {
        {"put", sent}, {"parsed", received}, {"copied out", copied}};
    for (const auto& [name, h] : sources) {
        for (uint32_t length = 0; length <= kLongest; ++length) {
            SCOPED_TRACE(std::string(name) + ", length " + std::to_string(length));
            // Eight bytes beyond the longest value act as a guard. The size passed below is
            // kLongest, so even the longest value leaves them outside what the getter was given.
            Bytes buffer(kLongest + 8, 0xEE);
            uint32_t got = 0;
            ASSERT_EQ(VELK_Msg_GetBinaryAt(h, 0x20645, length, buffer.data(), kLongest, &got),
                      VELK_MSG_OK);
            ASSERT_EQ(got, length);
            EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + length, buffer.begin()));
            // Starts at the value's own end and not at the size passed. Bytes the getter was
            // allowed to touch must keep their fill as well, so a copy rounded up to a block would
            // fail here.
            EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(),
                                    [](uint8_t b) { return b == 0xEE; }));
            std::vector<VELK_WCHAR> text(kLongest + 8, 0xEEEE);
            // One unit more than for the binary value, because the 70-unit text needs its NUL to
            // come back without truncation.
            ASSERT_EQ(VELK_Msg_GetWStringAt(h, 0x20646, length, text.data(), kLongest + 1, &got),
                      VELK_MSG_OK);
            ASSERT_EQ(got, length);
            EXPECT_TRUE(std::equal(wide.begin(), wide.begin() + length, text.begin()));
            EXPECT_EQ(text[length], VELK_WCHAR{0});
            EXPECT_TRUE(std::all_of(text.begin() + length + 1, text.end(),
                                    [](VELK_WCHAR u) { return u == 0xEEEE; }));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Nesting

TEST(MsgNesting, PutDataNestsACopyAndGetDataGivesTheCallerItsOwnCopy) {
    // The puts below leave three values under 0x10005: a record at index 0, the number 3 at index
    // 1 and a second record at index 2. The index counts values of that name whatever their type,
    // so the second record is not index 1.
    Handle parent(0x1000b);
    Handle child(0x10005);
    ASSERT_EQ(VELK_Msg_PutInt32(child, 0x20708, -5), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(parent, child), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutUInt32(parent, 0x10005, 3), VELK_MSG_OK); // same ID, other type
    ASSERT_EQ(VELK_Msg_PutData(parent, child), VELK_MSG_OK);
    // Later writes to the child do not reach the copies in the parent.
    ASSERT_EQ(VELK_Msg_PutInt32(child, 0x20708, -6), VELK_MSG_OK);
    // Values of a nested record are not the parent's own.
    ASSERT_EQ(VELK_Msg_PutInt32(parent, 0x20708, 1), VELK_MSG_OK);

    EXPECT_EQ(SizeOf(parent, 0x10005), 3u);
    // Both nested records hold a 0x20708 too, but the count covers the parent's own items alone.
    EXPECT_EQ(SizeOf(parent, 0x20708), 1u);
    int32_t own = 0;
    EXPECT_EQ(VELK_Msg_GetInt32At(parent, 0x20708, 0, &own), VELK_MSG_OK);
    EXPECT_EQ(own, 1);
    uint32_t type = 0;
    EXPECT_EQ(VELK_Msg_GetTypeAt(parent, 0x10005, 0, &type), VELK_MSG_OK);
    EXPECT_EQ(type, uint32_t{VELK_MSG_TYPE_DATA});

    Handle got;
    ASSERT_EQ(VELK_Msg_GetDataAt(parent, 0x10005, 2, &got), VELK_MSG_OK);
    EXPECT_EQ(NameOf(got), 0x10005u);
    // One value and not two: the -6 was put into the child after this copy was taken.
    EXPECT_EQ(SizeOf(got, 0x20708), 1u);
    // Writing to the caller's copy leaves the parent as it was.
    const std::string before = Dump(parent);
    ASSERT_EQ(VELK_Msg_PutInt32(got, 0x20708, -9), VELK_MSG_OK);
    EXPECT_EQ(Dump(parent), before);

    // A sequential reader stops at the first failure: index 1 is the number.
    int records = 0;
    // The loop ends on any negative result. Index 0 is a record, and index 1 fails with a type
    // error, so records stays 1 although index 2 holds another record. Handle is declared inside
    // the loop so that each record read is released before the next read.
    for (uint32_t i = 0;; ++i) {
        Handle next;
        if (VELK_Msg_ReadDataAt(parent, 0x10005, i, &next) < 0) {
            break;
        }
        ++records;
    }
    EXPECT_EQ(records, 1);
    Handle none;
    EXPECT_EQ(VELK_Msg_ReadDataAt(parent, 0x10005, 3, &none), VELK_MSG_E_NOT_FOUND);
}

TEST(MsgNesting, PuttingARecordIntoItselfNestsASnapshot) {
    // The source is the destination, so the copy must be complete before the new item is added, or
    // the record would contain itself. The second put goes through a share, which has a different
    // handle value for the same record, and must behave alike. Its snapshot already includes the
    // first nested copy, as the inner 0x50 in the dump shows.
    Handle h(0x50);
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 1, 11), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(h, h), VELK_MSG_OK);
    Handle share;
    ASSERT_EQ(VELK_Msg_ShareDataHandle(h, &share), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(h, share), VELK_MSG_OK);

    EXPECT_EQ(Dump(h), "record 0x50 {\n"
                       "  0x1 uint32 11 (0xb)\n"
                       "  0x50 record {\n"
                       "    0x1 uint32 11 (0xb)\n"
                       "  }\n"
                       "  0x50 record {\n"
                       "    0x1 uint32 11 (0xb)\n"
                       "    0x50 record {\n"
                       "      0x1 uint32 11 (0xb)\n"
                       "    }\n"
                       "  }\n"
                       "}\n");
}

// A record whose own name ID is asked for, and that nests no record of that ID, reads as
// itself at index 0.
TEST(MsgNesting, RecordReadsAsItselfWhenItNestsNoRecordOfItsOwnID) {
    // Describes the fallback at index 0. It applies when the ID asked for is the record's own and
    // no nested record has that ID. A number under the same ID does not block it, and index 1 is
    // not found in any of the cases.
    struct Case {
        const char* name;
        uint32_t ownId;
        bool nestSameId;    // nest a record with ID 0x50
        bool numberUnderId; // put a number under 0x50
        int32_t atZero;     // GetDataAt(h, 0x50, 0)
        bool yieldsItself;  // and the copy is of h itself
        int32_t atOne;      // GetDataAt(h, 0x50, 1)
    };
    const Case cases[] = {
        {"body is the record", 0x50, false, false, VELK_MSG_OK, true, VELK_MSG_E_NOT_FOUND},
        {"own ID also names a number", 0x50, false, true, VELK_MSG_OK, true, VELK_MSG_E_NOT_FOUND},
        {"nested record wins", 0x50, true, false, VELK_MSG_OK, false, VELK_MSG_E_NOT_FOUND},
        {"other own ID", 0x51, false, false, VELK_MSG_E_NOT_FOUND, false, VELK_MSG_E_NOT_FOUND},
    };
    using Reader = int32_t (*)(VELK_DataHandle, uint32_t, uint32_t, VELK_DataHandle*);
    // Both readers have to follow the same rule, so the whole table runs once through each.
    for (Reader read : {Reader{VELK_Msg_GetDataAt}, Reader{VELK_Msg_ReadDataAt}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Handle h(c.ownId);
            ASSERT_EQ(VELK_Msg_PutUInt32(h, 1, 11), VELK_MSG_OK);
            if (c.numberUnderId) {
                ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x50, 12), VELK_MSG_OK);
            }
            if (c.nestSameId) {
                Handle inner(0x50);
                ASSERT_EQ(VELK_Msg_PutUInt32(inner, 2, 22), VELK_MSG_OK);
                ASSERT_EQ(VELK_Msg_PutData(h, inner), VELK_MSG_OK);
            }
            Handle got;
            EXPECT_EQ(read(h, 0x50, 0, &got), c.atZero);
            if (c.atZero == VELK_MSG_OK) {
                // The dumps tell the two outcomes apart: a copy of h shows its number 11, while
                // the nested record holds just the number 22. The name ID can't decide it, since
                // it is 0x50 either way.
                EXPECT_EQ(Dump(got) == Dump(h), c.yieldsItself);
                EXPECT_EQ(NameOf(got), 0x50u);
            }
            Handle second;
            EXPECT_EQ(read(h, 0x50, 1, &second), c.atOne);
            EXPECT_TRUE(IsZero(second));
        }
    }
}

TEST(MsgNesting, NestingStopsAtTheDepthLimit) {
    // Handle can be neither copied nor moved, so the vector stores pointers and may grow without
    // disturbing them. The records have to stay alive because each level is nested into the next
    // one.
    std::vector<std::unique_ptr<Handle>> chain;
    chain.push_back(std::make_unique<Handle>(0x999));
    // The record named level holds the one made before it. After the loop the top record is named
    // VELK_MSG_MAX_DEPTH and has exactly that many levels below it, the innermost being 0x999.
    for (uint32_t level = 1; level <= VELK_MSG_MAX_DEPTH; ++level) {
        auto parent = std::make_unique<Handle>(level);
        ASSERT_EQ(VELK_Msg_PutData(*parent, *chain.back()), VELK_MSG_OK) << level;
        chain.push_back(std::move(parent));
    }
    const Handle& top = *chain.back();
    Handle over(0x1000);
    // One more level would exceed the limit. The put is refused as a whole: the count under the
    // top record's name stays 0, so over is still empty and can be used again below.
    EXPECT_EQ(VELK_Msg_PutData(over, top), VELK_MSG_E_LIMIT);
    EXPECT_EQ(SizeOf(over, VELK_MSG_MAX_DEPTH), 0u);
    EXPECT_EQ(VELK_Msg_PutData(top, top), VELK_MSG_E_LIMIT);

    // The deepest tree there can be crosses the wire, and keeps its depth.
    const Bytes bytes = Serialize(top);
    Handle parsed;
    ASSERT_EQ(VELK_Msg_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed),
              VELK_MSG_OK);
    EXPECT_EQ(Serialize(parsed), bytes);
    // Parsing has to work out the depth of the tree it builds. If it came back as 0, this put
    // would be accepted and the limit bypassed.
    EXPECT_EQ(VELK_Msg_PutData(over, parsed), VELK_MSG_E_LIMIT);

    // A nested record read out keeps its depth: one level fits above it, not two.
    Handle inner;
    // The record one level down has VELK_MSG_MAX_DEPTH - 1 levels below it. Nesting it in oneUp
    // reaches the limit exactly, and nesting oneUp in over would pass it.
    ASSERT_EQ(VELK_Msg_GetDataAt(parsed, VELK_MSG_MAX_DEPTH - 1, 0, &inner), VELK_MSG_OK);
    Handle oneUp(0x2000);
    ASSERT_EQ(VELK_Msg_PutData(oneUp, inner), VELK_MSG_OK);
    EXPECT_EQ(VELK_Msg_PutData(over, oneUp), VELK_MSG_E_LIMIT);
}

// ---------------------------------------------------------------------------------------------
// Handles

TEST(MsgHandles, ShareNamesOneRecordAndDuplicateCopiesIt) {
    Handle original(0x1);
    ASSERT_EQ(VELK_Msg_PutUInt32(original, 10, 1), VELK_MSG_OK);
    Handle shared;
    Handle copy;
    ASSERT_EQ(VELK_Msg_ShareDataHandle(original, &shared), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_DuplicateDataHandle(original, &copy), VELK_MSG_OK);
    EXPECT_FALSE(Same(shared, original));

    // The value put through shared appears in original at index 1, because both name one record.
    // The one put through copy stays there, so both records end up with two values that differ in
    // the second.
    ASSERT_EQ(VELK_Msg_PutUInt32(shared, 10, 2), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutUInt32(copy, 10, 3), VELK_MSG_OK);
    EXPECT_EQ(SizeOf(original, 10), 2u);
    EXPECT_EQ(GetU32(original, 10, 1), 2u);
    EXPECT_EQ(SizeOf(copy, 10), 2u);
    EXPECT_EQ(GetU32(copy, 10, 1), 3u);

    // A record made after others were destroyed starts empty.
    for (int i = 0; i < 3; ++i) {
        Handle used(0x5);
        // Leaves values of every type behind before the record is destroyed, so that leftovers in
        // a reused record would show in the dump of fresh.
        FillSample(used);
    }
    Handle fresh(0x6);
    EXPECT_EQ(Dump(fresh), "record 0x6 {\n}\n");

    // The record outlives the handle it was made with; destroying that handle twice is an
    // error, not a second release.
    VELK_DataHandle copyOfOriginal = original;
    // A successful destroy zeroes the handle it is given, hence the copy taken beforehand to try
    // the second destroy. The zeroed value also makes the Handle destructor skip this one.
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&original), VELK_MSG_OK);
    EXPECT_TRUE(IsZero(original));
    EXPECT_EQ(VELK_Msg_DestroyDataHandle(&copyOfOriginal), VELK_MSG_E_HANDLE);
    EXPECT_EQ(GetU32(shared, 10, 1), 2u);
}

// Every function that takes a handle, given one that is not a live handle of this process,
// fails with VELK_MSG_E_HANDLE, writes no output and touches no other record.
TEST(MsgHandles, DeadOrMadeUpHandlesAreRefusedEverywhere) {
    // A live record that none of the calls below may change. Its bytes are taken now and compared
    // at the end.
    Handle witness(0x77);
    FillSample(witness);
    const Bytes witnessBytes = Serialize(witness);

    VELK_DataHandle destroyed{};
    ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &destroyed), VELK_MSG_OK);
    // Taken before the destroy, which zeroes its argument; otherwise this case would just repeat
    // the zero-filled one.
    const VELK_DataHandle destroyedCopy = destroyed;
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&destroyed), VELK_MSG_OK);
    // Its slot is taken again right away; the old handle must not reach the new record.
    Handle reuser(2);

    VELK_DataHandle live = witness;
    VELK_DataHandle badSeal = live;
    // One bit of the second word is flipped while the first still names a live slot, so the
    // refusal has to come from checking the second word.
    badSeal.opaque[1] ^= 1;
    VELK_DataHandle nextGeneration = live;
    // Adds above the low 24 bits, so the slot index is unchanged and still leads to the witness's
    // slot. Only the rest of the first word no longer fits.
    nextGeneration.opaque[0] += uint64_t{2} << 24;
    VELK_DataHandle otherIndex = live;
    // Flips the lowest bit of the slot index, which names the neighbouring slot: 6 becomes 7, or 7
    // becomes 6. The second word still belongs to the original handle.
    otherIndex.opaque[0] ^= 1;
    const struct {
        const char* name;
        VELK_DataHandle handle;
    } cases[] = {
        {"zero-filled", VELK_DataHandle{}},
        {"destroyed", destroyedCopy},
        {"garbage", VELK_DataHandle{{0x0123456789abcdefULL, 0xfedcba9876543210ULL}}},
        {"all ones", VELK_DataHandle{{~0ULL, ~0ULL}}},
        {"live with a wrong seal (as from another process)", badSeal},
        {"later generation", nextGeneration},
        {"other index", otherIndex},
        {"beyond every slot", VELK_DataHandle{{(uint64_t{1} << 24) | 0xFFFFFF, 0}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VELK_DataHandle bad = c.handle;
        // These outputs are preset before the calls and checked once after all of them, so a write
        // by any one of the calls shows up.
        uint32_t u = 7, length = 7;
        int32_t i = 7;
        char text[4] = "ab";
        VELK_WCHAR wide[4] = VELK_WTEXT("ab");
        uint8_t bin[4] = {5, 5, 5, 5};
        // A live target here must keep both its value and its record. Were the record replaced
        // before the bad source was noticed, the comparison of the witness's bytes at the end
        // would fail.
        VELK_DataHandle target = live;
        VELK_DataHandle zeroTarget{};
        const uint32_t data = 1;

        EXPECT_EQ(VELK_Msg_PutUInt32(bad, 1, 1), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_PutInt32(bad, 1, 1), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_PutString(bad, 1, "x", 1), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_PutWString(bad, 1, VELK_WTEXT("x"), 1), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_PutBinary(bad, 1, &data, 4), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_PutData(bad, witness), VELK_MSG_E_HANDLE);
        // The destination is live and just the source is bad, so the refusal must come before
        // anything is added to the witness.
        EXPECT_EQ(VELK_Msg_PutData(witness, bad), VELK_MSG_E_HANDLE);
        // The name IDs in these reads exist in the witness with matching types. A bad handle that
        // still reached it would therefore succeed, and not fail for some other reason.
        EXPECT_EQ(VELK_Msg_GetUInt32At(bad, 0x20709, 0, &u), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetInt32At(bad, 0x20708, 0, &i), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetStringAt(bad, 0x20643, 0, text, 4, &length), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetWStringAt(bad, 0x20644, 0, wide, 4, &length), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetBinaryAt(bad, 0x20645, 0, bin, 4, &length), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetDataAt(bad, 0x10005, 0, &target), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_ReadDataAt(bad, 0x10005, 0, &zeroTarget), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetNameID(bad, &u), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetSizeOf(bad, 0x20709, &u), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_GetTypeAt(bad, 0x20709, 0, &u), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_ShareDataHandle(bad, &target), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_DuplicateDataHandle(bad, &zeroTarget), VELK_MSG_E_HANDLE);
        // The length is left alone too. That differs from a live record with too small a buffer,
        // where the length needed is reported.
        EXPECT_EQ(VELK_Msg_Serialize(bad, bin, 4, &length), VELK_MSG_E_HANDLE);
        EXPECT_EQ(VELK_Msg_Dump(bad, text, 4, &length), VELK_MSG_E_HANDLE);
        VELK_DataHandle victim = bad;
        EXPECT_EQ(VELK_Msg_DestroyDataHandle(&victim), VELK_MSG_E_HANDLE);
        EXPECT_TRUE(Same(victim, bad)) << "a failed destroy rewrote the handle";

        EXPECT_EQ(u, 7u);
        EXPECT_EQ(i, 7);
        EXPECT_EQ(length, 7u);
        EXPECT_STREQ(text, "ab");
        EXPECT_TRUE(WString(wide) == VELK_WTEXT("ab"));
        EXPECT_EQ(bin[0], 5);
        EXPECT_TRUE(Same(target, live));
        EXPECT_TRUE(IsZero(zeroTarget));
    }
    EXPECT_EQ(Serialize(witness), witnessBytes);
    // The reuser was created after the destroyed handle's record went away. Its name ID and its
    // empty name 1 show that the old handle's puts did not land in it.
    EXPECT_EQ(NameOf(reuser), 2u);
    EXPECT_EQ(SizeOf(reuser, 1), 0u);
}

// The table keeps its first slots in itself and allocates the later ones in chunks: handles on
// both sides of that boundary name their own records, and die alike.
TEST(MsgHandles, HandlesOfEverySlotChunkNameTheirOwnRecords) {
    constexpr uint32_t kHandles = 3000; // more than two chunks of slots
    std::vector<VELK_DataHandle> handles(kHandles);
    uint32_t highest = 0;
    for (uint32_t i = 0; i < kHandles; ++i) {
        ASSERT_EQ(VELK_Msg_CreateDataHandle(i, &handles[i]), VELK_MSG_OK);
        // Each record gets a name ID and a value derived from its position, so two handles that
        // led to one slot would disagree with at least one of the checks below.
        ASSERT_EQ(VELK_Msg_PutUInt32(handles[i], 1, i * 7), VELK_MSG_OK);
        highest = std::max(highest, static_cast<uint32_t>(handles[i].opaque[0] & 0xFFFFFF));
    }
    // All 3000 handles are live at once, so they occupy 3000 different slots and the highest index
    // must pass 2048. It confirms that the run really went beyond the first slots.
    EXPECT_GE(highest, 2048u);
    for (uint32_t i = 0; i < kHandles; ++i) {
        EXPECT_EQ(NameOf(handles[i]), i);
        EXPECT_EQ(GetU32(handles[i], 1, 0), i * 7);
    }
    // Keeps the old values, since the destroys below zero the ones in handles.
    const std::vector<VELK_DataHandle> stale = handles;
    for (VELK_DataHandle& h : handles) {
        ASSERT_EQ(VELK_Msg_DestroyDataHandle(&h), VELK_MSG_OK);
    }
    // Runs after the last destroy, so the slots are free and not taken again. A read and a second
    // destroy must both fail, and the preset 7 must survive.
    for (const VELK_DataHandle& h : stale) {
        uint32_t id = 7;
        EXPECT_EQ(VELK_Msg_GetNameID(h, &id), VELK_MSG_E_HANDLE);
        EXPECT_EQ(id, 7u);
        VELK_DataHandle again = h;
        EXPECT_EQ(VELK_Msg_DestroyDataHandle(&again), VELK_MSG_E_HANDLE);
    }
}

// Pins the order of the checks. With a live handle the null pointer gives VELK_MSG_E_ARG; with a
// dead handle and the same null pointer the answer is VELK_MSG_E_HANDLE, so the handle is looked
// at first.
TEST(MsgHandles, NullPointersAreRefusedAfterTheHandle) {
    Handle h(1);
    PutText(h, 1, "x");
    VELK_DataHandle dead{};
    const struct {
        const char* name;
        std::function<int32_t(VELK_DataHandle)> call;
    } cases[] = {
        {"PutString", [](VELK_DataHandle x) { return VELK_Msg_PutString(x, 1, nullptr, 1); }},
        {"PutWString", [](VELK_DataHandle x) { return VELK_Msg_PutWString(x, 1, nullptr, 1); }},
        {"PutBinary", [](VELK_DataHandle x) { return VELK_Msg_PutBinary(x, 1, nullptr, 1); }},
        {"GetUInt32At", [](VELK_DataHandle x) { return VELK_Msg_GetUInt32At(x, 1, 0, nullptr); }},
        {"GetInt32At", [](VELK_DataHandle x) { return VELK_Msg_GetInt32At(x, 1, 0, nullptr); }},
        {"GetStringAt",
         [](VELK_DataHandle x) { return VELK_Msg_GetStringAt(x, 1, 0, nullptr, 0, nullptr); }},
        {"GetWStringAt",
         [](VELK_DataHandle x) { return VELK_Msg_GetWStringAt(x, 1, 0, nullptr, 0, nullptr); }},
        {"GetBinaryAt",
         [](VELK_DataHandle x) { return VELK_Msg_GetBinaryAt(x, 1, 0, nullptr, 0, nullptr); }},
        {"GetDataAt", [](VELK_DataHandle x) { return VELK_Msg_GetDataAt(x, 1, 0, nullptr); }},
        {"ReadDataAt", [](VELK_DataHandle x) { return VELK_Msg_ReadDataAt(x, 1, 0, nullptr); }},
        {"GetNameID", [](VELK_DataHandle x) { return VELK_Msg_GetNameID(x, nullptr); }},
        {"GetSizeOf", [](VELK_DataHandle x) { return VELK_Msg_GetSizeOf(x, 1, nullptr); }},
        {"GetTypeAt", [](VELK_DataHandle x) { return VELK_Msg_GetTypeAt(x, 1, 0, nullptr); }},
        {"Share", [](VELK_DataHandle x) { return VELK_Msg_ShareDataHandle(x, nullptr); }},
        {"Duplicate", [](VELK_DataHandle x) { return VELK_Msg_DuplicateDataHandle(x, nullptr); }},
        {"Serialize", [](VELK_DataHandle x) { return VELK_Msg_Serialize(x, nullptr, 0, nullptr); }},
        {"Dump", [](VELK_DataHandle x) { return VELK_Msg_Dump(x, nullptr, 0, nullptr); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(h), VELK_MSG_E_ARG) << c.name;
        EXPECT_EQ(c.call(dead), VELK_MSG_E_HANDLE) << c.name;
    }
    // The three refused puts used name 1 as well. A count of 1 shows that they added nothing next
    // to the "x".
    EXPECT_EQ(SizeOf(h, 1), 1u);
    EXPECT_EQ(VELK_Msg_CreateDataHandle(1, nullptr), VELK_MSG_E_ARG);
    EXPECT_EQ(VELK_Msg_DestroyDataHandle(nullptr), VELK_MSG_E_ARG);
    EXPECT_EQ(VELK_Msg_Parse(nullptr, 12, &dead), VELK_MSG_E_ARG);
    const Bytes bytes = Serialize(h);
    EXPECT_EQ(VELK_Msg_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
              VELK_MSG_E_ARG);
    // Parse was given dead as its target together with a null input, and must not have created a
    // handle in it.
    EXPECT_TRUE(IsZero(dead));
}

// Every function that fills a target: a live target keeps its handle value and releases its
// former record (LeakSanitizer checks the release); a target that is not live gets a new
// handle. A second handle of the target's former record still sees that record.
TEST(MsgHandles, FillingALiveTargetReplacesItsRecordInPlace) {
    Handle source(0x42);
    // The number sits under the record's own name ID. Asking for record 0x42 at index 0 therefore
    // gives a copy of source itself, which is how GetDataAt and ReadDataAt can share the
    // expectations of the other fillers.
    ASSERT_EQ(VELK_Msg_PutUInt32(source, 0x42, 1), VELK_MSG_OK);
    const Bytes sourceBytes = Serialize(source);

    using Filler = std::function<int32_t(VELK_DataHandle*)>;
    const struct {
        const char* name;
        Filler fill;
    } cases[] = {
        {"Create", [](VELK_DataHandle* t) { return VELK_Msg_CreateDataHandle(0x42, t); }},
        {"Share", [&](VELK_DataHandle* t) { return VELK_Msg_ShareDataHandle(source, t); }},
        {"Duplicate", [&](VELK_DataHandle* t) { return VELK_Msg_DuplicateDataHandle(source, t); }},
        {"GetDataAt", [&](VELK_DataHandle* t) { return VELK_Msg_GetDataAt(source, 0x42, 0, t); }},
        {"ReadDataAt", [&](VELK_DataHandle* t) { return VELK_Msg_ReadDataAt(source, 0x42, 0, t); }},
        {"Parse",
         [&](VELK_DataHandle* t) {
             return VELK_Msg_Parse(sourceBytes.data(), static_cast<uint32_t>(sourceBytes.size()),
                                   t);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handle target(0x99);
        PutText(target, 1, std::string(4096, 'x'));
        // A second handle to the target's first record. It keeps that record reachable after the
        // fill, so the test can check that the target was pointed at another record and the old
        // one not overwritten.
        Handle formerShare;
        ASSERT_EQ(VELK_Msg_ShareDataHandle(target, &formerShare), VELK_MSG_OK);
        VELK_DataHandle before = target;

        ASSERT_EQ(c.fill(&target), VELK_MSG_OK);
        // The value stays the same while the name ID changes from 0x99 to 0x42. Whoever holds a
        // copy of the target's handle value then sees the new record.
        EXPECT_TRUE(Same(target, before));
        EXPECT_EQ(NameOf(target), 0x42u);
        EXPECT_EQ(NameOf(formerShare), 0x99u);
        EXPECT_EQ(SizeOf(formerShare, 1), 1u);

        // A target holding garbage gets a handle of its own.
        VELK_DataHandle garbage;
        // A fixed non-zero pattern, so the case is repeatable and differs from the zero-filled
        // target. The library has to judge it by its liveness, not by whether it is zero.
        std::memset(&garbage, 0xAB, sizeof garbage);
        ASSERT_EQ(c.fill(&garbage), VELK_MSG_OK);
        EXPECT_TRUE(IsLive(garbage));
        EXPECT_FALSE(Same(garbage, target));
        EXPECT_EQ(NameOf(garbage), 0x42u);
        EXPECT_EQ(VELK_Msg_DestroyDataHandle(&garbage), VELK_MSG_OK);
    }

    // Reading a record into its own handle replaces it with the copy.
    Handle self(0x50);
    Handle inner(0x51);
    ASSERT_EQ(VELK_Msg_PutUInt32(inner, 2, 22), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(self, inner), VELK_MSG_OK);
    // The source record is also the one being replaced, so the nested copy has to be taken before
    // the old record is released.
    ASSERT_EQ(VELK_Msg_GetDataAt(self, 0x51, 0, &self), VELK_MSG_OK);
    EXPECT_EQ(NameOf(self), 0x51u);
    EXPECT_EQ(GetU32(self, 2, 0), 22u);
    // Sharing a handle into itself must not drop the record on the way: releasing the target's
    // record first would free the one about to be shared.
    ASSERT_EQ(VELK_Msg_ShareDataHandle(self, &self), VELK_MSG_OK);
    EXPECT_EQ(GetU32(self, 2, 0), 22u);
}

// ---------------------------------------------------------------------------------------------
// Wire form

TEST(MsgWire, BytesFollowTheDocumentedLayout) {
    // Items appear on the wire in the order they were put. The top count is 6 and leaves out the
    // value inside the nested record, which has its own count of 1. The sizes are 12 bytes of
    // header, then 9, 9, 11, 11, 10 and 9 for the items and 9 for the nested number: 80 bytes.
    Handle h(0x1000b);
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x20709, 0x10005), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutInt32(h, 0x8, -2), VELK_MSG_OK);
    PutText(h, 0x20643, "ab");
    PutWide(h, 0x2, VELK_WTEXT("\u00e9"));
    PutBytes(h, 0x3, {0xff});
    Handle child(0x10005);
    ASSERT_EQ(VELK_Msg_PutUInt32(child, 0x4, 7), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(h, child), VELK_MSG_OK);

    // clang-format off
    const Bytes expected = Wire()
                               .Top(0x1000b, 6)
                               .Item(0x20709, 1).U32(0x10005)
                               .Item(0x8, 2).U32(0xFFFFFFFE)
                               .Item(0x20643, 3).U32(2).Raw({'a', 'b'})
                               .Item(0x2, 4).U32(1).Raw({0xe9, 0x00})
                               .Item(0x3, 5).U32(1).Raw({0xff})
                               .Item(0x10005, 6).U32(1)
                                   .Item(0x4, 1).U32(7)
                               .Done();
    // clang-format on
    EXPECT_EQ(Serialize(h), expected);
}

TEST(MsgWire, TreeRoundTripsAndSerializeKeepsToTheBuffer) {
    Handle h(0x1000b);
    FillSample(h);
    const Bytes bytes = Serialize(h);

    Handle parsed;
    ASSERT_EQ(VELK_Msg_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed),
              VELK_MSG_OK);
    // Equal bytes mean that order, types and nesting survived, since all three are part of the
    // wire form.
    EXPECT_EQ(Serialize(parsed), bytes);
    EXPECT_EQ(Dump(parsed), Dump(h));
    EXPECT_EQ(GetWide(parsed, 0x20644, 0), VELK_WTEXT("w\u00e9de"));
    Handle inner;
    ASSERT_EQ(VELK_Msg_GetDataAt(parsed, 0x10005, 0, &inner), VELK_MSG_OK);
    EXPECT_EQ(GetText(inner, 0x20643, 0), "inner");

    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // Covers no room, one byte short, an exact fit and room to spare. The length is n in each
    // case, so a failed call still tells the caller what to allocate.
    for (const uint32_t size : {0u, n - 1, n, n + 8}) {
        SCOPED_TRACE(size);
        Bytes buffer(n + 8, 0xEE);
        uint32_t length = 0;
        const int32_t rc = VELK_Msg_Serialize(h, buffer.data(), size, &length);
        EXPECT_EQ(length, n);
        if (size < n) {
            EXPECT_EQ(rc, VELK_MSG_E_BUFFER);
            // Serialising is all or nothing: even with one byte missing, the buffer keeps its
            // fill. The text getters, by contrast, write what fits.
            EXPECT_EQ(buffer, Bytes(n + 8, 0xEE));
        } else {
            EXPECT_EQ(rc, VELK_MSG_OK);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
            EXPECT_TRUE(
                std::all_of(buffer.begin() + n, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
        }
    }

    // A tree that no parser would accept is not serialised.
    Handle huge(1);
    // The contents alone reach the limit, and 21 bytes of headers and length come on top. The put
    // still succeeds, because the limit on wire size is applied when serialising, and there it
    // leaves length untouched.
    const Bytes big(VELK_MSG_MAX_WIRE_BYTES, 0);
    PutBytes(huge, 1, big);
    uint32_t length = 7;
    EXPECT_EQ(VELK_Msg_Serialize(huge, nullptr, 0, &length), VELK_MSG_E_LIMIT);
    EXPECT_EQ(length, 7u);
}

// Large values (configuration bodies, exports) of every byte type, behind other values and in
// a nested record, come back exactly through the wire: a patterned content shows any shifted or
// cut range.
TEST(MsgWire, LargeValuesRoundTripExactly) {
    const auto pattern = [](size_t size, uint32_t seed) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) {
            // The low byte of i * 131 repeats every 256 bytes; the XOR with i >> 9 changes it from
            // one 512-byte stretch to the next. With seed 7, byte 0 is 7 and byte 512 is 6, so a
            // range shifted by 512 does not match.
            bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
        }
        return bytes;
    };
    for (const size_t size : {size_t{1} << 20, size_t{8} << 20}) {
        SCOPED_TRACE(size);
        const Bytes binary = pattern(size, 7);
        const Bytes textBytes = pattern(size, 11);
        const std::string text(textBytes.begin(), textBytes.end());
        WString wide(size / 2, VELK_WCHAR{0});
        // Fills the units with raw pattern bytes, which are not valid text: zeros and lone
        // surrogates can occur. Wide values are expected to come back unit for unit all the same.
        // With two-byte units the copy takes exactly size bytes.
        std::memcpy(wide.data(), pattern(size, 13).data(), wide.size() * sizeof(VELK_WCHAR));
        const Bytes nestedBinary = pattern(size / 4, 17);

        Handle h(0x1000b);
        ASSERT_EQ(VELK_Msg_PutUInt32(h, 1, 5), VELK_MSG_OK);
        PutBytes(h, 2, binary);
        PutText(h, 3, text);
        PutWide(h, 4, wide);
        Handle child(0x10005);
        PutText(child, 1, "head");
        PutBytes(child, 2, nestedBinary);
        ASSERT_EQ(VELK_Msg_PutData(h, child), VELK_MSG_OK);

        const Bytes wire = Serialize(h);
        // The binary value's bytes follow the header, the first item and its own item header.
        ASSERT_GT(wire.size(), 12 + 9 + 9 + binary.size());
        // The contents start at offset 30: 12 bytes of top header, 9 for the number item, then 5
        // of item header and 4 of length. The assertion above makes sure the range compared lies
        // within wire.
        EXPECT_TRUE(std::equal(binary.begin(), binary.end(), wire.begin() + 12 + 9 + 9));

        Handle parsed;
        ASSERT_EQ(VELK_Msg_Parse(wire.data(), static_cast<uint32_t>(wire.size()), &parsed),
                  VELK_MSG_OK);
        EXPECT_EQ(GetU32(parsed, 1, 0), 5u);
        EXPECT_TRUE(GetBytes(parsed, 2, 0) == binary);
        EXPECT_TRUE(GetText(parsed, 3, 0) == text);
        EXPECT_TRUE(GetWide(parsed, 4, 0) == wide);
        Handle inner;
        ASSERT_EQ(VELK_Msg_GetDataAt(parsed, 0x10005, 0, &inner), VELK_MSG_OK);
        EXPECT_EQ(GetText(inner, 1, 0), "head");
        EXPECT_TRUE(GetBytes(inner, 2, 0) == nestedBinary);
        // Serialising the parsed tree must give the same bytes again, which also covers the items
        // not read back one by one.
        EXPECT_TRUE(Serialize(parsed) == wire);
    }
}

// Hostile bytes: each is refused with its code, the target stays as it was (a live target
// still names its record), and nothing leaks.
TEST(MsgWire, MalformedBytesAreRefusedAndLeaveTheTargetAlone) {
    const uint32_t kMaxItems = VELK_MSG_MAX_ITEMS;
    const struct {
        const char* name;
        // A function rather than ready-made bytes, so that an input is built when its case runs
        // and freed after it. Some cases are as large as the limits allow.
        std::function<Bytes()> bytes;
        int32_t result;
    } cases[] = {
        {"empty", [] { return Bytes{}; }, VELK_MSG_E_MALFORMED},
        {"magic only", [] { return Wire().Magic().Done(); }, VELK_MSG_E_MALFORMED},
        {"no item count", [] { return Wire().Magic().U32(1).Done(); }, VELK_MSG_E_MALFORMED},
        {"bad magic",
         [] {
             return Wire().Raw({'X', 'M', 'B', 1}).U32(1).U32(0).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"unknown version",
         [] {
             return Wire().Raw({'V', 'M', 'B', 2}).U32(1).U32(0).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"truncated item header", [] { return Wire().Top(1, 1).U32(5).Done(); },
         VELK_MSG_E_MALFORMED},
        {"truncated number",
         [] {
             // A number needs four bytes and three are left.
             return Wire().Top(1, 1).Item(5, 1).Raw({1, 2, 3}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"string longer than the bytes",
         [] {
             return Wire().Top(1, 1).Item(5, 3).U32(100).Raw({'a', 'b', 'c'}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"string length overflow",
         [] {
             // The contents would start at offset 21. Adding 0xFFFFFFFF to that in 32 bits wraps
             // to 20, which looks like a position inside the 23 bytes, so the length has to be
             // compared with what remains.
             return Wire().Top(1, 1).Item(5, 3).U32(0xFFFFFFFF).Raw({'a', 'b'}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"binary length overflow",
         [] {
             return Wire().Top(1, 1).Item(5, 5).U32(0xFFFFFFFF).Raw({'a', 'b'}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"wide string of half a unit",
         [] {
             // Two units need four bytes and three are there, so the length must be counted in
             // units of two bytes.
             return Wire().Top(1, 1).Item(5, 4).U32(2).Raw({'a', 0, 'b'}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"wide length overflow",
         [] {
             // Doubled to bytes in 32 bits, 0x80000000 units become 0, and the value would seem to
             // fit. The size has to be computed in a wider type or checked before the
             // multiplication.
             return Wire().Top(1, 1).Item(5, 4).U32(0x80000000).Raw({'a', 0}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"item count bomb", [] { return Wire().Top(1, 0xFFFFFFFF).Number(5, 1).Done(); },
         VELK_MSG_E_MALFORMED},
        {"count above what the bytes hold",
         [] {
             // After the first number eight bytes remain, but an item takes at least nine: five of
             // header and four of number, length or count. The second item can't fit whatever
             // those bytes say.
             return Wire().Top(1, 2).Number(5, 1).Raw({0, 0, 0, 0, 0, 0, 0, 0}).Done();
         },
         VELK_MSG_E_MALFORMED},
        {"nested count bomb",
         [] { return Wire().Top(1, 1).Item(5, 6).U32(0x10000000).Number(5, 1).Done(); },
         VELK_MSG_E_MALFORMED},
        {"nested record truncated",
         [] { return Wire().Top(1, 1).Item(5, 6).U32(2).Number(5, 1).Done(); },
         VELK_MSG_E_MALFORMED},
        {"type 0", [] { return Wire().Top(1, 1).Item(5, 0).U32(0).Done(); }, VELK_MSG_E_MALFORMED},
        {"type 7", [] { return Wire().Top(1, 1).Item(5, 7).U32(0).Done(); }, VELK_MSG_E_MALFORMED},
        {"type 255", [] { return Wire().Top(1, 1).Item(5, 255).U32(0).Done(); },
         VELK_MSG_E_MALFORMED},
        {"trailing byte", [] { return Wire().Top(1, 1).Number(5, 1).Raw({0}).Done(); },
         VELK_MSG_E_MALFORMED},
        {"depth bomb", [] { return Wire().Top(1, 1).Nest(VELK_MSG_MAX_DEPTH).Done(); },
         VELK_MSG_E_LIMIT},
        {"deepest allowed", [] { return Wire().Top(1, 1).Nest(VELK_MSG_MAX_DEPTH - 1).Done(); },
         VELK_MSG_OK},
        {"items over the limit",
         [&] { return Wire().Top(1, kMaxItems + 1).Numbers(kMaxItems + 1).Done(); },
         VELK_MSG_E_LIMIT},
        {"items over the limit across levels",
         [&] { return Wire().Top(1, 1).Item(2, 6).U32(kMaxItems).Numbers(kMaxItems).Done(); },
         VELK_MSG_E_LIMIT},
        {"items at the limit",
         [&] {
             // The nested record is an item too, so one plus kMaxItems - 1 numbers make exactly
             // the limit. The count runs over the whole tree and not per record.
             return Wire().Top(1, 1).Item(2, 6).U32(kMaxItems - 1).Numbers(kMaxItems - 1).Done();
         },
         VELK_MSG_OK},
        {"more bytes than the limit",
         [] {
             Bytes b = Wire().Top(1, 1).Item(5, 5).U32(VELK_MSG_MAX_WIRE_BYTES - 17).Done();
             b.resize(VELK_MSG_MAX_WIRE_BYTES + 1);
             return b;
         },
         VELK_MSG_E_LIMIT},
        {"largest allowed",
         [] {
             // The value follows 12 bytes of header, 5 of item header and 4 of length, 21 in all.
             // With VELK_MSG_MAX_WIRE_BYTES - 21 bytes of contents the total lands exactly on the
             // limit; resize supplies the contents as zeros.
             Bytes b = Wire().Top(1, 1).Item(5, 5).U32(VELK_MSG_MAX_WIRE_BYTES - 21).Done();
             b.resize(VELK_MSG_MAX_WIRE_BYTES);
             return b;
         },
         VELK_MSG_OK},
    };

    // One live target serves all refused cases. Since a refusal must leave it alone, it has to
    // pass the same checks after every case.
    Handle live(0x77);
    ASSERT_EQ(VELK_Msg_PutUInt32(live, 1, 1), VELK_MSG_OK);
    const VELK_DataHandle liveBefore = live;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.bytes();
        const auto size = static_cast<uint32_t>(bytes.size());
        Handle fresh;
        // For the empty case data() may be null. With size 0 that is malformed input, not a bad
        // argument; a null pointer with size 12 gives VELK_MSG_E_ARG.
        EXPECT_EQ(VELK_Msg_Parse(bytes.data(), size, &fresh), c.result);
        EXPECT_EQ(IsZero(fresh), c.result != VELK_MSG_OK);
        if (c.result == VELK_MSG_OK) {
            // Accepted bytes come back identical, so the parser drops or reorders nothing on the
            // inputs at the limits.
            EXPECT_EQ(Serialize(fresh), bytes);
        } else {
            // The same bytes go in a second time with a live target, as the first call covered a
            // zero-filled one. Value, name ID and item count together show that neither the handle
            // nor its record was replaced.
            EXPECT_EQ(VELK_Msg_Parse(bytes.data(), size, &live), c.result);
            EXPECT_TRUE(Same(live, liveBefore));
            EXPECT_EQ(NameOf(live), 0x77u);
            EXPECT_EQ(SizeOf(live, 1), 1u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dump

TEST(MsgDump, ShowsTypedValuesAsEscapedUtf8WithNestingIndented) {
    Handle h(0x1000b);
    PutText(h, 0x20643, "q\"b\\n\n\t\x01\x7f \xc3\xa9 \xff \xe2\x80\x8b end");
    ASSERT_EQ(VELK_Msg_PutUInt32(h, 0x20709, 0x10005), VELK_MSG_OK);
    // The lone surrogate 0xD800 has no UTF-8 form and shows as U+FFFD, the bytes ef bf bd. The
    // proper pair before it becomes one four-byte character.
    PutWide(h, 0x2,
            WString(VELK_WTEXT("w\u00e9\U0001F600")) + VELK_WCHAR(0xD800) + VELK_WTEXT("\r"));
    PutBytes(h, 0x3, {0x00, 0x0a, 0xff});
    PutBytes(h, 0x4, {});
    Handle child(0x10005);
    ASSERT_EQ(VELK_Msg_PutInt32(child, 0x20708, -5), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(h, child), VELK_MSG_OK);

    // A uint32 is shown in decimal and hex, 0x10005 being 65541, while an int32 is shown in
    // decimal alone. Items of a nested record are indented two spaces further, and its closing
    // brace lines up with its header.
    const std::string expected = "record 0x1000b {\n"
                                 "  0x20643 string \"q\\\"b\\\\n\\n\\t\\x01\\x7f \xc3\xa9 \\xff "
                                 "\\u200b end\"\n"
                                 "  0x20709 uint32 65541 (0x10005)\n"
                                 "  0x2 wstring \"w\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\\r\"\n"
                                 "  0x3 binary [3] 00 0a ff\n"
                                 "  0x4 binary [0]\n"
                                 "  0x10005 record {\n"
                                 "    0x20708 int32 -5\n"
                                 "  }\n"
                                 "}\n";
    EXPECT_EQ(Dump(h), expected);

    char small[8];
    std::memset(small, '#', sizeof small);
    uint32_t length = 0;
    // The array has eight bytes but the call is told seven. Six characters and a NUL fit, and the
    // eighth byte must keep its '#'. The length still reports the full dump.
    EXPECT_EQ(VELK_Msg_Dump(h, small, 7, &length), VELK_MSG_S_TRUNCATED);
    EXPECT_EQ(length, expected.size());
    // Both strings are built with an explicit size of 8, so the comparison goes past the NUL and
    // includes the guard byte.
    EXPECT_EQ(std::string(small, 8), std::string("record\0#", 8));
}

// ---------------------------------------------------------------------------------------------
// Threads

// Threads that each use their own handles while others read one shared record through the
// same handle and through shares of it, and while stale handles are probed against slots that
// other threads keep reusing.
TEST(MsgThreads, OwnHandlesAndSharedReadsRunConcurrently) {
    Handle shared(0x1000b);
    // The shared record is finished before the first thread starts, and the threads only read it.
    // Its bytes and dump are taken here as the values the readers compare with.
    FillSample(shared);
    const Bytes sharedBytes = Serialize(shared);
    const std::string sharedDump = Dump(shared);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread is running. The rest
        // is captured by reference and stays valid, as the threads are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            // Even threads build and destroy records of their own and odd ones read the shared
            // record, four of each. Slots keep being freed and taken while the readers look theirs
            // up.
            if (t % 2 == 0) {
                for (int r = 0; r < kRounds; ++r) {
                    VELK_DataHandle own{};
                    ASSERT_EQ(VELK_Msg_CreateDataHandle(t, &own), VELK_MSG_OK);
                    ASSERT_EQ(VELK_Msg_PutUInt32(own, 1, static_cast<uint32_t>(r)), VELK_MSG_OK);
                    // Copies the shared record while other threads read it, so the source of a put
                    // is under concurrent use too.
                    ASSERT_EQ(VELK_Msg_PutData(own, shared), VELK_MSG_OK);
                    const Bytes bytes = Serialize(own);
                    VELK_DataHandle parsed{};
                    ASSERT_EQ(
                        VELK_Msg_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed),
                        VELK_MSG_OK);
                    EXPECT_EQ(GetU32(parsed, 1, 0), static_cast<uint32_t>(r));
                    // Saved before the destroy zeroes own. By the time it is probed below, another
                    // thread may have taken the slot, and the old handle must still be refused.
                    const VELK_DataHandle stale = own;
                    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&own), VELK_MSG_OK);
                    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&parsed), VELK_MSG_OK);
                    uint32_t id = 0;
                    EXPECT_EQ(VELK_Msg_GetNameID(stale, &id), VELK_MSG_E_HANDLE);
                }
            } else {
                VELK_DataHandle mine{};
                ASSERT_EQ(VELK_Msg_ShareDataHandle(shared, &mine), VELK_MSG_OK);
                for (int r = 0; r < kRounds; ++r) {
                    // Even rounds read through the handle that other threads use as well, odd
                    // rounds through this thread's own share. Both lead to the same record and
                    // must give the same bytes.
                    const VELK_DataHandle via = r % 2 ? mine : VELK_DataHandle(shared);
                    EXPECT_EQ(Serialize(via), sharedBytes);
                    EXPECT_EQ(GetText(via, 0x20643, 0), "3f2a-request");
                    VELK_DataHandle inner{};
                    ASSERT_EQ(VELK_Msg_GetDataAt(via, 0x10005, 0, &inner), VELK_MSG_OK);
                    EXPECT_EQ(GetText(inner, 0x20643, 0), "inner");
                    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&inner), VELK_MSG_OK);
                    // True in rounds 1, 17, 33 and so on up to 193, 13 of the 200. These rounds
                    // are odd, so the dump and the duplicate go through the share.
                    if (r % 16 == 1) {
                        EXPECT_EQ(Dump(via), sharedDump);
                        VELK_DataHandle copy{};
                        ASSERT_EQ(VELK_Msg_DuplicateDataHandle(via, &copy), VELK_MSG_OK);
                        ASSERT_EQ(VELK_Msg_DestroyDataHandle(&copy), VELK_MSG_OK);
                    }
                }
                ASSERT_EQ(VELK_Msg_DestroyDataHandle(&mine), VELK_MSG_OK);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checked after the joins: concurrent reads, copies and shares must have left the record as it
    // was.
    EXPECT_EQ(Serialize(shared), sharedBytes);
}

// The last of several handles of one record may go on any thread.
TEST(MsgThreads, SharesOfOneRecordAreReleasedFromManyThreads) {
    for (int round = 0; round < 50; ++round) {
        VELK_DataHandle original{};
        ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &original), VELK_MSG_OK);
        PutText(original, 1, "payload");
        // Sized once and not changed afterwards, so the references the threads hold to its
        // elements stay valid until they are joined.
        std::vector<VELK_DataHandle> shares(6);
        for (VELK_DataHandle& s : shares) {
            ASSERT_EQ(VELK_Msg_ShareDataHandle(original, &s), VELK_MSG_OK);
        }
        std::vector<std::thread> threads;
        for (VELK_DataHandle& s : shares) {
            threads.emplace_back([&s] {
                // The read must still find the text even if original and the other shares are gone
                // by then, because this thread's share keeps the record alive.
                EXPECT_EQ(GetText(s, 1, 0), "payload");
                EXPECT_EQ(VELK_Msg_DestroyDataHandle(&s), VELK_MSG_OK);
            });
        }
        // Runs while the six threads may still be reading or destroying. Whichever of the seven
        // destroys comes last releases the record, and repeating the round 50 times varies which
        // thread that is.
        EXPECT_EQ(VELK_Msg_DestroyDataHandle(&original), VELK_MSG_OK);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}

} // namespace

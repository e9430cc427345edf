// CIPCMsgBuffer: values come back in the order and form written, and bytes that do not form
// the next value are refused without moving the read position or touching the target.
#include "ipc_test_util.h"

#include <climits>

using ipc_test::Bytes;

namespace {

// An owned data handle.
struct Handle {
    // Leaves the handle zero-filled, the form in which a read creates a new handle in it.
    Handle() = default;
    // Fatal assertions cannot be used in a constructor, so a failed creation is reported and the
    // test goes on.
    explicit Handle(uint32_t nameId) {
        EXPECT_EQ(VELK_Msg_CreateDataHandle(nameId, &h), VELK_MSG_OK);
    }
    ~Handle() {
        // A zero-filled handle owns no record, so there is nothing to destroy.
        if (h.opaque[0] != 0 || h.opaque[1] != 0) {
            VELK_Msg_DestroyDataHandle(&h);
        }
    }
    // A copy would be a second owner and destroy the same handle again.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    VELK_DataHandle h{};
};

// A record with a value of each kind and a nested record.
void FillSample(VELK_DataHandle record, int32_t marker) {
    // The marker is the one value that differs between samples, so records that were swapped would
    // be noticed.
    ASSERT_EQ(VELK_Msg_PutInt32(record, 0x10, marker), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutWString(record, 0x11, VELK_WTEXT("h\u00e9llo"), 5), VELK_MSG_OK);
    // Starts with a zero byte and passes its length, so code that stops at a terminator would lose
    // the content.
    ASSERT_EQ(VELK_Msg_PutBinary(record, 0x12, "\0\1\2", 3), VELK_MSG_OK);
    // Destroyed when this function returns, while the record is used afterwards: the nested values
    // must be readable without this handle.
    Handle child(0x20);
    ASSERT_EQ(VELK_Msg_PutUInt32(child.h, 0x21, 0xfeedbeefu), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutData(record, child.h), VELK_MSG_OK);
}

void ExpectSample(VELK_DataHandle record, int32_t marker) {
    int32_t value = 0;
    EXPECT_EQ(VELK_Msg_GetInt32At(record, 0x10, 0, &value), VELK_MSG_OK);
    EXPECT_EQ(value, marker);
    VELK_WCHAR text[16] = {};
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_GetWStringAt(record, 0x11, 0, text, 16, &length), VELK_MSG_OK);
    EXPECT_EQ(velk::ipc::WString(text, length), VELK_WTEXT("h\u00e9llo"));
    uint8_t binary[8] = {};
    EXPECT_EQ(VELK_Msg_GetBinaryAt(record, 0x12, 0, binary, sizeof binary, &length), VELK_MSG_OK);
    // The extra parentheses keep the macro from taking the commas in the braces as separators of
    // its arguments.
    EXPECT_EQ(std::vector<uint8_t>(binary, binary + length), (std::vector<uint8_t>{0, 1, 2}));
    Handle child;
    // Found by the child's own name ID, 0x20, since PutData was given no separate item ID.
    ASSERT_EQ(VELK_Msg_GetDataAt(record, 0x20, 0, &child.h), VELK_MSG_OK);
    uint32_t nested = 0;
    EXPECT_EQ(VELK_Msg_GetUInt32At(child.h, 0x21, 0, &nested), VELK_MSG_OK);
    EXPECT_EQ(nested, 0xfeedbeefu);
}

TEST(IpcBuffer, ValuesRoundTripInOrder) {
    Handle first(0x100);
    FillSample(first.h, 1);
    Handle second(0x200);
    FillSample(second.h, 2);

    CIPCMsgBuffer buffer;
    // Ints stand before, between and after the records, so a record read that consumes too much or
    // too little spoils the int behind it.
    buffer << 0 << INT_MIN << first.h << INT_MAX << second.h << -1;

    // The target of an expected 0 starts at 7 and those of non-zero values at 0, so a read that
    // stores nothing cannot pass.
    int a = 7, b = 0, c = 0, d = 0;
    Handle readFirst;         // zero-filled: becomes a new handle
    Handle readSecond(0x999); // live: its record is replaced
    // Uses the same item ID as the sample's marker. If the read merged records instead of
    // replacing, the count checked below would be 2.
    ASSERT_EQ(VELK_Msg_PutInt32(readSecond.h, 0x10, 42), VELK_MSG_OK);
    buffer >> a >> b >> readFirst.h >> c >> readSecond.h >> d;

    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, INT_MIN);
    EXPECT_EQ(c, INT_MAX);
    EXPECT_EQ(d, -1);
    ExpectSample(readFirst.h, 1);
    ExpectSample(readSecond.h, 2);
    uint32_t nameId = 0;
    EXPECT_EQ(VELK_Msg_GetNameID(readSecond.h, &nameId), VELK_MSG_OK);
    EXPECT_EQ(nameId, 0x200u);
    uint32_t count = 0;
    EXPECT_EQ(VELK_Msg_GetSizeOf(readSecond.h, 0x10, &count), VELK_MSG_OK);
    EXPECT_EQ(count, 1u) << "the old record of the target must be gone";

    // Exactly everything was consumed, so one more read has to throw.
    EXPECT_EQ(buffer.ReadPosition(), buffer.Size());
    EXPECT_THROW(buffer >> a, CIPCMsgBufferException);

    // Read again from the start, as the server rereads a request after its message ID.
    buffer.SetReadPosition(0);
    buffer >> a;
    EXPECT_EQ(a, 0);
}

TEST(IpcBuffer, RawBytesReadLikeTheOriginal) {
    Handle record(0x100);
    FillSample(record.h, 5);
    CIPCMsgBuffer original;
    original << 9 << record.h;

    CIPCMsgBuffer copy;
    copy.Assign(original.Data(), original.Size());
    int id = 0;
    Handle read;
    copy >> id >> read.h;
    EXPECT_EQ(id, 9);
    ExpectSample(read.h, 5);

    // The read above left the position at the end; a second Assign must bring it back to the
    // front.
    copy.Assign(original.Data(), original.Size());
    EXPECT_EQ(copy.ReadPosition(), 0u) << "Assign starts reading from the front";
    // A position past the end is cut back to the size, where reading throws just as it does after
    // the last value.
    copy.SetReadPosition(copy.Size() + 100);
    EXPECT_EQ(copy.ReadPosition(), copy.Size());
    EXPECT_THROW(copy >> id, CIPCMsgBufferException);
    copy.Clear();
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(copy.ReadPosition(), 0u);
    EXPECT_THROW(copy >> id, CIPCMsgBufferException);
}

TEST(IpcBuffer, HandleThatIsNotLiveIsWrittenAsUnreadable) {
    Handle destroyed(0x1);
    // Copied before the destruction, to keep the bits of a handle that no longer names a record.
    VELK_DataHandle stale = destroyed.h;
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&destroyed.h), VELK_MSG_OK);
    const VELK_DataHandle zero{};
    const VELK_DataHandle madeUp{{0x1234, 0x5678}};

    for (const VELK_DataHandle& bad : {zero, stale, madeUp}) {
        CIPCMsgBuffer buffer;
        // Writing a bad handle raises no error here; it shows when the reader asks for the handle.
        buffer << 1 << bad << 2;
        int v = 0;
        buffer >> v;
        Handle target;
        // Not 0, because an int was read first, so a reader that falls back to the start would be
        // caught.
        const size_t before = buffer.ReadPosition();
        EXPECT_THROW(buffer >> target.h, CIPCMsgBufferException);
        EXPECT_EQ(buffer.ReadPosition(), before);
        // A failed read must not leave a half-made handle in a target that was zero-filled.
        EXPECT_EQ(target.h.opaque[0], 0u);
        EXPECT_EQ(target.h.opaque[1], 0u);
    }
}

// Bytes that are not the value asked for. Each read must throw, leave the position where it
// was and leave a live target's record as it was.
struct Malformed {
    const char* name;
    std::vector<uint8_t> bytes;
    bool readHandle; // read a data handle, else an int
};

// Returns the prefix followed by a properly written record. With cutLastByte the length field
// still states the full size, one more than the bytes that follow it.
std::vector<uint8_t> WithWire(std::vector<uint8_t> prefix, bool cutLastByte) {
    Handle record(0x300);
    // Not a fatal assertion, since those work only in functions that return void.
    EXPECT_EQ(VELK_Msg_PutInt32(record.h, 0x1, 77), VELK_MSG_OK);
    CIPCMsgBuffer buffer;
    buffer << record.h;
    std::vector<uint8_t> bytes(buffer.Data(), buffer.Data() + buffer.Size());
    if (cutLastByte) {
        bytes.pop_back();
    }
    prefix.insert(prefix.end(), bytes.begin(), bytes.end());
    return prefix;
}

class IpcBufferMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(IpcBufferMalformed, ReadThrowsAndChangesNothing) {
    const Malformed& c = GetParam();
    // A valid int first, so that "position unchanged" is not just "still at 0".
    CIPCMsgBuffer buffer;
    buffer << 5;
    // The written int and the row's bytes are joined and assigned as one message, so the bad value
    // stands right behind a good one.
    std::vector<uint8_t> bytes = Bytes(buffer);
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    buffer.Assign(bytes.data(), bytes.size());
    int first = 0;
    buffer >> first;
    const size_t position = buffer.ReadPosition();

    if (c.readHandle) {
        Handle target(0x55);
        // 1234 differs from the 77 in the records of WithWire, so a target that was overwritten
        // would be recognised.
        ASSERT_EQ(VELK_Msg_PutInt32(target.h, 0x1, 1234), VELK_MSG_OK);
        EXPECT_THROW(buffer >> target.h, CIPCMsgBufferException);
        int32_t kept = 0;
        EXPECT_EQ(VELK_Msg_GetInt32At(target.h, 0x1, 0, &kept), VELK_MSG_OK);
        EXPECT_EQ(kept, 1234);
    } else {
        int value = 99;
        EXPECT_THROW(buffer >> value, CIPCMsgBufferException);
        EXPECT_EQ(value, 99);
    }
    EXPECT_EQ(buffer.ReadPosition(), position);
}

// Lengths are tested on both sides of what is there: {2, 10, 0, 0, 0, 1, 2, 3} claims 10 bytes
// where 3 follow, and 0xFFFFFFFF would overflow a 32-bit sum of position and length.
INSTANTIATE_TEST_SUITE_P(
    Table, IpcBufferMalformed,
    ::testing::Values(Malformed{"IntAtEnd", {}, false}, Malformed{"HandleAtEnd", {}, true},
                      Malformed{"IntCutShort", {1, 0xff, 0xff, 0xff}, false},
                      Malformed{"UnknownTag", {9, 0, 0, 0, 0}, false},
                      Malformed{"UnknownTagForHandle", {0, 0, 0, 0, 0}, true},
                      Malformed{"HandleWhereIntExpected", WithWire({}, false), false},
                      Malformed{"IntWhereHandleExpected", {1, 1, 0, 0, 0}, true},
                      Malformed{"HandleLengthCutShort", {2, 4, 0}, true},
                      Malformed{"HandleLengthPastEnd", {2, 10, 0, 0, 0, 1, 2, 3}, true},
                      Malformed{"HandleLengthHuge", {2, 0xff, 0xff, 0xff, 0xff, 1, 2, 3}, true},
                      Malformed{"HandleEmptyWire", {2, 0, 0, 0, 0}, true},
                      Malformed{"HandleGarbageWire", {2, 4, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}, true},
                      Malformed{"HandleWireCutByOne",
                                [] {
                                    // The length still says the full size, one byte is missing.
                                    return WithWire({}, true);
                                }(),
                                true},
                      Malformed{"DeadHandleMarker", {3}, true}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

TEST(IpcBuffer, WireShorterThanItsRecordIsRefused) {
    // The length field claims fewer bytes than the record needs: the record is cut inside.
    Handle record(0x300);
    FillSample(record.h, 3);
    CIPCMsgBuffer buffer;
    buffer << record.h;
    std::vector<uint8_t> bytes = Bytes(buffer);
    // Takes off the 5 bytes before the record (one tag, four of length) and 2 more: a buffer of 45
    // bytes holds a record of 40 and now claims 38.
    const uint32_t shorter = static_cast<uint32_t>(bytes.size() - 5 - 2);
    // The length is stored low byte first: 300 would become 0x2C, 0x01, 0, 0.
    bytes[1] = static_cast<uint8_t>(shorter);
    bytes[2] = static_cast<uint8_t>(shorter >> 8);
    bytes[3] = static_cast<uint8_t>(shorter >> 16);
    bytes[4] = static_cast<uint8_t>(shorter >> 24);
    buffer.Assign(bytes.data(), bytes.size());
    Handle target;
    // The claimed bytes are all present, so comparing the length with the buffer's size does not
    // catch this. The refusal has to come from decoding the record itself.
    EXPECT_THROW(buffer >> target.h, CIPCMsgBufferException);
    EXPECT_EQ(buffer.ReadPosition(), 0u);
}

} // namespace

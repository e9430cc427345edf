// The wire form of a record tree.
//
// All integers are little-endian; there is no padding.
//
//   wire    := magic:4  nameId:u32  body          the top record and its own name ID
//   magic   := 'V' 'M' 'B' 0x01                   the last byte is the format version
//   body    := itemCount:u32  item{itemCount}
//   item    := nameId:u32  type:u8  payload
//   payload := value:u32                          type 1 (UINT32), 2 (INT32)
//            | length:u32  byte{length}           type 3 (STRING), 5 (BINARY)
//            | units:u32   utf16le{units}         type 4 (WSTRING), 2 bytes a unit
//            | body                               type 6 (DATA): a nested record; its own
//                                                 name ID is the item's name ID
//
// The smallest item is 9 bytes (a number, an empty text or an empty nested record), which
// bounds how many items the remaining bytes can hold. A parser rejects, with
// VELK_MSG_E_MALFORMED: a short or wrong magic, any length or count that the remaining bytes
// cannot hold, an unknown type, and bytes left over after the top record. It rejects with
// VELK_MSG_E_LIMIT: more than VELK_MSG_MAX_WIRE_BYTES in all, nesting deeper than
// VELK_MSG_MAX_DEPTH below the top record, more than VELK_MSG_MAX_ITEMS items in the tree.
// Serialising refuses (VELK_MSG_E_LIMIT) any tree that a parser would refuse, so every
// serialised tree parses back into the same bytes.
#include "VELK_MsgRecord.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace velk::msg {

// Numbers and UTF-16 units are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the wire form is little-endian");

namespace {

constexpr unsigned char kMagic[4] = {'V', 'M', 'B', 0x01};
constexpr uint32_t kMinItemBytes = 4 + 1 + 4;

// The wire form lists a tree's items in the order Record keeps them, so writing is one loop.
// It takes and returns the output position rather than keep it in an object: bytes written
// through unsigned char may alias anything, so a position in memory would be reloaded after
// every store.
unsigned char* WriteBytes(unsigned char* out, const void* data, size_t count) noexcept {
    CopyBytes(out, data, count);
    return out + count;
}

unsigned char* WriteU32(unsigned char* out, uint32_t value) noexcept {
    std::memcpy(out, &value, 4);
    return out + 4;
}

uint32_t LoadU32(const unsigned char* p) noexcept {
    uint32_t value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

// Reads the count items of a body into tree, for a record that sits depth levels below the
// top; appends its items and those nested in it. totalItems counts the items of the whole
// tree so far; height receives the record's nesting levels. The reader keeps its position in
// a local for the same reason as the writer, and hands it back through `next` when it is
// done; so it does with the tree's item count, which it sets before a nested record is read
// and at the end (on failure the tree is dropped).
int32_t ReadItems(const unsigned char*& next, const unsigned char* end, Record& tree,
                  uint32_t depth, uint32_t& totalItems, uint32_t count, uint32_t& height) {
    const unsigned char* p = next;
    if (count > static_cast<size_t>(end - p) / kMinItemBytes) {
        return VELK_MSG_E_MALFORMED;
    }
    if (count > VELK_MSG_MAX_ITEMS - totalItems) {
        return VELK_MSG_E_LIMIT;
    }
    totalItems += count;
    // The reservation is bounded by the item limit of the whole tree, not just by the bytes
    // left, so that the levels of a deep tree cannot each reserve for the same bytes. Every item
    // of this level goes into this room; a nested record's reserve their own.
    ReserveItems(tree, count);
    Item* items = tree.items.data();
    size_t size = tree.items.size();
    height = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Every item has its name ID, type and one 32-bit word: the value, the length of its
        // bytes or the nested record's item count.
        if (static_cast<size_t>(end - p) < kMinItemBytes) {
            return VELK_MSG_E_MALFORMED;
        }
        uint64_t head = 0;
        std::memcpy(&head, p, sizeof head);
        const auto nameId = static_cast<uint32_t>(head);
        const auto type = static_cast<uint8_t>(head >> 32);
        const uint32_t word = LoadU32(p + 5);
        p += kMinItemBytes;
        if (depth == 0) {
            NoteStart(tree, nameId, size);
        }
        if (type == VELK_MSG_TYPE_UINT32 || type == VELK_MSG_TYPE_INT32) {
            items[size++] = Item{nameId, type, word, 0};
            continue;
        }
        if (IsBytes(type)) {
            if (word > static_cast<size_t>(end - p) / UnitSize(type)) {
                return VELK_MSG_E_MALFORMED;
            }
            // The arena stays below 4 GiB: it holds at most VELK_MSG_MAX_WIRE_BYTES.
            const size_t bytes = size_t{word} * UnitSize(type);
            ReserveBytes(tree, bytes);
            items[size++] = Item{nameId, type, static_cast<uint32_t>(tree.arena.size()), word};
            AppendBytes(tree, p, bytes);
            p += bytes;
            continue;
        }
        if (type != VELK_MSG_TYPE_DATA) {
            return VELK_MSG_E_MALFORMED;
        }
        if (depth >= VELK_MSG_MAX_DEPTH) {
            return VELK_MSG_E_LIMIT;
        }
        const size_t pos = size;
        items[size++] = Item{nameId, type, 0, word};
        tree.items.resize(size);
        uint32_t childHeight = 0;
        if (const int32_t rc = ReadItems(p, end, tree, depth + 1, totalItems, word, childHeight);
            rc != VELK_MSG_OK) {
            return rc;
        }
        // The nested items took the room that was left, and may have moved the items; the
        // rest of this level gets room of its own.
        ReserveItems(tree, count - i - 1);
        items = tree.items.data();
        size = tree.items.size();
        items[pos].a = static_cast<uint32_t>(size - pos - 1);
        height = std::max(height, childHeight + 1);
    }
    tree.items.resize(size);
    next = p;
    return VELK_MSG_OK;
}

} // namespace

int32_t WireSize(const Record& record, uint32_t& size) noexcept {
    // The magic, the top record's name ID and item count, and the items of every level: each
    // takes kMinItemBytes, followed by the bytes of its value, which are the arena's.
    const uint64_t bytes =
        sizeof kMagic + 4 + 4 + uint64_t{kMinItemBytes} * record.items.size() + record.arena.size();
    if (bytes > VELK_MSG_MAX_WIRE_BYTES || record.items.size() > VELK_MSG_MAX_ITEMS ||
        record.height > VELK_MSG_MAX_DEPTH) {
        return VELK_MSG_E_LIMIT;
    }
    size = static_cast<uint32_t>(bytes);
    return VELK_MSG_OK;
}

void WriteWire(const Record& record, unsigned char* out) noexcept {
    [[maybe_unused]] const unsigned char* start = out;
    out = WriteBytes(out, kMagic, sizeof kMagic);
    out = WriteU32(out, record.nameId);
    out = WriteU32(out, record.count);
    // Each item copied out first: the bytes written may alias anything, so fields read
    // through a reference would be loaded again after every store.
    for (const Item item : record.items) {
        // A number's word is its value; a text's or binary's its length, and its bytes follow;
        // a nested record's its item count, and its items follow.
        // The item's 9 bytes go as two stores: name ID, type and the word's first three bytes
        // as one 8-byte word, then the word again over its place.
        const bool number = item.type == VELK_MSG_TYPE_UINT32 || item.type == VELK_MSG_TYPE_INT32;
        const uint32_t word = number ? item.a : item.b;
        const uint64_t head =
            uint64_t{item.nameId} | uint64_t{item.type & 0xFFu} << 32 | uint64_t{word} << 40;
        std::memcpy(out, &head, sizeof head);
        WriteU32(out + 5, word);
        out += kMinItemBytes;
        if (const size_t bytes = PayloadBytes(item); bytes > 0) {
            out = WriteBytes(out, ItemBytes(record, item), bytes);
        }
    }
    // WireSize counted exactly these bytes.
    assert(static_cast<size_t>(out - start) ==
           sizeof kMagic + 8 + kMinItemBytes * record.items.size() + record.arena.size());
}

int32_t ParseWire(const unsigned char* bytes, uint32_t size, Record& out) {
    if (size > VELK_MSG_MAX_WIRE_BYTES) {
        return VELK_MSG_E_LIMIT;
    }
    if (size < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return VELK_MSG_E_MALFORMED;
    }
    // The magic, the top record's name ID and its item count.
    if (size < sizeof kMagic + 8) {
        return VELK_MSG_E_MALFORMED;
    }
    out.nameId = LoadU32(bytes + sizeof kMagic);
    out.count = LoadU32(bytes + sizeof kMagic + 4);
    const unsigned char* p = bytes + sizeof kMagic + 8;
    ClearStarts(out);
    const unsigned char* end = bytes + size;
    uint32_t totalItems = 0;
    if (const int32_t rc = ReadItems(p, end, out, 0, totalItems, out.count, out.height);
        rc != VELK_MSG_OK) {
        return rc;
    }
    if (p != end) {
        return VELK_MSG_E_MALFORMED;
    }
    ValidateStarts(out);
    return VELK_MSG_OK;
}

} // namespace velk::msg

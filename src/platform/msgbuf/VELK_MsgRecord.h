// VELK_MsgRecord.h - the in-memory form of a record tree and the operations on it that do not
// involve handles: putting and finding values, the wire form and the dump.
#pragma once

#include <VELK_Msg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velk::msg {

// One value, 16 bytes.
struct Item {
    uint32_t nameId;
    uint32_t type; // VELK_MSG_TYPE_...
    // UINT32, INT32: the number. STRING, WSTRING, BINARY: the offset of the bytes in the arena.
    // DATA: how many items of the tree (all levels) follow as the nested record's content.
    uint32_t a;
    // STRING, BINARY: length in bytes. WSTRING: length in UTF-16 units. DATA: the nested
    // record's own item count. Otherwise 0.
    uint32_t b;
};

// A record and everything nested in it, in two vectors whatever its depth: the items of the
// whole tree in put order, each nested record's items right after its DATA item, and the bytes
// of every text and binary value. Putting a value allocates only when a vector grows, and
// nesting or copying a record copies two blocks. A nested record's items are contiguous, and
// so are its bytes.
//
// Not synchronised: the handle layer's contract makes a writer the record's only user, and
// const access is safe from any thread.
struct Record {
    uint32_t nameId = 0;
    uint32_t count = 0; // the record's own items; `items` also holds those of nested records
    // Nesting levels below this record, kept <= VELK_MSG_MAX_DEPTH so that every walk of the
    // tree that recurses has a bounded depth.
    uint32_t height = 0;
    std::vector<Item> items;
    std::vector<unsigned char> arena;
};

inline bool IsBytes(uint32_t type) noexcept {
    return type == VELK_MSG_TYPE_STRING || type == VELK_MSG_TYPE_WSTRING ||
           type == VELK_MSG_TYPE_BINARY;
}
inline uint32_t UnitSize(uint32_t type) noexcept {
    return type == VELK_MSG_TYPE_WSTRING ? 2 : 1;
}
inline size_t ByteLength(const Item& item) noexcept {
    return size_t{item.b} * UnitSize(item.type);
}
// The value's bytes in the arena (for text and binary items).
inline const unsigned char* ItemBytes(const Record& record, const Item& item) noexcept {
    return record.arena.data() + item.a;
}

// The position of the next item on the same level as the one at pos.
inline size_t NextSibling(const std::vector<Item>& items, size_t pos) noexcept {
    return pos + 1 + (items[pos].type == VELK_MSG_TYPE_DATA ? items[pos].a : 0);
}

// The index-th of the record's own values under nameId, whatever its type; null when there is
// none. Inline, as every getter runs it.
inline const Item* FindItem(const Record& record, uint32_t nameId, uint32_t index) noexcept {
    for (size_t pos = 0; pos < record.items.size(); pos = NextSibling(record.items, pos)) {
        if (record.items[pos].nameId == nameId) {
            if (index == 0) {
                return &record.items[pos];
            }
            --index;
        }
    }
    return nullptr;
}
uint32_t CountItems(const Record& record, uint32_t nameId) noexcept;
bool HasChild(const Record& record, uint32_t nameId) noexcept;

// Makes room in `vector` for `more` elements, growing by doubling from `first`, so that the
// appends after the fallible work cannot throw.
template <typename Vector>
void ReserveDoubling(Vector& vector, size_t more, size_t first) {
    const size_t needed = vector.size() + more;
    if (needed > vector.capacity()) {
        size_t capacity = vector.capacity() * 2;
        capacity = capacity < first ? first : capacity;
        vector.reserve(needed > capacity ? needed : capacity);
    }
}

// A command-sized record, values and text, fits in the first allocations.
inline void ReserveItems(Record& record, size_t more) {
    ReserveDoubling(record.items, more, 16);
}
inline void ReserveBytes(Record& record, size_t more) {
    ReserveDoubling(record.arena, more, 128);
}

// Appenders. They leave the record unchanged when they fail or throw.
inline void PutNumber(Record& record, uint32_t nameId, uint32_t type, uint32_t value) {
    ReserveItems(record, 1);
    record.items.push_back(Item{nameId, type, value, 0});
    ++record.count;
}
// units values of UnitSize(type) bytes each. VELK_MSG_E_LIMIT when the arena would pass 4 GiB.
int32_t PutBytes(Record& record, uint32_t nameId, uint32_t type, const void* data, uint32_t units);
// Nests a copy of child under its own name ID; child may be record itself. VELK_MSG_E_LIMIT
// when the tree would get deeper than VELK_MSG_MAX_DEPTH.
int32_t PutTree(Record& record, const Record& child);
// Makes copy (an empty record) a record of its own made of the nested record whose DATA item
// is `data`.
void CopyNested(const Record& tree, const Item& data, Record& copy);

// Wire form (described in VELK_MsgWire.cpp).
// The serialised size; VELK_MSG_E_LIMIT when the tree exceeds a wire limit.
int32_t WireSize(const Record& record, uint32_t& size) noexcept;
// Writes exactly WireSize bytes.
void WriteWire(const Record& record, unsigned char* out) noexcept;
// Parses exactly size bytes into out (a fresh record). VELK_MSG_OK, VELK_MSG_E_MALFORMED or
// VELK_MSG_E_LIMIT.
int32_t ParseWire(const unsigned char* bytes, uint32_t size, Record& out);

// Readable UTF-8 text of the tree, one value a line.
std::string DumpText(const Record& record);

} // namespace velk::msg

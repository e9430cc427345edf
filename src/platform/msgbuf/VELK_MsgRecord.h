// VELK_MsgRecord.h - the in-memory form of a record tree and the operations on it that do not
// involve handles: putting and finding values, the wire form and the dump.
#pragma once

#include <VELK_Msg.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Where recent lookups in a record ended, so that reading the values of a name ID one index
// after the other goes on from the last one instead of starting over: n values read in order
// cost O(n) in all, not O(n^2). There are several, for readers that read a few name IDs in
// turn (a list kept as one name ID per field).
//
// A cursor is one word, (position + 1) << 32 | index, 0 when unused: the record's own item at
// that position is the index-th under its name ID. Concurrent readers of one record (which the
// API allows) read and write them relaxed: every word a reader writes is true of the record,
// and stays true while the record only grows, as appending moves no item. A record whose
// content is replaced starts without cursors; so does a copy.
class Cursors {
public:
    static constexpr size_t kCount = 8;

    Cursors() noexcept = default;
    Cursors(const Cursors&) noexcept {}
    Cursors& operator=(const Cursors&) noexcept {
        Reset();
        return *this;
    }
    void Reset() noexcept {
        // Every cursor was placed through Victim, so an untouched turn means no cursor.
        if (m_victim.load(std::memory_order_relaxed) == 0) {
            return;
        }
        for (std::atomic<uint64_t>& word : m_words) {
            word.store(0, std::memory_order_relaxed);
        }
        m_victim.store(0, std::memory_order_relaxed);
    }

    std::atomic<uint64_t>& operator[](size_t i) noexcept { return m_words[i]; }
    // The slot for a cursor of a name ID that has none: each in turn, so that up to kCount
    // name IDs read in turn keep theirs. Racing readers may pick the same slot; either cursor
    // is right.
    size_t Victim() noexcept {
        const uint64_t next = m_victim.load(std::memory_order_relaxed);
        m_victim.store(next + 1, std::memory_order_relaxed);
        return static_cast<size_t>(next % kCount);
    }

private:
    std::atomic<uint64_t> m_words[kCount] = {};
    // Cursors placed since the last reset; 64 bits, so it never wraps back to 0.
    std::atomic<uint64_t> m_victim{0};
};

// The arena's allocator: growing the arena leaves the new bytes uninitialised, as a value's
// bytes are copied over them at once.
template <typename T>
struct ArenaAllocator : std::allocator<T> {
    ArenaAllocator() noexcept = default;
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};
using Arena = std::vector<unsigned char, ArenaAllocator<unsigned char>>;

// Copies count bytes, sizeof(Word) <= count <= 2 * sizeof(Word), as two overlapping words.
template <typename Word>
inline void CopyOverlapping(unsigned char* out, const unsigned char* in, size_t count) noexcept {
    Word head{};
    Word tail{};
    std::memcpy(&head, in, sizeof(Word));
    std::memcpy(&tail, in + count - sizeof(Word), sizeof(Word));
    std::memcpy(out, &head, sizeof(Word));
    std::memcpy(out + count - sizeof(Word), &tail, sizeof(Word));
}

// Copies count bytes. Values are mostly short: up to 16 bytes move as two overlapping
// fixed-size copies, a few instructions, instead of a call.
inline void CopyBytes(void* to, const void* from, size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (count > 16) {
        std::memcpy(out, in, count);
    } else if (count >= 8) {
        CopyOverlapping<uint64_t>(out, in, count);
    } else if (count >= 4) {
        CopyOverlapping<uint32_t>(out, in, count);
    } else if (count > 0) {
        const unsigned char first = in[0];
        const unsigned char middle = in[count / 2];
        const unsigned char last = in[count - 1];
        out[0] = first;
        out[count / 2] = middle;
        out[count - 1] = last;
    }
}

// A record and everything nested in it, in two vectors whatever its depth: the items of the
// whole tree in put order, each nested record's items right after its DATA item, and the bytes
// of every text and binary value. Putting a value allocates only when a vector grows, and
// nesting or copying a record copies two blocks. A nested record's items are contiguous, and
// so are its bytes. The arena holds the bytes of the tree's values and nothing else, so the
// size of the wire form follows from the two sizes.
//
// Not synchronised: the handle layer's contract makes a writer the record's only user, and
// const access is safe from any thread (the cursors are atomic).
struct Record {
    uint32_t nameId = 0;
    uint32_t count = 0; // the record's own items; `items` also holds those of nested records
    // Nesting levels below this record, kept <= VELK_MSG_MAX_DEPTH so that every walk of the
    // tree that recurses has a bounded depth.
    uint32_t height = 0;
    std::vector<Item> items;
    Arena arena;
    mutable Cursors cursors;

    // Empties the record and keeps the vectors' capacity.
    void Clear() noexcept {
        nameId = 0;
        count = 0;
        height = 0;
        items.clear();
        arena.clear();
        cursors.Reset();
    }
};

// Counts the items that lookups examine, in a build for tests only: how the cost of reading
// grows is a property worth a test, and the shipped library leaves the counter out.
#if defined(VELK_MSG_COUNT_ITEMS)
inline std::atomic<uint64_t> g_itemsExamined{0};
inline void Examined() noexcept {
    g_itemsExamined.fetch_add(1, std::memory_order_relaxed);
}
#else
inline void Examined() noexcept {}
#endif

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
// The bytes of the value in the arena: ByteLength for text and binary items, 0 for the others.
// Without a branch on the type, for the loops over every item of a tree.
inline size_t PayloadBytes(const Item& item) noexcept {
    static_assert(VELK_MSG_TYPE_STRING == 3 && VELK_MSG_TYPE_WSTRING == 4 &&
                  VELK_MSG_TYPE_BINARY == 5);
    static constexpr uint8_t kUnitBytes[8] = {0, 0, 0, 1, 2, 1, 0, 0}; // by VELK_MSG_TYPE_...
    return size_t{item.b} * kUnitBytes[item.type & 7];
}
// The value's bytes in the arena (for text and binary items).
inline const unsigned char* ItemBytes(const Record& record, const Item& item) noexcept {
    return record.arena.data() + item.a;
}

// The position of the next item on the same level as the one at pos.
inline size_t NextSibling(const std::vector<Item>& items, size_t pos) noexcept {
    return pos + 1 + (items[pos].type == VELK_MSG_TYPE_DATA ? items[pos].a : 0);
}

// Records with at most this many own items are searched from the start: a walk that short
// costs less than consulting the cursors.
constexpr uint32_t kScannedCount = 16;

// FindItem for a record with more own items, starting from the best cursor.
const Item* FindFromCursor(const Record& record, uint32_t nameId, uint32_t index) noexcept;

// The index-th of the record's own values under nameId, whatever its type; null when there is
// none. Inline, as every getter runs it.
inline const Item* FindItem(const Record& record, uint32_t nameId, uint32_t index) noexcept {
    if (record.count > kScannedCount) {
        return FindFromCursor(record, nameId, index);
    }
    for (size_t pos = 0; pos < record.items.size(); pos = NextSibling(record.items, pos)) {
        Examined();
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

// Grows `vector` to hold `needed` elements, by doubling from `first`. Out of line: the
// appends that need it are few.
template <typename Vector>
[[gnu::noinline]] void GrowDoubling(Vector& vector, size_t needed, size_t first) {
    size_t capacity = vector.capacity() * 2;
    capacity = capacity < first ? first : capacity;
    vector.reserve(needed > capacity ? needed : capacity);
}

// Makes room in `vector` for `more` elements, growing by doubling from `first`, so that the
// appends after the fallible work cannot throw.
template <typename Vector>
inline void ReserveDoubling(Vector& vector, size_t more, size_t first) {
    if (vector.capacity() - vector.size() < more) [[unlikely]] {
        GrowDoubling(vector, vector.size() + more, first);
    }
}

// A command-sized record, values and text, fits in the first allocations.
inline void ReserveItems(Record& record, size_t more) {
    ReserveDoubling(record.items, more, 16);
}
inline void ReserveBytes(Record& record, size_t more) {
    ReserveDoubling(record.arena, more, 128);
}

// Appends count bytes to the arena, which has room for them.
inline void AppendBytes(Record& record, const void* data, size_t count) noexcept {
    const size_t at = record.arena.size();
    record.arena.resize(at + count);
    CopyBytes(record.arena.data() + at, data, count);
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

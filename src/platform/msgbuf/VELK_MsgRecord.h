// VELK_MsgRecord.h - the in-memory form of a record tree and the operations on it that do not
// involve handles: putting and finding values, the wire form and the dump.
#pragma once

#include <VELK_Msg.h>
#include <VELK_OS.h>

#include "VELK_Msg_TestSeams.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// Sixteen bytes, copied as one.
struct Block16 {
    uint64_t words[2];
};

// Copies count bytes. Values are mostly short: up to 32 bytes move as two overlapping
// fixed-size copies, a few instructions, instead of a call.
inline void CopyBytes(void* to, const void* from, size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (count > 32) {
        std::memcpy(out, in, count);
    } else if (count >= 16) {
        CopyOverlapping<Block16>(out, in, count);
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

// A growable array of trivially copyable elements, with what the record's items and bytes
// need and no more: growing leaves the new elements uninitialised, as they are written at
// once, and appending into room reserved before is a store and an add, with no check that the
// compiler cannot drop. Copies keep the target's capacity when it suffices.
//
// kWiped: the elements may be secrets, and none is left behind in memory: whatever stops
// holding them (clearing, shrinking, replacing the content, growing into a new block, the
// end) wipes them first, so nothing lies beyond the size.
template <typename T, bool kWiped = false>
class PodBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodBuffer() noexcept = default;
    PodBuffer(const PodBuffer& other) { Assign(other.begin(), other.end()); }
    PodBuffer& operator=(const PodBuffer& other) {
        if (this != &other) {
            Assign(other.begin(), other.end());
        }
        return *this;
    }
    PodBuffer(PodBuffer&&) = delete;
    PodBuffer& operator=(PodBuffer&&) = delete;
    ~PodBuffer() {
        WipeFrom(0);
        ::operator delete(m_data);
    }

    T* data() noexcept { return m_data; }
    const T* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    size_t capacity() const noexcept { return m_capacity; }
    T* begin() noexcept { return m_data; }
    T* end() noexcept { return m_data + m_size; }
    const T* begin() const noexcept { return m_data; }
    const T* end() const noexcept { return m_data + m_size; }
    T& operator[](size_t i) noexcept { return m_data[i]; }
    const T& operator[](size_t i) const noexcept { return m_data[i]; }

    void clear() noexcept {
        WipeFrom(0);
        m_size = 0;
    }
    // Room for n elements in all. std::length_error beyond what memory can address,
    // std::bad_alloc without memory; the content is kept either way.
    void reserve(size_t n) {
        if (n <= m_capacity) {
            return;
        }
        if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) {
            throw std::length_error("record too large");
        }
        T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
        if (m_size > 0) {
            std::memcpy(fresh, m_data, m_size * sizeof(T));
        }
        WipeFrom(0);
        ::operator delete(m_data);
        m_data = fresh;
        m_capacity = n;
    }
    // Appends into room reserved before.
    void PushReserved(const T& value) noexcept { m_data[m_size++] = value; }
    // n uninitialised elements at the end, in room reserved before.
    T* GrowReserved(size_t n) noexcept {
        T* at = m_data + m_size;
        m_size += n;
        return at;
    }
    // Grows or shrinks to n elements; new ones are uninitialised.
    void resize(size_t n) {
        if (n < m_size) {
            WipeFrom(n);
        }
        reserve(n);
        m_size = n;
    }
    void Assign(const T* first, const T* last) {
        const auto n = static_cast<size_t>(last - first);
        WipeFrom(0);
        m_size = 0;
        reserve(n);
        if (n > 0) {
            std::memcpy(m_data, first, n * sizeof(T));
        }
        m_size = n;
    }

private:
    // The elements from `from` to the size, in a buffer that holds secrets. A record's values
    // are short and wiped at every release: zeroing them in place, with a barrier that makes
    // the compiler treat the zeros as read, costs one call where the system's wipe costs
    // three. Compilers without GNU inline assembly use the system's wipe.
    void WipeFrom(size_t from) noexcept {
        if constexpr (kWiped) {
            const size_t bytes = (m_size - from) * sizeof(T);
            if (bytes == 0) {
                return;
            }
#if defined(__GNUC__)
            std::memset(m_data + from, 0, bytes);
            asm volatile("" : : "r"(m_data + from) : "memory");
#else
            os::SecureWipe(m_data + from, bytes);
#endif
        }
    }

    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// The classes of name IDs by which a short record finds where a lookup starts (a power of two),
// and the marks of a class without items and of starts not filled in. Records of fewer own
// items than kStartedCount are walked from the start: a walk that short costs less than
// filling in the starts.
constexpr uint32_t kStartClasses = 32;
constexpr uint8_t kNoItem = UINT8_MAX;
constexpr uint32_t kNoStarts = UINT32_MAX;
constexpr uint32_t kStartedCount = 5;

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
    // For a record of at most kScannedCount own items, where the walk of a lookup starts:
    // the position of the first own item of each class of name IDs (their low bits), kNoItem
    // for a class with none. No own item before it has a name ID of its class, so a walk from
    // there finds what a walk from the start finds; the first step mostly finds the value, as
    // the few name IDs of a record are mostly numbered in sequence and fall into different
    // classes. Valid while the record has the own items it had when they were filled in
    // (`startsFor`), so appending, which never fills them in, leaves lookups to walk from the
    // start. Filled in where a record is made whole: parsed, or copied out of a tree.
    uint8_t starts[kStartClasses] = {};
    uint32_t startsFor = kNoStarts;
    PodBuffer<Item> items;
    // The bytes of values may be secrets (a session token is a binary value): the library
    // never leaves them behind in memory it releases or reuses.
    PodBuffer<unsigned char, true> arena;
    mutable Cursors cursors;

    // Empties the record and keeps the vectors' capacity.
    void Clear() noexcept {
        nameId = 0;
        count = 0;
        height = 0;
        startsFor = kNoStarts;
        items.clear();
        arena.clear();
        cursors.Reset();
    }
};

using test_seams::Examined;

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
inline size_t NextSibling(const PodBuffer<Item>& items, size_t pos) noexcept {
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
    const PodBuffer<Item>& items = record.items;
    size_t pos = 0;
    if (record.startsFor == record.count) {
        pos = record.starts[nameId & (kStartClasses - 1)];
        if (pos == kNoItem) {
            return nullptr;
        }
    }
    for (; pos < items.size(); pos = NextSibling(items, pos)) {
        Examined();
        if (items[pos].nameId == nameId) {
            if (index == 0) {
                return &items[pos];
            }
            --index;
        }
    }
    return nullptr;
}
// Marks every class of the record's starts empty, before they are filled in.
inline void ClearStarts(Record& record) noexcept {
    std::memset(record.starts, kNoItem, sizeof record.starts);
}
// Notes an own item of the record at pos, after the own items before it.
inline void NoteStart(Record& record, uint32_t nameId, size_t pos) noexcept {
    uint8_t& start = record.starts[nameId & (kStartClasses - 1)];
    if (start == kNoItem) {
        start = static_cast<uint8_t>(pos);
    }
}
// Makes the starts noted for every own item valid, when the record is one that has them: of
// kStartedCount to kScannedCount own items, every position below the mark of a class without
// items.
inline void ValidateStarts(Record& record) noexcept {
    if (record.count >= kStartedCount && record.count <= kScannedCount &&
        record.items.size() < kNoItem) {
        record.startsFor = record.count;
    }
}
// Fills in the starts of a record made whole other than by parsing.
void FillStarts(Record& record) noexcept;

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
    CopyBytes(record.arena.GrowReserved(count), data, count);
}

// Appenders. They leave the record unchanged when they fail or throw.
inline void PutNumber(Record& record, uint32_t nameId, uint32_t type, uint32_t value) {
    ReserveItems(record, 1);
    record.items.PushReserved(Item{nameId, type, value, 0});
    ++record.count;
}
// The largest offset into the arena: offsets are 32-bit to keep an item at 16 bytes.
constexpr size_t kMaxOffset = UINT32_MAX;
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

// Putting, finding and copying values in a record tree.
#include "VELK_MsgRecord.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velk::msg {

namespace {

// Nesting levels below the record whose `count` own items start at pos; pos ends after them.
uint32_t Height(const PodBuffer<Item>& items, size_t& pos, uint32_t count) noexcept {
    uint32_t height = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Item& item = items[pos++];
        if (item.type == VELK_MSG_TYPE_DATA) {
            height = std::max(height, Height(items, pos, item.b) + 1);
        }
    }
    return height;
}

} // namespace

const Item* FindFromCursor(const Record& record, uint32_t nameId, uint32_t index) noexcept {
    const PodBuffer<Item>& items = record.items;
    Cursors& cursors = record.cursors;
    // The furthest cursor of nameId that is not past index, and a slot of nameId to move.
    size_t slot = Cursors::kCount;
    size_t pos = 0;
    uint32_t skip = index; // values of nameId to pass from pos before the one wanted
    for (size_t i = 0; i < Cursors::kCount; ++i) {
        const uint64_t word = cursors[i].load(std::memory_order_relaxed);
        const size_t at = static_cast<size_t>(word >> 32) - 1;
        const auto atIndex = static_cast<uint32_t>(word);
        if (word == 0 || at >= items.size() || items[at].nameId != nameId) {
            continue;
        }
        slot = i;
        if (atIndex == index) {
            return &items[at];
        }
        if (atIndex < index && index - atIndex - 1 < skip) {
            pos = NextSibling(items, at);
            skip = index - atIndex - 1;
        }
    }
    for (; pos < items.size(); pos = NextSibling(items, pos)) {
        Examined();
        if (items[pos].nameId != nameId) {
            continue;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        // A position that does not fit the word is not remembered.
        if (pos < std::numeric_limits<uint32_t>::max()) {
            if (slot == Cursors::kCount) {
                slot = cursors.Victim();
            }
            cursors[slot].store((uint64_t{pos} + 1) << 32 | index, std::memory_order_relaxed);
        }
        return &items[pos];
    }
    return nullptr;
}

void FillStarts(Record& record) noexcept {
    if (record.count < kStartedCount || record.count > kScannedCount ||
        record.items.size() >= kNoItem) {
        return;
    }
    ClearStarts(record);
    const PodBuffer<Item>& items = record.items;
    for (size_t pos = 0; pos < items.size(); pos = NextSibling(items, pos)) {
        NoteStart(record, items[pos].nameId, pos);
    }
    ValidateStarts(record);
}

uint32_t CountItems(const Record& record, uint32_t nameId) noexcept {
    uint32_t count = 0;
    for (size_t pos = 0; pos < record.items.size(); pos = NextSibling(record.items, pos)) {
        Examined();
        count += record.items[pos].nameId == nameId ? 1 : 0;
    }
    return count;
}

bool HasChild(const Record& record, uint32_t nameId) noexcept {
    for (size_t pos = 0; pos < record.items.size(); pos = NextSibling(record.items, pos)) {
        Examined();
        if (record.items[pos].nameId == nameId && record.items[pos].type == VELK_MSG_TYPE_DATA) {
            return true;
        }
    }
    return false;
}

int32_t PutBytes(Record& record, uint32_t nameId, uint32_t type, const void* data, uint32_t units) {
    const size_t offset = record.arena.size();
    const size_t bytes = size_t{units} * UnitSize(type);
    // Offsets are 32-bit to keep an item at 16 bytes.
    if (bytes > kMaxOffset - offset) {
        return VELK_MSG_E_LIMIT;
    }
    ReserveItems(record, 1);
    if (bytes > 0) {
        ReserveBytes(record, bytes);
        AppendBytes(record, data, bytes);
    }
    record.items.PushReserved(Item{nameId, type, static_cast<uint32_t>(offset), units});
    ++record.count;
    return VELK_MSG_OK;
}

int32_t PutTree(Record& record, const Record& child) {
    if (child.height >= VELK_MSG_MAX_DEPTH) {
        return VELK_MSG_E_LIMIT;
    }
    if (&record == &child) {
        // Appending a record to itself would read what it writes.
        const Record snapshot(child);
        return PutTree(record, snapshot);
    }
    const size_t base = record.arena.size();
    if (child.arena.size() > kMaxOffset - base ||
        child.items.size() >= kMaxOffset - record.items.size()) {
        return VELK_MSG_E_LIMIT;
    }
    ReserveItems(record, 1 + child.items.size());
    ReserveBytes(record, child.arena.size());
    record.items.PushReserved(Item{child.nameId, VELK_MSG_TYPE_DATA,
                                   static_cast<uint32_t>(child.items.size()), child.count});
    Item* out = record.items.GrowReserved(child.items.size());
    for (Item item : child.items) {
        if (IsBytes(item.type)) {
            item.a += static_cast<uint32_t>(base);
        }
        *out++ = item;
    }
    AppendBytes(record, child.arena.data(), child.arena.size());
    ++record.count;
    record.height = std::max(record.height, child.height + 1);
    return VELK_MSG_OK;
}

void CopyNested(const Record& tree, const Item& data, Record& copy) {
    const Item* first = &data + 1;
    const Item* last = first + data.a;
    // The nested record's bytes are one range of the arena.
    size_t low = tree.arena.size();
    size_t high = 0;
    for (const Item* it = first; it != last; ++it) {
        if (IsBytes(it->type)) {
            low = std::min<size_t>(low, it->a);
            high = std::max(high, it->a + ByteLength(*it));
        }
    }
    low = std::min(low, high);

    copy.nameId = data.nameId;
    copy.count = data.b;
    copy.items.Assign(first, last);
    copy.arena.resize(high - low);
    CopyBytes(copy.arena.data(), tree.arena.data() + low, high - low);
    for (Item& item : copy.items) {
        if (IsBytes(item.type)) {
            item.a -= static_cast<uint32_t>(low);
        }
    }
    FillStarts(copy);
    // A nested record is at least a level lower than its tree; below a tree of one level there
    // is nothing to walk.
    size_t pos = 0;
    copy.height = tree.height <= 1 ? 0 : Height(copy.items, pos, copy.count);
}

} // namespace velk::msg

// The C functions of the message-buffer library. Each checks its handle, then its other
// arguments, and turns every exception into a result code: nothing escapes to a C caller.
#include "VELK_MsgHandles.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

using namespace velk::msg;

namespace {

// Runs body and returns its result code. Unwinding finishes before a catch clause returns, so a
// half-built record or reserved slot inside FillTarget has been given back by the time the caller
// sees the code.
template <typename Body>
[[gnu::always_inline]] inline int32_t Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return VELK_MSG_E_NOMEM;
    } catch (const std::length_error&) {
        return VELK_MSG_E_LIMIT;
    } catch (...) {
        // Only allocation throws in this library.
        return VELK_MSG_E_NOMEM;
    }
}

// The value at (nameId, index) when it has the given type. out is the caller's output, checked
// for null after the handle.
[[gnu::always_inline]] inline int32_t FindTyped(VELK_DataHandle handle, uint32_t nameId,
                                                uint32_t index, uint32_t type, const void* out,
                                                const Record*& record, const Item*& item) noexcept {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (out == nullptr) {
        return VELK_MSG_E_ARG;
    }
    // record is set even when the lookup below fails, so callers use record and item only after
    // VELK_MSG_OK.
    record = &shared->record;
    item = FindItem(*record, nameId, index);
    if (item == nullptr) {
        return VELK_MSG_E_NOT_FOUND;
    }
    // FindItem is not told the type, so an item of another type at this position is reported as
    // VELK_MSG_E_TYPE, not skipped in favour of a later match.
    return item->type == type ? VELK_MSG_OK : VELK_MSG_E_TYPE;
}

// The text getters' buffer rule; units are chars or UTF-16 units.
template <typename Unit>
int32_t CopyText(const void* text, uint32_t units, Unit* buffer, uint32_t size,
                 uint32_t* length) noexcept {
    // A null buffer or zero size is a length query. It succeeds and does not count as truncation.
    if (buffer == nullptr || size == 0) {
        *length = units;
        return VELK_MSG_OK;
    }
    // One unit is kept for the terminator. Five units in a buffer of 6 are copied whole with the
    // zero at index 5; in a buffer of 5 only four are copied and the result is truncated. size is
    // at least 1 here, so size - 1 cannot wrap.
    const uint32_t copied = units < size ? units : size - 1;
    // Copied as bytes because UTF-16 units in the arena may be unaligned.
    CopyBytes(buffer, text, size_t{copied} * sizeof(Unit));
    buffer[copied] = Unit{0};
    *length = units;
    // Even when truncated, *length holds the full count, so a retry needs a buffer of *length + 1
    // units.
    return copied == units ? VELK_MSG_OK : VELK_MSG_S_TRUNCATED;
}

// PutUnits when the record's items or bytes have to grow.
[[gnu::noinline]] int32_t PutUnitsGrowing(Record& record, uint32_t nameId, uint32_t type,
                                          const void* data, uint32_t units) noexcept {
    // PutUnits has changed nothing before it comes here, so PutBytes does the whole append itself.
    return Guarded([&] { return PutBytes(record, nameId, type, data, units); });
}

[[gnu::always_inline]] inline int32_t PutUnits(VELK_DataHandle handle, uint32_t nameId,
                                               uint32_t type, const void* data,
                                               uint32_t units) noexcept {
    SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    // A null pointer with zero units is accepted and stores an empty value.
    if (data == nullptr && units != 0) {
        return VELK_MSG_E_ARG;
    }
    // The common case, with room for the item and its bytes, makes no call.
    Record& record = shared->record;
    const size_t offset = record.arena.size();
    const size_t end = offset + size_t{units} * UnitSize(type);
    // Room for both the item and its bytes is checked before either is written, because
    // PushReserved relies on spare capacity. A value that would end past kMaxOffset also takes the
    // slow path, so the limit is not decided here.
    if (record.items.size() == record.items.capacity() || end > record.arena.capacity() ||
        end > kMaxOffset) [[unlikely]] {
        return PutUnitsGrowing(record, nameId, type, data, units);
    }
    // offset was read before this append, so it marks the value's first byte. end - offset is the
    // length in bytes, while the item stores it in units.
    AppendBytes(record, data, end - offset);
    record.items.PushReserved(Item{nameId, type, static_cast<uint32_t>(offset), units});
    // count covers the record's own items, while items also holds those of nested records, placed
    // after their parent item. A number, a nested record with one value and another number make
    // four items but a count of 3.
    ++record.count;
    return VELK_MSG_OK;
}

// PutNumberAt when the record's items have to grow.
[[gnu::noinline]] int32_t PutNumberGrowing(Record& record, uint32_t nameId, uint32_t type,
                                           uint32_t value) noexcept {
    return Guarded([&] {
        PutNumber(record, nameId, type, value);
        return VELK_MSG_OK;
    });
}

// A number lives in the item itself, in a, with b zero. It takes no arena bytes, so spare capacity
// in items is the one thing to check.
[[gnu::always_inline]] inline int32_t PutNumberAt(VELK_DataHandle handle, uint32_t nameId,
                                                  uint32_t type, uint32_t value) noexcept {
    SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    // The common case, with room for the item, makes no call.
    PodBuffer<Item>& items = shared->record.items;
    if (items.size() == items.capacity()) [[unlikely]] {
        return PutNumberGrowing(shared->record, nameId, type, value);
    }
    items.PushReserved(Item{nameId, type, value, 0});
    ++shared->record.count;
    return VELK_MSG_OK;
}

// Gives the target a copy of the nested record, so later puts through the target do not reach the
// source.
int32_t ReadNested(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                   VELK_DataHandle* target) noexcept {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (target == nullptr) {
        return VELK_MSG_E_ARG;
    }
    const Record& record = shared->record;
    // A nested record of the same name takes precedence; the handle's own record answers only when
    // HasChild finds none.
    if (record.nameId == nameId && !HasChild(record, nameId)) {
        // A message whose body is the record reads the same as one that nests it.
        if (index != 0) {
            return VELK_MSG_E_NOT_FOUND;
        }
        // The copy is complete before a target that names this same record releases it.
        return Guarded([&] {
            return FillTarget(target, [&](Record& copy) {
                copy = record;
                return VELK_MSG_OK;
            });
        });
    }
    const Item* item = FindItem(record, nameId, index);
    if (item == nullptr) {
        return VELK_MSG_E_NOT_FOUND;
    }
    if (item->type != VELK_MSG_TYPE_DATA) {
        return VELK_MSG_E_TYPE;
    }
    // item points into the source record. That stays valid even when target is the same handle,
    // because FillTarget releases the former record only after the copy is done.
    return Guarded([&] {
        return FillTarget(target, [&](Record& copy) {
            CopyNested(record, *item, copy);
            return VELK_MSG_OK;
        });
    });
}

} // namespace

// out is read as well as written: FillTarget looks up *out first. The caller must therefore
// initialise it. A zero-filled handle receives a new slot, while a live one keeps its value and
// has its record replaced by an empty one.
int32_t VELK_Msg_CreateDataHandle(uint32_t nameId, VELK_DataHandle* out) {
    if (out == nullptr) {
        return VELK_MSG_E_ARG;
    }
    return Guarded([&] {
        return FillTarget(out, [&](Record& record) {
            record.nameId = nameId;
            return VELK_MSG_OK;
        });
    });
}

int32_t VELK_Msg_DestroyDataHandle(VELK_DataHandle* handle) {
    if (handle == nullptr) {
        return VELK_MSG_E_ARG;
    }
    // Ending the handle moves its slot's generation on, so other copies of the same value stop
    // resolving too. The caller's variable is zeroed only on success, and destroying the zeroed
    // handle again gives VELK_MSG_E_HANDLE.
    const int32_t rc = Destroy(*handle);
    if (rc == VELK_MSG_OK) {
        *handle = VELK_DataHandle{};
    }
    return rc;
}

// Both handles name one record afterwards, so a put through either shows through the other.
int32_t VELK_Msg_ShareDataHandle(VELK_DataHandle source, VELK_DataHandle* target) {
    SharedRecord* shared = Resolve(source);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (target == nullptr) {
        return VELK_MSG_E_ARG;
    }
    // The new reference is taken before the target's former one is dropped. With source as its own
    // target the count goes from 1 to 2 and back to 1, and the record survives.
    return Install(RecordRef::Share(shared), target);
}

// Unlike VELK_Msg_ShareDataHandle, this gives the target a record of its own. Source and target
// may be the same handle, since the copy is finished before the old record is released.
int32_t VELK_Msg_DuplicateDataHandle(VELK_DataHandle source, VELK_DataHandle* target) {
    const SharedRecord* shared = Resolve(source);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (target == nullptr) {
        return VELK_MSG_E_ARG;
    }
    return Guarded([&] {
        return FillTarget(target, [&](Record& copy) {
            copy = shared->record;
            return VELK_MSG_OK;
        });
    });
}

int32_t VELK_Msg_PutUInt32(VELK_DataHandle handle, uint32_t nameId, uint32_t value) {
    return PutNumberAt(handle, nameId, VELK_MSG_TYPE_UINT32, value);
}

int32_t VELK_Msg_PutInt32(VELK_DataHandle handle, uint32_t nameId, int32_t value) {
    // The cast keeps the bits: -5 is stored as 0xfffffffb, and VELK_Msg_GetInt32At casts it back.
    return PutNumberAt(handle, nameId, VELK_MSG_TYPE_INT32, static_cast<uint32_t>(value));
}

// length alone bounds the text, so it needs no terminator and may contain zero chars.
int32_t VELK_Msg_PutString(VELK_DataHandle handle, uint32_t nameId, const char* text,
                           uint32_t length) {
    return PutUnits(handle, nameId, VELK_MSG_TYPE_STRING, text, length);
}

// length counts UTF-16 units, not bytes.
int32_t VELK_Msg_PutWString(VELK_DataHandle handle, uint32_t nameId, const VELK_WCHAR* text,
                            uint32_t length) {
    return PutUnits(handle, nameId, VELK_MSG_TYPE_WSTRING, text, length);
}

int32_t VELK_Msg_PutBinary(VELK_DataHandle handle, uint32_t nameId, const void* data,
                           uint32_t size) {
    return PutUnits(handle, nameId, VELK_MSG_TYPE_BINARY, data, size);
}

int32_t VELK_Msg_PutData(VELK_DataHandle parent, VELK_DataHandle child) {
    SharedRecord* parentRecord = Resolve(parent);
    const SharedRecord* childRecord = Resolve(child);
    if (parentRecord == nullptr || childRecord == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    // The child is only read and its handle stays live, so the caller still has to destroy it.
    return Guarded([&] { return PutTree(parentRecord->record, childRecord->record); });
}

// value also serves as the output FindTyped checks for null. On failure *value is left unchanged.
int32_t VELK_Msg_GetUInt32At(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                             uint32_t* value) {
    const Record* record = nullptr;
    const Item* item = nullptr;
    const int32_t rc = FindTyped(handle, nameId, index, VELK_MSG_TYPE_UINT32, value, record, item);
    if (rc == VELK_MSG_OK) {
        *value = item->a;
    }
    return rc;
}

int32_t VELK_Msg_GetInt32At(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                            int32_t* value) {
    const Record* record = nullptr;
    const Item* item = nullptr;
    const int32_t rc = FindTyped(handle, nameId, index, VELK_MSG_TYPE_INT32, value, record, item);
    if (rc == VELK_MSG_OK) {
        *value = static_cast<int32_t>(item->a);
    }
    return rc;
}

int32_t VELK_Msg_GetStringAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index, char* buffer,
                             uint32_t size, uint32_t* length) {
    const Record* record = nullptr;
    const Item* item = nullptr;
    const int32_t rc = FindTyped(handle, nameId, index, VELK_MSG_TYPE_STRING, length, record, item);
    if (rc != VELK_MSG_OK) {
        return rc;
    }
    return CopyText(ItemBytes(*record, *item), item->b, buffer, size, length);
}

// size and *length count UTF-16 units, not bytes; size includes the terminator, *length does not.
int32_t VELK_Msg_GetWStringAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                              VELK_WCHAR* buffer, uint32_t size, uint32_t* length) {
    const Record* record = nullptr;
    const Item* item = nullptr;
    const int32_t rc =
        FindTyped(handle, nameId, index, VELK_MSG_TYPE_WSTRING, length, record, item);
    if (rc != VELK_MSG_OK) {
        return rc;
    }
    return CopyText(ItemBytes(*record, *item), item->b, buffer, size, length);
}

int32_t VELK_Msg_GetBinaryAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index, void* buffer,
                             uint32_t size, uint32_t* length) {
    const Record* record = nullptr;
    const Item* item = nullptr;
    const int32_t rc = FindTyped(handle, nameId, index, VELK_MSG_TYPE_BINARY, length, record, item);
    if (rc != VELK_MSG_OK) {
        return rc;
    }
    *length = item->b;
    if (buffer == nullptr || size == 0) {
        return VELK_MSG_OK;
    }
    // No terminator is added, so a buffer of exactly the value's size is enough. Five bytes read
    // into a buffer of 3 give three bytes, a *length of 5 and VELK_MSG_S_TRUNCATED.
    const uint32_t copied = item->b < size ? item->b : size;
    CopyBytes(buffer, ItemBytes(*record, *item), copied);
    return copied == item->b ? VELK_MSG_OK : VELK_MSG_S_TRUNCATED;
}

// Behaves exactly as VELK_Msg_ReadDataAt. The target must be initialised, as its current value
// decides whether a slot is reused.
int32_t VELK_Msg_GetDataAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                           VELK_DataHandle* target) {
    return ReadNested(handle, nameId, index, target);
}

int32_t VELK_Msg_ReadDataAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                            VELK_DataHandle* target) {
    return ReadNested(handle, nameId, index, target);
}

int32_t VELK_Msg_GetNameID(VELK_DataHandle handle, uint32_t* nameId) {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (nameId == nullptr) {
        return VELK_MSG_E_ARG;
    }
    *nameId = shared->record.nameId;
    return VELK_MSG_OK;
}

// Returns VELK_MSG_OK whatever the count, so a missing name is not reported as an error.
int32_t VELK_Msg_GetSizeOf(VELK_DataHandle handle, uint32_t nameId, uint32_t* count) {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (count == nullptr) {
        return VELK_MSG_E_ARG;
    }
    *count = CountItems(shared->record, nameId);
    return VELK_MSG_OK;
}

int32_t VELK_Msg_GetTypeAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                           uint32_t* type) {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (type == nullptr) {
        return VELK_MSG_E_ARG;
    }
    // Looks at items only. The rule in ReadNested that lets a record answer to its own name does
    // not apply here.
    const Item* item = FindItem(shared->record, nameId, index);
    if (item == nullptr) {
        return VELK_MSG_E_NOT_FOUND;
    }
    *type = item->type;
    return VELK_MSG_OK;
}

int32_t VELK_Msg_Serialize(VELK_DataHandle handle, void* buffer, uint32_t size, uint32_t* length) {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (length == nullptr) {
        return VELK_MSG_E_ARG;
    }
    uint32_t needed = 0;
    if (const int32_t rc = WireSize(shared->record, needed); rc != VELK_MSG_OK) {
        return rc;
    }
    *length = needed;
    // Unlike the getters, this does not truncate, and a length query with a null buffer returns
    // VELK_MSG_E_BUFFER. If 40 bytes are needed and size is 39, *length becomes 40 and nothing is
    // written.
    if (buffer == nullptr || size < needed) {
        return VELK_MSG_E_BUFFER;
    }
    // WriteWire is given no size, so the check above is what keeps it within the buffer.
    WriteWire(shared->record, static_cast<unsigned char*>(buffer));
    return VELK_MSG_OK;
}

int32_t VELK_Msg_Parse(const void* bytes, uint32_t size, VELK_DataHandle* target) {
    // Null bytes with size zero pass this check and leave the verdict on empty input to ParseWire.
    if (target == nullptr || (bytes == nullptr && size != 0)) {
        return VELK_MSG_E_ARG;
    }
    return Guarded([&] {
        // Parsed into a fresh record, so that failure leaves the target as it was.
        return FillTarget(target, [&](Record& record) {
            return ParseWire(static_cast<const unsigned char*>(bytes), size, record);
        });
    });
}

int32_t VELK_Msg_Dump(VELK_DataHandle handle, char* buffer, uint32_t size, uint32_t* length) {
    const SharedRecord* shared = Resolve(handle);
    if (shared == nullptr) {
        return VELK_MSG_E_HANDLE;
    }
    if (length == nullptr) {
        return VELK_MSG_E_ARG;
    }
    return Guarded([&] {
        // The whole text is built on each call, so a length query costs as much as a full dump.
        const std::string text = DumpText(shared->record);
        // The maximum itself is refused so that length plus terminator still fits in 32 bits:
        // 4294967294 chars need a buffer of 4294967295, the largest size a caller can pass.
        if (text.size() >= std::numeric_limits<uint32_t>::max()) {
            return VELK_MSG_E_LIMIT;
        }
        return CopyText(text.data(), static_cast<uint32_t>(text.size()), buffer, size, length);
    });
}

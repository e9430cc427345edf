// Reading values by (name ID, index): the results against a plain model of the record, and the
// cost of reading in order, counted as the items that lookups examine (this test links the
// library built with that counter).
#include "VELK_MsgRecord.h"

#include <VELK_Msg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velk::msg::test_seams::g_itemsExamined;

constexpr uint32_t kA = 0x20701;
constexpr uint32_t kB = 0x20702;
constexpr uint32_t kC = 0x20703;
constexpr uint32_t kD = 0x20704;
constexpr uint32_t kNested = 0x10005;
// The value that the model keeps for a nested record, which has no number to read.
constexpr uint32_t kRecordMark = 0xFFFFFFFF;

uint64_t Examined() {
    return g_itemsExamined.load(std::memory_order_relaxed);
}

// A record's own values, with what a lookup must find.
struct Model {
    struct Value {
        uint32_t nameId;
        uint32_t number; // kRecordMark for a nested record
    };
    std::vector<Value> values;                        // in put order
    std::map<uint32_t, std::vector<uint32_t>> byName; // the numbers under each name ID

    void Add(uint32_t nameId, uint32_t number) {
        values.push_back({nameId, number});
        byName[nameId].push_back(number);
    }
    // The number at (nameId, index), or null when there is no value there.
    const uint32_t* Find(uint32_t nameId, uint32_t index) const {
        const auto it = byName.find(nameId);
        return it != byName.end() && index < it->second.size() ? &it->second[index] : nullptr;
    }
    uint32_t Count(uint32_t nameId) const {
        const auto it = byName.find(nameId);
        return it != byName.end() ? static_cast<uint32_t>(it->second.size()) : 0;
    }
};

// Builds a record through the C interface and its model alongside.
class Built {
public:
    explicit Built(uint32_t nameId = 0x1000b) {
        EXPECT_EQ(VELK_Msg_CreateDataHandle(nameId, &m_handle), VELK_MSG_OK);
    }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built() {
        if (m_handle.opaque[0] != 0) {
            EXPECT_EQ(VELK_Msg_DestroyDataHandle(&m_handle), VELK_MSG_OK);
        }
    }

    // A number unique to its place in the record.
    void Number(uint32_t nameId) {
        const auto number = static_cast<uint32_t>(model.values.size()) * 2654435761u ^ nameId;
        ASSERT_EQ(VELK_Msg_PutUInt32(m_handle, nameId, number), VELK_MSG_OK);
        model.Add(nameId, number);
    }
    // A nested record of a few values, whose items lookups of the outer record skip.
    void Nested(uint32_t nameId) {
        VELK_DataHandle child{};
        ASSERT_EQ(VELK_Msg_CreateDataHandle(nameId, &child), VELK_MSG_OK);
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(VELK_Msg_PutUInt32(child, kA, i), VELK_MSG_OK);
        }
        ASSERT_EQ(VELK_Msg_PutData(m_handle, child), VELK_MSG_OK);
        ASSERT_EQ(VELK_Msg_DestroyDataHandle(&child), VELK_MSG_OK);
        model.Add(nameId, kRecordMark);
    }
    // Puts count values whose name IDs cycle through names (a nested record where the name
    // is kNested).
    void Cycle(const std::vector<uint32_t>& names, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t name = names[i % names.size()];
            if (name == kNested) {
                Nested(name);
            } else {
                Number(name);
            }
        }
    }

    VELK_DataHandle& handle() { return m_handle; }
    Model model;

private:
    VELK_DataHandle m_handle{};
};

// Checks one lookup of h against the model: the number, the type of a nested record, or
// VELK_MSG_E_NOT_FOUND with the output untouched.
void CheckLookup(VELK_DataHandle h, const Model& model, uint32_t nameId, uint32_t index) {
    const uint32_t* expected = model.Find(nameId, index);
    uint32_t number = 0xA5A5A5A5;
    const int32_t rc = VELK_Msg_GetUInt32At(h, nameId, index, &number);
    if (expected == nullptr) {
        ASSERT_EQ(rc, VELK_MSG_E_NOT_FOUND) << std::hex << nameId << " " << std::dec << index;
        ASSERT_EQ(number, 0xA5A5A5A5u);
        uint32_t type = 0;
        ASSERT_EQ(VELK_Msg_GetTypeAt(h, nameId, index, &type), VELK_MSG_E_NOT_FOUND);
    } else if (*expected == kRecordMark) {
        ASSERT_EQ(rc, VELK_MSG_E_TYPE) << std::hex << nameId << " " << std::dec << index;
        uint32_t type = 0;
        ASSERT_EQ(VELK_Msg_GetTypeAt(h, nameId, index, &type), VELK_MSG_OK);
        ASSERT_EQ(type, uint32_t{VELK_MSG_TYPE_DATA});
    } else {
        ASSERT_EQ(rc, VELK_MSG_OK) << std::hex << nameId << " " << std::dec << index;
        ASSERT_EQ(number, *expected) << std::hex << nameId << " " << std::dec << index;
    }
}

// A sequence of lookups, as (name ID, index) pairs.
using Lookups = std::vector<std::pair<uint32_t, uint32_t>>;

Lookups InOrder(uint32_t nameId, uint32_t count) {
    Lookups lookups;
    for (uint32_t i = 0; i < count; ++i) {
        lookups.emplace_back(nameId, i);
    }
    return lookups;
}

// Field by field: (a, 0), (b, 0), (a, 1), (b, 1)...
Lookups InTurn(const std::vector<uint32_t>& names, uint32_t count) {
    Lookups lookups;
    for (uint32_t i = 0; i < count; ++i) {
        for (const uint32_t name : names) {
            lookups.emplace_back(name, i);
        }
    }
    return lookups;
}

Lookups Backwards(uint32_t nameId, uint32_t count) {
    Lookups lookups;
    for (uint32_t i = count; i-- > 0;) {
        lookups.emplace_back(nameId, i);
    }
    return lookups;
}

Lookups AtRandom(const std::vector<uint32_t>& names, uint32_t maxIndex, size_t count,
                 uint32_t seed) {
    std::mt19937 random(seed);
    Lookups lookups;
    for (size_t i = 0; i < count; ++i) {
        lookups.emplace_back(names[random() % names.size()], random() % (maxIndex + 1));
    }
    return lookups;
}

void CheckAll(VELK_DataHandle h, const Model& model, const Lookups& lookups) {
    for (const auto& [nameId, index] : lookups) {
        CheckLookup(h, model, nameId, index);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

std::vector<uint8_t> BytesOf(VELK_DataHandle h) {
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_Serialize(h, nullptr, 0, &length), VELK_MSG_E_BUFFER);
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(VELK_Msg_Serialize(h, bytes.data(), length, &length), VELK_MSG_OK);
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Cost

// Reading values in order examines a bounded number of items per value, however many the
// record holds; a lookup that started over from the first item each time would examine
// about n^2 / 2 for n values. The bound is checked after every read, so that a lookup that
// grows with the record fails soon rather than running for minutes.
TEST(MsgReadCost, ReadingInOrderExaminesABoundedNumberOfItemsPerValue) {
    constexpr uint32_t kValues = 20000;
    struct Case {
        const char* name;
        std::vector<uint32_t> putCycle; // name IDs of the values put, in turn
        std::vector<uint32_t> readTurn; // name IDs read in turn, index after index
        uint32_t perRead;               // items examined per value read, at most
    };
    const Case cases[] = {
        {"one name ID", {kA}, {kA}, 2},
        {"one of four name IDs", {kA, kB, kC, kD}, {kA}, 5},
        {"four name IDs in turn", {kA, kB, kC, kD}, {kA, kB, kC, kD}, 5},
        {"eight name IDs in turn",
         {kA, kB, kC, kD, kA + 16, kB + 16, kC + 16, kD + 16},
         {kA, kB, kC, kD, kA + 16, kB + 16, kC + 16, kD + 16},
         9},
        {"values between nested records", {kA, kNested, kB}, {kA, kB}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built built;
        built.Cycle(c.putCycle, kValues);
        uint32_t each = kValues;
        for (const uint32_t name : c.readTurn) {
            each = std::min(each, built.model.Count(name));
        }
        const Lookups lookups = InTurn(c.readTurn, each);
        const uint64_t before = Examined();
        uint64_t reads = 0;
        for (const auto& [nameId, index] : lookups) {
            uint32_t number = 0;
            ASSERT_EQ(VELK_Msg_GetUInt32At(built.handle(), nameId, index, &number), VELK_MSG_OK);
            ++reads;
            ASSERT_LE(Examined() - before, c.perRead * reads + 16) << "after " << reads;
        }
    }
}

// The largest record the wire carries: a million values, parsed and read back in order.
TEST(MsgReadCost, AMillionValuesFromTheWireReadInOrder) {
    constexpr uint32_t kValues = VELK_MSG_MAX_ITEMS - 1;
    VELK_DataHandle sent{};
    ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &sent), VELK_MSG_OK);
    for (uint32_t i = 0; i < kValues; ++i) {
        ASSERT_EQ(VELK_Msg_PutUInt32(sent, kA, i ^ 0x5A5A5A5A), VELK_MSG_OK);
    }
    ASSERT_EQ(VELK_Msg_PutUInt32(sent, kB, 7), VELK_MSG_OK);
    const std::vector<uint8_t> wire = BytesOf(sent);
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&sent), VELK_MSG_OK);

    VELK_DataHandle received{};
    ASSERT_EQ(VELK_Msg_Parse(wire.data(), static_cast<uint32_t>(wire.size()), &received),
              VELK_MSG_OK);
    const uint64_t before = Examined();
    for (uint32_t i = 0;; ++i) {
        uint32_t number = 0;
        const int32_t rc = VELK_Msg_GetUInt32At(received, kA, i, &number);
        if (rc == VELK_MSG_E_NOT_FOUND) {
            ASSERT_EQ(i, kValues);
            break;
        }
        ASSERT_EQ(rc, VELK_MSG_OK);
        ASSERT_EQ(number, i ^ 0x5A5A5A5A);
        ASSERT_LE(Examined() - before, 2 * uint64_t{i} + 16) << "after " << i;
    }
    uint32_t last = 0;
    ASSERT_EQ(VELK_Msg_GetUInt32At(received, kB, 0, &last), VELK_MSG_OK);
    EXPECT_EQ(last, 7u);
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&received), VELK_MSG_OK);
}

// A sequential reader of nested records stops at the first index that has none.
TEST(MsgReadCost, ReadingNestedRecordsUntilNotFound) {
    constexpr uint32_t kRecords = 5000;
    Built built;
    built.Cycle({kNested, kA}, 2 * kRecords);
    const uint64_t before = Examined();
    uint32_t records = 0;
    for (;; ++records) {
        VELK_DataHandle next{};
        if (VELK_Msg_ReadDataAt(built.handle(), kNested, records, &next) < 0) {
            break;
        }
        ASSERT_EQ(VELK_Msg_DestroyDataHandle(&next), VELK_MSG_OK);
        ASSERT_LE(Examined() - before, 3 * uint64_t{records} + 16) << "after " << records;
    }
    EXPECT_EQ(records, kRecords);
}

// ---------------------------------------------------------------------------------------------
// Results

// Short records, searched from the start, read right in any order as they grow: values read
// out of order, at an index past the first, of a name ID that a value put after the reads
// repeats or brings new, values before, between and after nested records; so do a parsed
// record and a nested record copied out, before and after values are put into them.
TEST(MsgReadResults, ShortRecordsReadRightInAnyOrderAsTheyGrow) {
    struct Case {
        const char* name;
        std::vector<uint32_t> before; // name IDs put before the first reads
        std::vector<uint32_t> after;  // and after them
    };
    const Case cases[] = {
        {"distinct, then a repeat", {kA, kB, kC, kD}, {kB, kA}},
        {"repeats from the start", {kA, kB, kA, kC, kB}, {kD}},
        {"distinct, then new name IDs", {kA, kNested, kB}, {kC, kD}},
        {"nested first", {kNested, kA, kB}, {kNested, kA, kC}},
        {"one value, then its repeat", {kA}, {kA}},
    };
    const std::vector<uint32_t> asked = {kA, kB, kC, kD, kNested};
    const Lookups reads = {{kB, 0}, {kC, 0}, {kA, 0}, {kB, 0}, {kD, 0},
                           {kA, 1}, {kA, 0}, {kC, 0}, {kB, 1}, {kNested, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built built;
        built.Cycle(c.before, c.before.size());
        const std::vector<uint8_t> wire = BytesOf(built.handle());
        VELK_DataHandle received{};
        ASSERT_EQ(VELK_Msg_Parse(wire.data(), static_cast<uint32_t>(wire.size()), &received),
                  VELK_MSG_OK);
        CheckAll(built.handle(), built.model, reads);
        CheckAll(received, built.model, reads);

        const size_t put = built.model.values.size();
        built.Cycle(c.after, c.after.size());
        // The same values put into the parsed record.
        for (size_t i = put; i < built.model.values.size(); ++i) {
            const Model::Value& value = built.model.values[i];
            if (value.number != kRecordMark) {
                ASSERT_EQ(VELK_Msg_PutUInt32(received, value.nameId, value.number), VELK_MSG_OK);
                continue;
            }
            VELK_DataHandle child{};
            ASSERT_EQ(VELK_Msg_CreateDataHandle(value.nameId, &child), VELK_MSG_OK);
            ASSERT_EQ(VELK_Msg_PutData(received, child), VELK_MSG_OK);
            ASSERT_EQ(VELK_Msg_DestroyDataHandle(&child), VELK_MSG_OK);
        }
        for (VELK_DataHandle h : {built.handle(), received}) {
            CheckAll(h, built.model, reads);
            CheckAll(h, built.model, InTurn(asked, 3));
            CheckAll(h, built.model, AtRandom(asked, 2, 200, 7));
        }
        ASSERT_EQ(VELK_Msg_DestroyDataHandle(&received), VELK_MSG_OK);
    }

    // A nested record copied out (five values of kA), then grown by a value of a new name ID.
    Built built;
    built.Cycle({kB, kNested}, 2);
    VELK_DataHandle nested{};
    ASSERT_EQ(VELK_Msg_GetDataAt(built.handle(), kNested, 0, &nested), VELK_MSG_OK);
    Model model;
    for (uint32_t i = 0; i < 5; ++i) {
        model.Add(kA, i);
    }
    CheckAll(nested, model, {{kB, 0}, {kA, 4}, {kA, 5}, {kA, 0}});
    ASSERT_EQ(VELK_Msg_PutUInt32(nested, kB, 77), VELK_MSG_OK);
    model.Add(kB, 77);
    CheckAll(nested, model, {{kB, 0}, {kA, 4}, {kA, 5}, {kB, 1}, {kA, 0}});
    ASSERT_EQ(VELK_Msg_DestroyDataHandle(&nested), VELK_MSG_OK);
}

// Every kind of lookup, on records short enough to be searched from the start and long enough
// to use cursors, gives what the model says; so it does after the record grew, and after the
// handle's record was replaced by one of another layout.
TEST(MsgReadResults, LookupsInAnyOrderMatchTheModel) {
    const std::vector<uint32_t> names = {kA, kB, kA, kNested, kC, kA};
    const std::vector<uint32_t> asked = {kA, kB, kC, kNested, kD};
    for (const size_t size : {size_t{10}, size_t{40}, size_t{3000}}) {
        SCOPED_TRACE("record of " + std::to_string(size));
        Built built;
        built.Cycle(names, size);
        VELK_DataHandle& h = built.handle();
        const Model& model = built.model;
        const uint32_t countA = model.Count(kA);

        const struct {
            const char* name;
            Lookups lookups;
        } cases[] = {
            {"first", {{kA, 0}, {kB, 0}, {kNested, 0}}},
            {"last", {{kA, countA - 1}, {kC, model.Count(kC) - 1}}},
            {"past the end",
             {{kA, countA}, {kA, countA + 1}, {kA, UINT32_MAX}, {kD, 0}, {kNested, UINT32_MAX}}},
            {"last, then past the end, then last",
             {{kA, countA - 1}, {kA, countA}, {kA, countA - 1}}},
            {"in order", InOrder(kA, countA + 1)},
            {"in turn", InTurn(asked, countA + 1)},
            {"backwards", Backwards(kA, countA + 1)},
            {"the same twice", {{kB, 3}, {kB, 3}, {kB, 2}, {kB, 2}}},
            {"at random", AtRandom(asked, countA + 2, 3000, 7)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            CheckAll(h, model, c.lookups);
        }

        // Reads, then more values: the new ones are found, also right after the old last.
        CheckAll(h, model, InTurn(asked, countA + 1));
        built.Cycle({kB, kA, kD}, 30);
        CheckAll(h, model, {{kA, countA}, {kD, 0}, {kA, countA - 1}});
        CheckAll(h, model, InTurn(asked, model.Count(kA) + 1));
        CheckAll(h, model, AtRandom(asked, model.Count(kA) + 1, 1000, 8));
    }
}

// A handle whose record is replaced, or a record that comes back from the pool of released
// records, reads its own content: nothing a lookup remembered of the former one applies.
TEST(MsgReadResults, ReplacedOrReusedRecordsReadTheirOwnContent) {
    // Two layouts that put values of kA at the same positions with other indexes, so that a
    // remembered position of one gives a wrong answer in the other.
    const std::vector<uint32_t> first = {kA};
    const std::vector<uint32_t> second = {kB, kA, kA};
    constexpr size_t kSize = 40; // short enough to be pooled, long enough to use cursors

    const struct {
        const char* name;
        // Makes *target, which has been read, hold a record with the content of source.
        void (*replace)(Built& source, VELK_DataHandle* target);
    } cases[] = {
        {"parsed into",
         [](Built& s, VELK_DataHandle* t) {
             const std::vector<uint8_t> bytes = BytesOf(s.handle());
             ASSERT_EQ(VELK_Msg_Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), t),
                       VELK_MSG_OK);
         }},
        {"duplicated into",
         [](Built& s, VELK_DataHandle* t) {
             ASSERT_EQ(VELK_Msg_DuplicateDataHandle(s.handle(), t), VELK_MSG_OK);
         }},
        {"shared into",
         [](Built& s, VELK_DataHandle* t) {
             ASSERT_EQ(VELK_Msg_ShareDataHandle(s.handle(), t), VELK_MSG_OK);
         }},
        {"read into as itself",
         [](Built& s, VELK_DataHandle* t) {
             ASSERT_EQ(VELK_Msg_GetDataAt(s.handle(), 0x1000b, 0, t), VELK_MSG_OK);
         }},
        {"destroyed and created again",
         [](Built& s, VELK_DataHandle* t) {
             // The released record goes to the pool and comes back for the new handle.
             ASSERT_EQ(VELK_Msg_DestroyDataHandle(t), VELK_MSG_OK);
             ASSERT_EQ(VELK_Msg_CreateDataHandle(0x1000b, t), VELK_MSG_OK);
             for (const Model::Value& v : s.model.values) {
                 ASSERT_EQ(VELK_Msg_PutUInt32(*t, v.nameId, v.number), VELK_MSG_OK);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Built target;
        target.Cycle(first, kSize);
        Built source;
        source.Cycle(second, kSize);
        // Cursors all over the target's record.
        CheckAll(target.handle(), target.model, InOrder(kA, kSize));
        CheckAll(target.handle(), target.model, Backwards(kA, 8));

        c.replace(source, &target.handle());
        CheckAll(target.handle(), source.model, InOrder(kA, kSize));
        CheckAll(target.handle(), source.model, AtRandom({kA, kB}, kSize, 500, 9));
    }
}

// ---------------------------------------------------------------------------------------------
// Threads

// Readers of one record, through one handle and through shares of it, each reading every value
// in its own order at once; every lookup finds what the model says.
TEST(MsgReadThreads, ConcurrentReadersInDifferentOrdersAllReadRight) {
    Built built;
    built.Cycle({kA, kB, kNested, kC, kA}, 4000);
    const Model& model = built.model;
    const uint32_t countA = model.Count(kA);
    const std::vector<Lookups> orders = {
        InOrder(kA, countA + 1),
        InTurn({kA, kB, kC}, countA + 1),
        Backwards(kB, model.Count(kB) + 1),
        AtRandom({kA, kB, kC, kNested}, countA + 1, 4000, 1),
        InTurn({kC, kA}, countA + 1),
        AtRandom({kA, kC}, countA + 1, 4000, 2),
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2 * orders.size(); ++t) {
        threads.emplace_back([&, t] {
            VELK_DataHandle via = built.handle();
            VELK_DataHandle share{};
            if (t % 2 == 1) {
                ASSERT_EQ(VELK_Msg_ShareDataHandle(built.handle(), &share), VELK_MSG_OK);
                via = share;
            }
            CheckAll(via, model, orders[t % orders.size()]);
            if (t % 2 == 1) {
                ASSERT_EQ(VELK_Msg_DestroyDataHandle(&share), VELK_MSG_OK);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

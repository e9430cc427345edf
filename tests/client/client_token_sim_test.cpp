// The session token leaves no copy in the process's memory once the memory that held it goes
// back: a scan of the heap and the anonymous mappings (freed blocks that the allocator keeps,
// the address sanitizer's quarantine included) for parts of a token that only this test's host
// functions make. The records, the request buffer and a whole registration with the master
// simulator, log-off and release included. Linux only: the scan reads /proc/self/mem.
#include "client_library/VELK_ClientLibraryState.h"

#include <MasterSimulator.h>
#include <TestWaits.h>

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The secret: a keyed stream of bytes, made afresh wherever it is needed, so that the test
// itself holds no copy of it in the memory it scans (the scan looks at no stack of the main
// thread, where the comparisons run).
const uint64_t g_key = std::random_device{}() * 0x9E3779B97F4A7C15ull + 1;

uint8_t SecretByte(size_t i) {
    uint64_t z = g_key + (i / 8) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint8_t>(z >> (8 * (i % 8)));
}

// Where the host functions take the token's parts from in the stream: the prefix that
// PrepareFn writes (the sender name is its first bytes) and the block that OperateFn makes.
constexpr size_t kPrefixAt = 0;
constexpr size_t kBlockAt = 4096;
constexpr int32_t kBlockBytes = 100;

void Prepare(unsigned char* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = SecretByte(kPrefixAt + i);
    }
}
int32_t Operate(void*, const char*, size_t, unsigned char* out, int32_t outSize,
                int32_t* outLength) {
    const int32_t length = std::min(kBlockBytes, outSize);
    for (int32_t i = 0; i < length; ++i) {
        out[i] = SecretByte(kBlockAt + static_cast<size_t>(i));
    }
    *outLength = length;
    return 0;
}

// The parts looked for: runs of the stream long enough never to occur by chance.
constexpr size_t kNeedleBytes = 32;
constexpr size_t kNeedles[] = {kPrefixAt, kBlockAt, kBlockAt + 64};

// Mappings larger than this are the address sanitizer's shadow (256 MiB and more), reserved
// and mostly unbacked; the heap of these tests stays far below it.
constexpr uint64_t kLargestScanned = uint64_t{64} << 20;
constexpr size_t kChunkBytes = 1 << 16;
// The scan's buffer: outside the stack, and big enough to keep the main thread's stack small.
unsigned char g_chunk[kChunkBytes + kNeedleBytes];

bool InScanBuffer(uint64_t address) {
    const auto begin = reinterpret_cast<uintptr_t>(g_chunk);
    return address >= begin && address < begin + sizeof g_chunk;
}

bool Matches(const unsigned char* at, size_t needle) {
    for (size_t i = 0; i < kNeedleBytes; ++i) {
        if (at[i] != SecretByte(needle + i)) {
            return false;
        }
    }
    return true;
}

// Copies of any part of the token in the heap and the anonymous writable mappings.
int CountCopies() {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        ADD_FAILURE() << "cannot read the process's memory";
        return -1;
    }
    uint8_t first[std::size(kNeedles)];
    for (size_t n = 0; n < std::size(kNeedles); ++n) {
        first[n] = SecretByte(kNeedles[n]);
    }
    int found = 0;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const bool anonymous = path.empty() || path == "[heap]";
        if (perms.compare(0, 2, "rw") != 0 || !anonymous) {
            continue; // files, the main thread's stack and the kernel's pages
        }
        const size_t dash = range.find('-');
        const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - begin > kLargestScanned) {
            continue;
        }
        for (uint64_t at = begin; at < end; at += kChunkBytes) {
            // Each read takes the needle's length more, so that a copy across two reads is
            // seen; it is counted in the read where it starts.
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(end - at, kChunkBytes + kNeedleBytes - 1));
            const ssize_t got = ::pread(mem, g_chunk, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(kNeedleBytes)) {
                continue; // unmapped meanwhile by another thread
            }
            const size_t starts =
                std::min<size_t>(static_cast<size_t>(got) - kNeedleBytes + 1, kChunkBytes);
            for (size_t p = 0; p < starts; ++p) {
                if (InScanBuffer(at + p)) {
                    continue; // what an earlier read left there
                }
                for (size_t n = 0; n < std::size(kNeedles); ++n) {
                    if (g_chunk[p] == first[n] && Matches(g_chunk + p, kNeedles[n])) {
                        ++found;
                    }
                }
            }
        }
    }
    (void)::close(mem);
    return found;
}

// The token's parts as the library holds them: binary values, one with the prefix needle and
// one with the block's two.
void PutSecret(VELK_DataHandle handle) {
    unsigned char prefix[kNeedleBytes];
    unsigned char block[kBlockBytes];
    for (size_t i = 0; i < sizeof prefix; ++i) {
        prefix[i] = SecretByte(kPrefixAt + i);
    }
    for (size_t i = 0; i < sizeof block; ++i) {
        block[i] = SecretByte(kBlockAt + i);
    }
    EXPECT_EQ(VELK_MSG_OK, VELK_Msg_PutBinary(handle, 0x20A99, prefix, sizeof prefix));
    EXPECT_EQ(VELK_MSG_OK, VELK_Msg_PutBinary(handle, 0x20A99, block, sizeof block));
}

// A record of the message buffers holding the secret: found while it lives, gone after, when
// the record goes back to the pool (small) or is freed (large), and when it grew and left an
// older block behind.
struct RecordCase {
    const char* name;
    size_t fillerBefore; // bytes put before the secret
    size_t fillerAfter;  // bytes put after it, which make the arena grow
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) {
    return os << c.name;
}

class TokenInRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TokenInRecord, NoCopyOnceTheRecordIsDestroyed) {
    const RecordCase& c = GetParam();
    const std::string filler(std::max(c.fillerBefore, c.fillerAfter), 'f');
    VELK_DataHandle record{};
    ASSERT_EQ(VELK_MSG_OK, VELK_Msg_CreateDataHandle(0x10001, &record));
    if (c.fillerBefore != 0) {
        VELK_Msg_PutString(record, 1, filler.data(), static_cast<uint32_t>(c.fillerBefore));
    }
    PutSecret(record);
    if (c.fillerAfter != 0) {
        VELK_Msg_PutString(record, 2, filler.data(), static_cast<uint32_t>(c.fillerAfter));
    }
    // The sanity check of the scan: the live record holds each part once.
    EXPECT_EQ(3, CountCopies()) << "the record's own copy";

    // Nested in another record and written to a request buffer: more copies, all gone after.
    {
        VELK_DataHandle request{};
        ASSERT_EQ(VELK_MSG_OK, VELK_Msg_CreateDataHandle(0x1000B, &request));
        ASSERT_EQ(VELK_MSG_OK, VELK_Msg_PutData(request, record));
        CIPCMsgBuffer buffer(16, false); // grows while the record is written
        buffer << 0x2002 << request;
        EXPECT_EQ(9, CountCopies()) << "the record, the nested copy and the buffer";
        VELK_Msg_DestroyDataHandle(&request);
        buffer.Clear();
        EXPECT_EQ(3, CountCopies()) << "the nested copy or the buffer was left behind";
    }
    VELK_Msg_DestroyDataHandle(&record);
    EXPECT_EQ(0, CountCopies());
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenInRecord,
                         ::testing::Values(RecordCase{"Alone", 0, 0},
                                           RecordCase{"ArenaGrowsAfter", 40, 20000},
                                           RecordCase{"BehindOtherBytes", 100, 0}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             return info.param.name;
                         });

// A request buffer read from the transport: refilled with other bytes, it keeps no copy.
TEST(TokenInBuffer, RefilledOrEmptiedItKeepsNoCopy) {
    unsigned char secret[kBlockBytes];
    for (size_t i = 0; i < sizeof secret; ++i) {
        secret[i] = SecretByte(kBlockAt + i);
    }
    CIPCMsgBuffer buffer(16, false);
    buffer.Assign(secret, sizeof secret);
    std::memset(secret, 0, sizeof secret);
    EXPECT_EQ(2, CountCopies());
    const uint8_t shorter[4] = {1, 2, 3, 4};
    buffer.Assign(shorter, sizeof shorter);
    EXPECT_EQ(0, CountCopies()) << "the bytes beyond the shorter content stayed";
}

ProductInfo SampleProduct() {
    ProductInfo info{};
    const VELK_WCHAR name[] = VELK_WTEXT("Token product");
    std::memcpy(info.productName, name, sizeof name);
    info.productId = 0x4711;
    return info;
}

// While the registration request travels (the master's answer waits), the scan sees the
// token; once the answer is back, no copy is left.
TEST(TokenThroughTheMaster, SeenWhileTheRequestTravelsGoneAfter) {
    velk_test::MasterSimulator sim;
    // Long enough for a scan under the address sanitizer.
    ASSERT_TRUE(sim.Start("on 0x2002 delay 3000 reply result 0x20FF0000\n"));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(&Prepare, &Operate, nullptr, 0));
    const ProductInfo info = SampleProduct();
    std::atomic<int> whileTravelling{-1};
    RegistrationInfo registration{};
    std::thread scan([&] {
        // The simulator records the request when it arrives, before its answer waits.
        const bool arrived = velk_test::WaitUntil([&] {
            for (const velk_test::SimulatorRecord& record : sim.Records()) {
                if (record.Has("request_id") && record.Number("request_id") == 0x2002) {
                    return true;
                }
            }
            return false;
        });
        whileTravelling = arrived ? CountCopies() : -1;
    });
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &registration));
    scan.join();
    EXPECT_GE(whileTravelling.load(), 1) << "the scan saw no copy while the request travelled";
    EXPECT_EQ(0, CountCopies()) << "after the registration";
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

// A whole registration session with the master, on a host thread that then ends (its stack
// stays mapped for the next thread, and the scan covers it): no copy after registering,
// logging off and releasing the library.
TEST(TokenThroughTheMaster, NoCopyAfterRegistrationLogOffAndUnInit) {
    velk_test::MasterSimulator sim;
    ASSERT_TRUE(sim.Start(""));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(&Prepare, &Operate, nullptr, 0));
    const ProductInfo info = SampleProduct();
    RegistrationInfo registration{};
    std::thread([&] {
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterProductInfo(&info, &registration));
    }).join();
    EXPECT_EQ(0, CountCopies()) << "after the registration";
    std::thread([&] { EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ProductLogOff(&registration)); }).join();
    EXPECT_EQ(0, CountCopies()) << "after the log-off";
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    EXPECT_EQ(0, CountCopies()) << "after the release";
}

} // namespace

// Product registration with the master, with or without the registration session, and the
// product's log-off and unregistration.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_ClientRecords.h"
#include "messaging/VELK_Delivery.h"

#include <VELK_Trace.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace velk_client {
namespace {

constexpr const char* kRegisterName = "velk_client::CVELK_ClientManager::RegisterProductInfo";
constexpr const char* kResetName = "velk_client::CVELK_ClientManager::ResetRegSession";

// Items that registration adds to the product record.
constexpr uint32_t kItemThreadId = 0x20AF8;     // uint32: the registering thread
constexpr uint32_t kItemProcessId = 0x20A60;    // uint32: sent when no token names the host
constexpr uint32_t kItemSessionToken = 0x20A99; // binary: the session token
constexpr uint32_t kItemSessionKind = 0x20A8E;  // int32
constexpr uint32_t kItemSessionFlags = 0x20A96; // int32
constexpr int32_t kSessionKind = 5;
constexpr int32_t kSessionFlags = 0x100;

// The token buffer: zero-filled, with one byte more than the token may use, so that whatever
// the host functions write stays NUL-terminated.
constexpr size_t kTokenBufferBytes = 1000;
constexpr int32_t kTokenUsableBytes = 999;
// The session block that the host's operate function computes.
constexpr int32_t kSessionBlockBytes = 111;
// Behind the block: a zero byte and the block's length, a zero byte and the process ID, a zero
// byte and the thread ID, each number big-endian.
constexpr int32_t kTrailerBytes = 15;
// The prefix that the host's prepare function writes. Its length varies with the time, within
// these bounds: above the 36 bytes that the envelope's sender name takes from the token, so
// that they are the host's prefix, and low enough that block and trailer always fit behind it.
constexpr int32_t kPrefixMinBytes = 40;
constexpr int32_t kPrefixMaxBytes = 512;
static_assert(kPrefixMinBytes > VELK_KEY_SIZE - 1);
static_assert(kPrefixMaxBytes + kSessionBlockBytes + kTrailerBytes <= kTokenUsableBytes);
// Replaces zero bytes of the token in the sender name, which must not end before its 36th byte.
constexpr char kNameFillByte = '_';

// Wipes a buffer that held the session token or a part of it on every way out of its scope:
// the stack bytes of a registration are reused by whatever runs next on the thread, and the
// token must not outlive the request it went into.
class WipedOnExit {
public:
    WipedOnExit(void* bytes, size_t count) noexcept : m_bytes(bytes), m_count(count) {}
    ~WipedOnExit() { velk::os::SecureWipe(m_bytes, m_count); }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    void* m_bytes;
    size_t m_count;
};

// Writes a zero byte and value big-endian at out, 5 bytes.
unsigned char* PutTrailerNumber(unsigned char* out, uint32_t value) {
    *out++ = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        *out++ = static_cast<unsigned char>(value >> shift);
    }
    return out;
}

// The end of a product's work with the master, as log-off or unregistration: its registration
// record as the body, traced under the operation's name.
uint32_t SendRegistration(const char* operation, int32_t iRequestID, const char* rpcName,
                          const RegistrationInfo& registration, void* pPluginOrg) {
    VELK_TRACE_ENTRY(operation);
    VELK_DataHandleWrapper body(kRecordRegistration);
    PutRegistrationItems(registration, body);
    VELK_DataHandleWrapper request(kRecordRequest);
    WriteRequest(rpcName, kRecordRegistration, body, request);
    const uint32_t result = SendRequest(iRequestID, request, pPluginOrg);
    VELK_TRACE_EXIT(operation, result);
    return result;
}

} // namespace

uint32_t CVELK_ClientManager::RegisterProductInfo(const ProductInfo* info, RegistrationInfo* out) {
    VELK_TRACE_ENTRY(kRegisterName);
    VELK_DataHandleWrapper product(kRecordProduct);
    PutProductItems(*info, product);
    product.Put(kItemThreadId, velk::os::CurrentThreadId());

    // The sender name is the token's first bytes when there is a token.
    char rpcName[VELK_KEY_SIZE] = {};
    const WipedOnExit wipeName(rpcName, sizeof rpcName);
    if (m_fpPrepare != nullptr && m_fpOperateAHOfSession != nullptr) {
        // The token is the registration's password: it goes into the request only, never into
        // a trace line, and every copy of it is wiped before its memory goes back (the records
        // and the request buffer wipe theirs).
        unsigned char token[kTokenBufferBytes] = {};
        const WipedOnExit wipeToken(token, sizeof token);
        int32_t length = 0;
        const uint32_t session = ResetRegSession(token, kTokenUsableBytes, &length);
        if (VELK_FAILED(session)) {
            return session;
        }
        const size_t nameBytes = strlen(m_szRPCName);
        std::transform(token, token + nameBytes, rpcName,
                       [](unsigned char b) { return b == 0 ? kNameFillByte : char(b); });
        if (length > 0) {
            product.Put(kItemSessionToken,
                        std::span<const uint8_t>(token, static_cast<size_t>(length)));
        }
        product.Put(kItemSessionKind, kSessionKind);
        product.Put(kItemSessionFlags, kSessionFlags);
    }
    if (rpcName[0] == '\0') {
        VELK_TRACE(kTraceLevelInfo, "RPC NAME IS NULL");
        std::memcpy(rpcName, m_szRPCName, sizeof rpcName - 1);
        product.Put(kItemProcessId, velk::os::CurrentProcessId());
    }

    VELK_DataHandleWrapper request(kRecordRequest);
    WriteRequest(rpcName, kRecordProduct, product, request);
    VELK_DataHandleWrapper reply;
    const uint32_t result = SendRequestWithData(kReqRegisterProduct, request, reply, m_pPluginOrg);
    if (!VELK_FAILED(result)) {
        ReadRegistrationRecord(reply, *out);
    }
    VELK_TRACE_EXIT(kRegisterName, result);
    return result;
}

uint32_t CVELK_ClientManager::ResetRegSession(unsigned char* pucPwd, int32_t iPwdLen,
                                              int32_t* piPwdLen) {
    VELK_TRACE_ENTRY(kResetName, pucPwd != nullptr, " <= pucPwd & iPwdLen => ", iPwdLen, "piPwdLen",
                     piPwdLen != nullptr);
    if (m_fpPrepare == nullptr || m_fpOperateAHOfSession == nullptr) {
        VELK_TRACE(kTraceLevelWarning, "NULL? fpPrepare :", m_fpPrepare != nullptr, "fpOperat",
                   m_fpOperateAHOfSession != nullptr);
        return VELK_RESULT_FUNCTION_MISSING;
    }
    if (pucPwd == nullptr || piPwdLen == nullptr ||
        iPwdLen < kPrefixMinBytes + kSessionBlockBytes + kTrailerBytes) {
        return VELK_RESULT_INVALID_ARGUMENT; // no room for a token
    }

    const uint32_t time = static_cast<uint32_t>(velk::os::SystemTimeAsFileTime());
    const int32_t prefixMax =
        std::min(kPrefixMaxBytes, iPwdLen - kSessionBlockBytes - kTrailerBytes);
    const int32_t prefix = static_cast<int32_t>(std::min<uint32_t>(
        time % static_cast<uint32_t>(iPwdLen) + kPrefixMinBytes, static_cast<uint32_t>(prefixMax)));
    m_fpPrepare(pucPwd, static_cast<uint32_t>(prefix));

    unsigned char block[kSessionBlockBytes] = {};
    const WipedOnExit wipeBlock(block, sizeof block);
    int32_t blockLength = 0;
    const int32_t operated = m_fpOperateAHOfSession(nullptr, m_szRPCName, strlen(m_szRPCName),
                                                    block, kSessionBlockBytes, &blockLength);
    if (operated < 0) {
        VELK_TRACE(kTraceLevelError, "m_fpOperateAHOfSession fail");
        return static_cast<uint32_t>(operated);
    }
    if (blockLength < 0 || blockLength > kSessionBlockBytes) {
        // The host function reported a length its buffer cannot hold: what lies behind the
        // block is not the host's to send, and a cut block would prove nothing. No token.
        VELK_TRACE(kTraceLevelError, "m_fpOperateAHOfSession reported a block length outside 0 to ",
                   kSessionBlockBytes, ": ", blockLength);
        return VELK_RESULT_INVALID_ARGUMENT;
    }

    std::memcpy(pucPwd + prefix, block, static_cast<size_t>(blockLength));
    unsigned char* trailer = pucPwd + prefix + blockLength;
    trailer = PutTrailerNumber(trailer, static_cast<uint32_t>(blockLength));
    trailer = PutTrailerNumber(trailer, velk::os::CurrentProcessId());
    PutTrailerNumber(trailer, velk::os::CurrentThreadId());
    *piPwdLen = prefix + blockLength + kTrailerBytes;
    VELK_TRACE_EXIT(kResetName);
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::ProductLogOff(const RegistrationInfo* registration) {
    return SendRegistration("velk_client::CVELK_ClientManager::ProductLogOff", kReqProductLogOff,
                            m_szRPCName, *registration, m_pPluginOrg);
}

uint32_t CVELK_ClientManager::UnregisterProductInfo(const RegistrationInfo* registration) {
    return SendRegistration("velk_client::CVELK_ClientManager::UnregisterProductInfo",
                            kReqUnregisterProduct, m_szRPCName, *registration, m_pPluginOrg);
}

} // namespace velk_client

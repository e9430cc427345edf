// CIPCMsgBuffer: a sequence of tagged values.
//
// Byte format, read back in the order written:
//   int          [u8 1][i32 little-endian]
//   data handle  [u8 2][u32 little-endian length][length bytes of the record's wire form]
//   dead handle  [u8 3]   (written for a handle that is not live; reading it fails)
// Every read checks the tag and each length against the bytes that remain, so a buffer from
// a socket cannot make a read run past its end.
#include "VELK_IPC.h"

#include "VELK_IPC_Common.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kTagInt = 1;
constexpr uint8_t kTagData = 2;
constexpr uint8_t kTagDeadHandle = 3;
constexpr size_t kIntBytes = 1 + 4;
constexpr size_t kDataHeaderBytes = 1 + 4;

// The next value of `size` bytes read up to `readPos`, after checking that one is left, that
// it is of `tag` and that its first `header` bytes have come; throws the words given otherwise.
const uint8_t* NextValue(const uint8_t* data, size_t size, size_t readPos, uint8_t tag,
                         size_t header, const char* notOfTag, const char* cutShort) {
    if (readPos == size) {
        throw CIPCMsgBufferException("CIPCMsgBuffer: no value left to read");
    }
    const uint8_t* p = data + readPos;
    if (p[0] != tag) {
        throw CIPCMsgBufferException(notOfTag);
    }
    if (size - readPos < header) {
        throw CIPCMsgBufferException(cutShort);
    }
    return p;
}

} // namespace

using velk::ipc::detail::GetU32;
using velk::ipc::detail::PutU32;

const char* CIPCMsgBufferException::what() const noexcept {
    return m_what;
}

CIPCMsgBuffer::CIPCMsgBuffer(unsigned long initialSize, bool /*flag*/) {
    // The reservation is only a hint; a silly value must not allocate more than a frame.
    m_bytes.reserve(std::min<unsigned long>(initialSize, velk::ipc::kMaxFrameBytes));
}

CIPCMsgBuffer::~CIPCMsgBuffer() = default;

CIPCMsgBuffer& CIPCMsgBuffer::operator<<(int value) {
    uint8_t bytes[kIntBytes];
    bytes[0] = kTagInt;
    PutU32(bytes + 1, static_cast<uint32_t>(value));
    m_bytes.insert(m_bytes.end(), bytes, bytes + kIntBytes);
    return *this;
}

CIPCMsgBuffer& CIPCMsgBuffer::operator<<(const VELK_DataHandle& handle) {
    uint32_t length = 0;
    const int32_t probe = VELK_Msg_Serialize(handle, nullptr, 0, &length);
    if (probe != VELK_MSG_E_BUFFER && probe < 0) {
        m_bytes.push_back(kTagDeadHandle);
        return *this;
    }
    const size_t start = m_bytes.size();
    m_bytes.resize(start + kDataHeaderBytes + length);
    uint32_t written = 0;
    if (length == 0 ||
        VELK_Msg_Serialize(handle, m_bytes.data() + start + kDataHeaderBytes, length, &written) <
            0 ||
        written != length) {
        // Not a record after all (an empty wire form is not one either): leave the marker
        // instead, so the reader fails rather than reading something else.
        velk::os::SecureWipe(m_bytes.data() + start, m_bytes.size() - start);
        m_bytes.resize(start);
        m_bytes.push_back(kTagDeadHandle);
        return *this;
    }
    m_bytes[start] = kTagData;
    PutU32(m_bytes.data() + start + 1, length);
    return *this;
}

const CIPCMsgBuffer& CIPCMsgBuffer::operator>>(int& value) const {
    const uint8_t* p = NextValue(m_bytes.data(), m_bytes.size(), m_readPos, kTagInt, kIntBytes,
                                 "CIPCMsgBuffer: the next value is not an int",
                                 "CIPCMsgBuffer: int value cut short");
    value = static_cast<int>(GetU32(p + 1));
    m_readPos += kIntBytes;
    return *this;
}

const CIPCMsgBuffer& CIPCMsgBuffer::operator>>(VELK_DataHandle& handle) const {
    if (m_readPos < m_bytes.size() && m_bytes[m_readPos] == kTagDeadHandle) {
        throw CIPCMsgBufferException("CIPCMsgBuffer: the writer had no live data handle");
    }
    const uint8_t* p =
        NextValue(m_bytes.data(), m_bytes.size(), m_readPos, kTagData, kDataHeaderBytes,
                  "CIPCMsgBuffer: the next value is not a data handle",
                  "CIPCMsgBuffer: data handle length cut short");
    const size_t left = m_bytes.size() - m_readPos;
    const uint32_t length = GetU32(p + 1);
    if (length > left - kDataHeaderBytes) {
        throw CIPCMsgBufferException("CIPCMsgBuffer: data handle runs past the end");
    }
    // Parse leaves the target untouched when the bytes are not a record.
    if (VELK_Msg_Parse(p + kDataHeaderBytes, length, &handle) < 0) {
        throw CIPCMsgBufferException("CIPCMsgBuffer: data handle bytes are malformed");
    }
    m_readPos += kDataHeaderBytes + length;
    return *this;
}

void CIPCMsgBuffer::Assign(const uint8_t* bytes, size_t size) {
    if (size != 0) {
        // One pass of memcpy: the vector's own copy goes element by element, since its
        // allocator is not the standard one.
        std::memcpy(Prepare(size), bytes, size);
    } else {
        Clear();
    }
}

uint8_t* CIPCMsgBuffer::Prepare(size_t size) {
    Clear();
    m_bytes.resize(size);
    return m_bytes.data();
}

uint8_t* CIPCMsgBuffer::Extend(size_t size) {
    // The allocator wipes the storage a growth leaves behind.
    m_bytes.resize(std::max(size, m_bytes.size()));
    return m_bytes.data();
}

void CIPCMsgBuffer::Clear() noexcept {
    velk::os::SecureWipe(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    m_readPos = 0;
}

void CIPCMsgBuffer::SetReadPosition(size_t position) const noexcept {
    // Past the end would let the next read's arithmetic underflow; the end reads as empty.
    m_readPos = std::min(position, m_bytes.size());
}

#include "messaging/VELK_DataHandleWrapper.h"

#include "client_manager/VELK_Client_TestSeams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#if defined(VELK_CLIENT_TEST_SEAMS)
namespace velk_client::test_seams {
// Consulted by ReadText only for texts longer than kLocalTextUnits, so shorter texts still read
// normally while a test has it set.
std::atomic<bool> g_bFailTextAllocation{false};
} // namespace velk_client::test_seams
#endif

namespace {

// The longest text whose buffer of length + 1 units a 32-bit size can still give.
constexpr uint32_t kMaxTextUnits = std::numeric_limits<uint32_t>::max() - 1;

// True when the library's 32-bit lengths can carry the length.
bool FitsLength(size_t length) {
    // Must hold before a size is cast to 32 bits: with a 64-bit size_t, 4294967296 would be cast
    // to 0 and the library would be told of an empty text.
    return length <= std::numeric_limits<uint32_t>::max();
}

// The two-step read of a text: its length first, then the text into a buffer of length + 1
// units, on the stack up to kLocalTextUnits and allocated above. `take` receives the text up
// to its first NUL (nothing when it is empty or cannot be read) and returns false when it
// runs out of memory.
template <typename Unit, typename GetFn, typename TakeFn>
int32_t ReadText(VELK_DataHandle handle, uint32_t nameId, GetFn get, TakeFn take) {
    uint32_t length = 0;
    int32_t result = get(handle, nameId, 0, nullptr, 0, &length);
    if (length == 0) {
        return result;
    }
    Unit local[velk_client::kLocalTextUnits + 1];
    std::unique_ptr<Unit[]> allocated;
    Unit* buffer = local;
    if (length > velk_client::kLocalTextUnits) {
        if (length > kMaxTextUnits || VELK_SEAM_FAILS(g_bFailTextAllocation)) {
            return static_cast<int32_t>(VELK_RESULT_TEXT_NO_MEMORY);
        }
        allocated.reset(new (std::nothrow) Unit[length + 1]);
        if (!allocated) {
            return static_cast<int32_t>(VELK_RESULT_TEXT_NO_MEMORY);
        }
        buffer = allocated.get();
    }
    std::fill_n(buffer, length + 1, Unit{0});
    uint32_t read = 0;
    result = get(handle, nameId, 0, buffer, length + 1, &read);
    if (!take(buffer, static_cast<size_t>(std::find(buffer, buffer + length, Unit{0}) - buffer))) {
        return static_cast<int32_t>(VELK_RESULT_TEXT_NO_MEMORY);
    }
    return result;
}

// ReadText into a string, which stays empty when the text cannot be read.
template <typename Unit, typename GetFn>
int32_t ReadString(VELK_DataHandle handle, uint32_t nameId, std::basic_string<Unit>& out,
                   GetFn get) {
    out.clear();
    return ReadText<Unit>(handle, nameId, get, [&out](const Unit* text, size_t units) {
        try {
            out.assign(text, units);
            return true;
        } catch (const std::bad_alloc&) {
            out.clear();
            return false;
        }
    });
}

} // namespace

VELK_DataHandleWrapper::VELK_DataHandleWrapper() : m_hData{} {
    VELK_Msg_CreateDataHandle(0, &m_hData);
}

VELK_DataHandleWrapper::VELK_DataHandleWrapper(uint32_t uiNameID) : m_hData{} {
    VELK_Msg_CreateDataHandle(uiNameID, &m_hData);
}

VELK_DataHandleWrapper::VELK_DataHandleWrapper(VELK_DataHandle hSource) : m_hData{} {
    VELK_Msg_ShareDataHandle(hSource, &m_hData);
}

VELK_DataHandleWrapper::~VELK_DataHandleWrapper() {
    VELK_Msg_DestroyDataHandle(&m_hData);
}

int32_t VELK_DataHandleWrapper::Duplicate(VELK_DataHandle* pOut) const {
    return VELK_Msg_DuplicateDataHandle(m_hData, pOut);
}

uint32_t VELK_DataHandleWrapper::NameID() const {
    uint32_t nameId = 0;
    // A negative result gives 0 whatever the library wrote to the local, so callers cannot tell a
    // failure from a real 0.
    return VELK_Msg_GetNameID(m_hData, &nameId) < 0 ? 0 : nameId;
}

uint32_t VELK_DataHandleWrapper::CountOf(uint32_t uiNameID) const {
    uint32_t count = 0;
    return VELK_Msg_GetSizeOf(m_hData, uiNameID, &count) < 0 ? 0 : count;
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, uint32_t uiValue) {
    return VELK_Msg_PutUInt32(m_hData, uiNameID, uiValue);
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, int32_t iValue) {
    return VELK_Msg_PutInt32(m_hData, uiNameID, iValue);
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, bool bValue) {
    return VELK_Msg_PutInt32(m_hData, uiNameID, bValue ? 1 : 0);
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, uint64_t uiValue) {
    return VELK_Msg_PutBinary(m_hData, uiNameID, &uiValue, sizeof uiValue);
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, const char* szText) {
    // A string_view must not be built from a null pointer, so null becomes a default view of
    // length 0.
    return Put(uiNameID, szText == nullptr ? std::string_view() : std::string_view(szText));
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, std::string_view strText) {
    if (!FitsLength(strText.size())) {
        return VELK_MSG_E_LIMIT;
    }
    return VELK_Msg_PutString(m_hData, uiNameID, strText.data(),
                              static_cast<uint32_t>(strText.size()));
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, const VELK_WCHAR* szText) {
    return Put(uiNameID, szText == nullptr ? std::basic_string_view<VELK_WCHAR>()
                                           : std::basic_string_view<VELK_WCHAR>(szText));
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, std::basic_string_view<VELK_WCHAR> strText) {
    if (!FitsLength(strText.size())) {
        return VELK_MSG_E_LIMIT;
    }
    return VELK_Msg_PutWString(m_hData, uiNameID, strText.data(),
                               static_cast<uint32_t>(strText.size()));
}

int32_t VELK_DataHandleWrapper::Put(uint32_t uiNameID, std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer, so it is turned away before the library is called.
    if (bytes.empty()) {
        return static_cast<int32_t>(VELK_RESULT_GENERAL_FAILURE);
    }
    if (!FitsLength(bytes.size())) {
        return VELK_MSG_E_LIMIT;
    }
    return VELK_Msg_PutBinary(m_hData, uiNameID, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int32_t VELK_DataHandleWrapper::Put(const VELK_DataHandleWrapper& child) {
    return VELK_Msg_PutData(m_hData, child.m_hData);
}

int32_t VELK_DataHandleWrapper::Put(VELK_DataHandle hChild) {
    return VELK_Msg_PutData(m_hData, hChild);
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, uint32_t& uiOut) const {
    return VELK_Msg_GetUInt32At(m_hData, uiNameID, 0, &uiOut);
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, int32_t& iOut) const {
    return VELK_Msg_GetInt32At(m_hData, uiNameID, 0, &iOut);
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, bool& bOut) const {
    int32_t value = 0;
    const int32_t result = VELK_Msg_GetInt32At(m_hData, uiNameID, 0, &value);
    // Assigned whether or not the read succeeded, and any value other than 0 counts as true, not
    // just the 1 that Put writes.
    bOut = value != 0;
    return result;
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, uint64_t& uiOut) const {
    uint64_t value = 0;
    uint32_t length = sizeof value;
    const int32_t result =
        VELK_Msg_GetBinaryAt(m_hData, uiNameID, 0, &value, sizeof value, &length);
    uiOut = value;
    return result;
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, std::string& strOut) const {
    return ReadString(m_hData, uiNameID, strOut, VELK_Msg_GetStringAt);
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, velk::os::WString& strOut) const {
    return ReadString(m_hData, uiNameID, strOut, VELK_Msg_GetWStringAt);
}

int32_t VELK_DataHandleWrapper::Get(uint32_t uiNameID, VELK_DataHandle& hTarget) const {
    return VELK_Msg_GetDataAt(m_hData, uiNameID, 0, &hTarget);
}

// Both read the text straight into the field: no string in between.
int32_t VELK_DataHandleWrapper::GetText(uint32_t uiNameID, char (&szField)[VELK_KEY_SIZE]) const {
    std::memset(szField, 0, sizeof szField);
    return ReadText<char>(
        m_hData, uiNameID, VELK_Msg_GetStringAt, [&szField](const char* text, size_t units) {
            std::memcpy(szField, text, std::min<size_t>(units, VELK_KEY_SIZE - 1));
            return true;
        });
}

int32_t VELK_DataHandleWrapper::GetText(uint32_t uiNameID,
                                        VELK_WCHAR (&szField)[VELK_PRODUCT_NAME_SIZE]) const {
    szField[0] = 0; // what an unreadable text leaves; units past the terminator stay as they were
    return ReadText<VELK_WCHAR>(m_hData, uiNameID, VELK_Msg_GetWStringAt,
                                [&szField](const VELK_WCHAR* text, size_t units) {
                                    units = std::min<size_t>(units, VELK_PRODUCT_NAME_SIZE - 1);
                                    std::copy_n(text, units, szField);
                                    szField[units] = 0;
                                    return true;
                                });
}

int32_t VELK_DataHandleWrapper::ReadNext(uint32_t uiNameID, VELK_DataHandleWrapper& target) {
    // The first use of a name ID inserts a cursor of 0. Each ID has its own, so reads of different
    // IDs can be interleaved without disturbing each other.
    uint32_t& index = m_mapReadIndex[uiNameID];
    const int32_t result = VELK_Msg_ReadDataAt(m_hData, uiNameID, index, &target.m_hData);
    // With two records, the third call fails and the cursor stays at 2, so a further call asks for
    // index 2 again.
    if (result >= 0) {
        ++index;
    }
    return result;
}

namespace velk_client {

// Results of single reads are mostly dropped because the presets stand in for missing items:
// iResultCode then keeps its value, whereas szTrackingID is cleared by GetText in any case.
void ReadCommandResult(const VELK_DataHandleWrapper& reply, CommandResult& result) {
    reply.GetText(kItemTrackingId, result.szTrackingID);
    reply.Get(kItemResultCode, result.iResultCode);
    // A reply without a report ID has no report, whatever iReportID was preset to.
    if (reply.Get(kItemReportId, result.iReportID) < 0) {
        return;
    }
    // Only a record nested under that ID is the report: the message-buffer library reads the
    // record's own name ID as the record itself when nothing is nested under it, and the reply
    // must not come back as its own report.
    const auto reportId = static_cast<uint32_t>(result.iReportID);
    uint32_t type = 0;
    // Tests index 0 because the Get below reads that same index. An item of another type under the
    // ID counts as no report.
    if (VELK_Msg_GetTypeAt(reply.Handle(), reportId, 0, &type) < 0 || type != VELK_MSG_TYPE_DATA) {
        return;
    }
    reply.Get(reportId, result.pReport);
}

} // namespace velk_client

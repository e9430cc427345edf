// Contexts: from the master, around a key the host already has, and their end.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_ClientRecords.h"
#include "messaging/VELK_Delivery.h"

#include <VELK_Trace.h>

#include <algorithm>
#include <cstring>

namespace velk_client {
namespace {

constexpr const char* kCreateName = "velk_client::CVELK_ClientManager::CreateContext";
constexpr const char* kDestroyName = "velk_client::CVELK_ClientManager::DestroyContext";

// Copies a text up to its terminator, at most N - 1 units, and terminates it. The units
// behind the terminator keep what they held.
template <typename Unit, size_t N>
void CopyText(Unit (&target)[N], const Unit* source) {
    const size_t units = static_cast<size_t>(std::find(source, source + N - 1, Unit{0}) - source);
    std::copy_n(source, units, target);
    target[units] = 0;
}

} // namespace

uint32_t CVELK_ClientManager::CreateContext(const RegistrationInfo* registration,
                                            ClientContext* context) {
    VELK_TRACE_ENTRY(kCreateName);
    VELK_DataHandleWrapper body(kRecordRegistration);
    PutRegistrationItems(*registration, body);
    VELK_DataHandleWrapper request(kRecordRequest);
    WriteRequest(m_szRPCName, kRecordRegistration, body, request);
    VELK_DataHandleWrapper reply;
    const uint32_t result = SendRequestWithData(kReqCreateContext, request, reply, m_pPluginOrg);
    if (!VELK_FAILED(result)) {
        CommandResult answer;
        std::memset(&answer, 0, sizeof answer);
        ReadCommandResult(reply, answer);
        {
            // The report is the context record itself.
            VELK_DataHandleWrapper report(answer.pReport);
            ReadContextRecord(report, *context);
        }
        VELK_Msg_DestroyDataHandle(&answer.pReport);
    }
    VELK_TRACE_EXIT(kCreateName, result);
    return result;
}

uint32_t CVELK_ClientManager::CreateContext(const RegistrationInfo* registration,
                                            const char* contextKey, ClientContext* context) {
    VELK_TRACE_ENTRY(kCreateName, contextKey);
    // The key is taken as it is: the master alone knows whether it names a context.
    CopyText(context->contextKey, contextKey);
    RegistrationInfo& target = context->registration;
    CopyText(target.registrationKey, registration->registrationKey);
    CopyText(target.clientSessionKey, registration->clientSessionKey);
    const ProductInfo& product = registration->product;
    CopyText(target.product.productName, product.productName);
    target.product.productId = product.productId;
    std::copy_n(product.numbers, 3, target.product.numbers);
    target.product.localValue1 = product.localValue1;
    target.product.localValue2 = product.localValue2;
    CopyText(target.product.localText, product.localText);
    VELK_TRACE_EXIT(kCreateName);
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::DestroyContext(const ClientContext* context) {
    VELK_TRACE_ENTRY(kDestroyName);
    VELK_DataHandleWrapper body(kRecordContext);
    PutContextItems(*context, body);
    VELK_DataHandleWrapper request(kRecordRequest);
    WriteRequest(m_szRPCName, kRecordContext, body, request);
    const uint32_t result = SendRequest(kReqDestroyContext, request, m_pPluginOrg);
    VELK_TRACE_EXIT(kDestroyName, result);
    return result;
}

} // namespace velk_client

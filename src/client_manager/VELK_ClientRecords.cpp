/*
 * Turns host structures into nested records and back, and wraps a finished body for sending. On
 * the way out, each level fills a fresh child record completely and only then puts it into its
 * parent: context holds registration, registration holds product, product holds the number triple.
 * Reading walks the same nesting from the outside in, so the name IDs must match on both sides. No
 * state is kept between calls.
 */
#include "client_manager/VELK_ClientRecords.h"

#include "messaging/VELK_MainMsg.h"

#include <algorithm>
#include <cstring>

namespace velk_client {
namespace {

// Reads the first nested record of nameId in parent into target; false when there is none.
bool GetNested(const VELK_DataHandleWrapper& parent, uint32_t nameId,
               VELK_DataHandleWrapper& target) {
    VELK_DataHandle handle = target.Handle(); // a live handle: its record is replaced
    return parent.Get(nameId, handle) >= 0;
}

// The units of a wide text field up to its NUL, at most the field's size less its terminator.
template <size_t N>
std::basic_string_view<VELK_WCHAR> FieldText(const VELK_WCHAR (&field)[N]) {
    // The search stops one unit short of N, so a field of 4 units without a NUL gives 3, and one
    // whose third unit is NUL gives 2.
    return {field, static_cast<size_t>(std::find(field, field + N - 1, 0) - field)};
}

} // namespace

std::string_view KeyText(const char (&szField)[VELK_KEY_SIZE]) {
    // The view points into szField and copies nothing, so it must not outlive the field.
    return {szField, strnlen(szField, VELK_KEY_SIZE - 1)};
}

void PutProductItems(const ProductInfo& info, VELK_DataHandleWrapper& product) {
    product.Put(kItemProductId, info.productId);
    product.Put(kItemProductName, FieldText(info.productName));
    VELK_DataHandleWrapper numbers(kRecordNumbers);
    numbers.Put(kItemNumber0, info.numbers[0]);
    numbers.Put(kItemNumber1, info.numbers[1]);
    numbers.Put(kItemNumber2, info.numbers[2]);
    product.Put(numbers);
}

void PutRegistrationItems(const RegistrationInfo& registration, VELK_DataHandleWrapper& record) {
    record.Put(kItemRegistrationKey, KeyText(registration.registrationKey));
    record.Put(kItemClientSessionKey, KeyText(registration.clientSessionKey));
    VELK_DataHandleWrapper product(kRecordProduct);
    PutProductItems(registration.product, product);
    record.Put(product);
}

void PutContextItems(const ClientContext& context, VELK_DataHandleWrapper& record) {
    record.Put(kItemContextKey, KeyText(context.contextKey));
    VELK_DataHandleWrapper registration(kRecordRegistration);
    PutRegistrationItems(context.registration, registration);
    record.Put(registration);
}

void PutContextRecord(const ClientContext& context, VELK_DataHandleWrapper& parent) {
    VELK_DataHandleWrapper record(kRecordContext);
    PutContextItems(context, record);
    parent.Put(record);
}

void ReadRegistrationRecord(const VELK_DataHandleWrapper& parent, RegistrationInfo& out) {
    VELK_DataHandleWrapper record;
    GetNested(parent, kRecordRegistration, record); // missing: an empty record, empty keys
    record.GetText(kItemRegistrationKey, out.registrationKey);
    record.GetText(kItemClientSessionKey, out.clientSessionKey);
    VELK_DataHandleWrapper product;
    if (!GetNested(record, kRecordProduct, product)) {
        // The product members of out keep the values they had before the call.
        return;
    }
    product.Get(kItemProductId, out.product.productId);
    product.GetText(kItemProductName, out.product.productName);
    VELK_DataHandleWrapper numbers;
    if (GetNested(product, kRecordNumbers, numbers)) {
        numbers.Get(kItemNumber0, out.product.numbers[0]);
        numbers.Get(kItemNumber1, out.product.numbers[1]);
        numbers.Get(kItemNumber2, out.product.numbers[2]);
    }
}

void ReadContextRecord(const VELK_DataHandleWrapper& record, ClientContext& out) {
    // Must come first: the registration reader leaves members untouched when their items are
    // missing, so values from an earlier use of out would otherwise survive.
    std::memset(&out, 0, sizeof out);
    record.GetText(kItemContextKey, out.contextKey);
    ReadRegistrationRecord(record, out.registration);
}

void WriteRequest(const char* rpcName, uint32_t bodyId, const VELK_DataHandleWrapper& body,
                  VELK_DataHandleWrapper& request) {
    VELK_MainMsg msg;
    // Copies no NUL: a five-character name writes five bytes, and the rest of msg.rpcName stays as
    // its construction left it.
    std::memcpy(msg.rpcName, rpcName, strnlen(rpcName, VELK_KEY_SIZE - 1));
    msg.bodyId = bodyId;
    VELK_DataHandle shared = msg.body.Handle(); // a live handle: it becomes a share of body
    VELK_Msg_ShareDataHandle(body.Handle(), &shared);
    // Comes last because request is filled from msg, which needs its sender, bodyId and body by
    // then.
    WriteRequestHeader(msg, request);
}

} // namespace velk_client

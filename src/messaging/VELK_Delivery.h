// VELK_Delivery.h - delivery of one request to the master and the one table of request IDs.
//
// Each call is one synchronous RPC call to the endpoint "ID_VELK_MASTER" over a short-lived
// client; it keeps no state, takes no lock and may run on several threads at once. The result
// is one code: the master's result item, a refusal, or a delivery failure (table below).
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"

#include <cstdint>

namespace velk_client {

// What a request asks of the master, written in front of its request record.
inline constexpr int32_t kReqRegisterProduct = 0x2002;
inline constexpr int32_t kReqUnregisterProduct = 0x2003;
inline constexpr int32_t kReqProductLogOff = 0x204E;
inline constexpr int32_t kReqCreateContext = 0x200D;
inline constexpr int32_t kReqDestroyContext = 0x200E;
inline constexpr int32_t kReqGetConfig = 0x2011;
inline constexpr int32_t kReqSetConfig = 0x2012;
inline constexpr int32_t kReqResetConfig = 0x2013;
inline constexpr int32_t kReqImportConfig = 0x2014;
inline constexpr int32_t kReqExportConfig = 0x2015;
inline constexpr int32_t kReqRegisterEvent = 0x2016;
inline constexpr int32_t kReqUnregisterEvent = 0x204F;
inline constexpr int32_t kReqSendEvent = 0x2050;
// Commands and update triggers travel under their own command ID.

// The reply status by which the master refuses a request; a second int then carries its code.
inline constexpr int32_t kReplyStatusRefused = 2;
// A refusal's result: this with the low 16 bits of the master's code.
inline constexpr uint32_t kResultRefusedBase = 0xE0230000;
// The master answered but its reply holds no result item.
inline constexpr uint32_t kResultNoResultItem = 0xE0FF0001;
// No reply could be read: nothing was sent, the master was unreachable or answered malformed.
inline constexpr uint32_t kResultDeliveryFailed = 0xE0FF0009;

// Sends request (a request record with its header) under iRequestID and waits for the answer.
//   - the reply read and its result item present: that item, whatever its sign;
//   - read but no result item: kResultNoResultItem;
//   - refused with code c: kResultRefusedBase + (c & 0xFFFF);
//   - no readable reply: the status value that the master left for this process in the
//     registry, else kResultDeliveryFailed.
// On a readable reply that is not a refusal, reply holds the master's reply record; otherwise
// reply is left as it was. Callers decode the reply only for a result with the top bit clear.
// A non-null pPluginOrg sends nothing (the host has the master reached some other way) and
// counts as an unreadable reply.
uint32_t SendRequestWithData(int32_t iRequestID, const VELK_DataHandleWrapper& request,
                             VELK_DataHandleWrapper& reply, void* pPluginOrg);

// The same without handing back the reply record, and an unreadable reply is
// kResultDeliveryFailed at once: the registry is not consulted.
uint32_t SendRequest(int32_t iRequestID, const VELK_DataHandleWrapper& request, void* pPluginOrg);

} // namespace velk_client

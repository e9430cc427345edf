// RequestRecord.h - a request record as the client's senders build one: the envelope with the
// sender's name and the body shared into it, written with the common request header.
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_MainMsg.h"

#include <VELK_Msg.h>

#include <algorithm>
#include <cstring>

namespace velk_test {

// Writes the header of a request from `sender` (cut to the 36 characters the envelope holds)
// with `body`, whose own name ID is the body record ID, into request (a record of ID
// kRecordRequest).
inline void WriteRequest(const char* sender, const VELK_DataHandleWrapper& body,
                         VELK_DataHandleWrapper& request) {
    VELK_MainMsg msg;
    std::memcpy(msg.rpcName, sender, std::min(std::strlen(sender), sizeof msg.rpcName - 1));
    msg.bodyId = body.NameID();
    VELK_DataHandle target = msg.body.Handle();
    VELK_Msg_ShareDataHandle(body.Handle(), &target);
    velk_client::WriteRequestHeader(msg, request);
}

} // namespace velk_test

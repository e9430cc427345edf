// VELK_MainMsg.h - the envelope of one request to the master, and the common header that every
// request record starts with.
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"

#include <VELK_ClientLibrary.h>

#include <cstdint>

// Made on the stack by a sender for one request. The sender copies its name into rpcName (at
// most 36 characters; byte 36 stays NUL), sets bodyId and shares its body record into body;
// it keeps and later destroys its own handle of the body.
struct VELK_MainMsg {
    VELK_MainMsg() = default;
    VELK_MainMsg(const VELK_MainMsg&) = delete;
    VELK_MainMsg& operator=(const VELK_MainMsg&) = delete;
    virtual ~VELK_MainMsg() = default;

    char rpcName[VELK_KEY_SIZE] = {}; // the sender's name, NUL-terminated
    uint32_t bodyId = 0;              // the body record's name ID
    VELK_DataHandleWrapper body;      // an anonymous record until the sender shares its body
};

namespace velk_client {

// Writes the common header into request (a record of ID kRecordRequest): the sender's name as
// a narrow text, the body's name ID, then the body nested under its own name ID.
void WriteRequestHeader(const VELK_MainMsg& msg, VELK_DataHandleWrapper& request);

} // namespace velk_client

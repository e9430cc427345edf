#include "messaging/VELK_MainMsg.h"

#include <cstring>
#include <string_view>

namespace velk_client {

void WriteRequestHeader(const VELK_MainMsg& msg, VELK_DataHandleWrapper& request) {
    // Up to the first NUL, and never past the 36 characters the field can hold.
    request.Put(kItemSenderName,
                std::string_view(msg.rpcName, strnlen(msg.rpcName, VELK_KEY_SIZE - 1)));
    request.Put(kItemBodyId, msg.bodyId);
    request.Put(msg.body);
}

} // namespace velk_client

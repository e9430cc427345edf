// SimulatorControl.h - one line of script handed to the running master simulator, which
// carries it out at once: a delivery of command results or of an event to a callback endpoint.
// The request goes to ID_VELK_MASTER in the caller's runtime folder.
#pragma once

#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <cstdint>
#include <string>

namespace velk_test {

// The simulator's control request and the body item that holds the line.
inline constexpr int kSimulatorControlRequest = 0x7F01;
inline constexpr uint32_t kSimulatorControlBody = 0x10100;
inline constexpr uint32_t kSimulatorControlLine = 1;

// True when the simulator took the line (it refuses one it cannot carry out).
inline bool SimulatorControl(const std::string& line) {
    VELK_DataHandle body{}, record{};
    VELK_Msg_CreateDataHandle(kSimulatorControlBody, &body);
    VELK_Msg_CreateDataHandle(0x1000B, &record);
    VELK_Msg_PutString(body, kSimulatorControlLine, line.data(),
                       static_cast<uint32_t>(line.size()));
    VELK_Msg_PutString(record, 0x20643, "control", 7);
    VELK_Msg_PutUInt32(record, 0x20709, kSimulatorControlBody);
    VELK_Msg_PutData(record, body);
    CIPCMsgBuffer request(1024, false);
    request << kSimulatorControlRequest << record;
    VELK_Msg_DestroyDataHandle(&body);
    VELK_Msg_DestroyDataHandle(&record);
    CIPCMsgBuffer reply(1024, false);
    CRPCClientHelper(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), nullptr)
        .SendRequest(request, reply);
    int status = -1;
    try {
        reply >> status;
    } catch (const CIPCMsgBufferException&) {
    }
    return status == 0;
}

} // namespace velk_test

// demo_host - a small host product: it starts the client library, fills, copies, dumps and
// destroys data handles the way a host prepares command parameters, and stops the library.
// Trace lines of the library go to standard error (VELK_LOG_LEVEL=2 unless already set).
#include <VELK_ClientLibrary.h>
#include <VELK_Log.h>
#include <VELK_Msg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Check(const char* what, uint32_t result) {
    std::printf("%-40s 0x%08x%s\n", what, result, VELK_FAILED(result) ? "  FAILED" : "");
    return !VELK_FAILED(result);
}

std::string DumpOf(VELK_DataHandle handle) {
    uint32_t length = 0;
    VELK_Msg_Dump(handle, nullptr, 0, &length);
    std::vector<char> text(length + 1);
    VELK_Msg_Dump(handle, text.data(), static_cast<uint32_t>(text.size()), &length);
    return std::string(text.data());
}

} // namespace

int main() {
    if (std::getenv("VELK_LOG_LEVEL") == nullptr) {
        Log_Configure("2", nullptr);
    }
    bool ok = true;

    uint32_t version[3] = {};
    VELK_CLI_GetModuleVersion(version);
    std::printf("client library version %u.%u.%u\n", version[0], version[1], version[2]);

    const uint32_t pathLength = VELK_CLI_GetClientPath(nullptr, 0);
    std::basic_string<VELK_WCHAR> path(pathLength + 1, 0);
    VELK_CLI_GetClientPath(path.data(), path.size());
    std::string narrowPath(path.begin(), path.begin() + pathLength); // ASCII paths only here
    std::printf("loaded from %s\n", narrowPath.c_str());

    ok &= Check("VELK_CLI_Init", VELK_CLI_Init(nullptr, 0));

    char trackingId[VELK_KEY_SIZE] = {};
    ok &= Check("VELK_CLI_GenerateTrackingID",
                VELK_CLI_GenerateTrackingID(trackingId, sizeof trackingId));
    std::printf("tracking ID %s\n", trackingId);

    // Parameters of a command, as a host builds them: values and a nested record.
    VELK_DataHandle parameters = {};
    ok &= Check("VELK_CLI_CreateDataHandle", VELK_CLI_CreateDataHandle(0x10100, &parameters));
    VELK_Msg_PutUInt32(parameters, 0x20001, 0);
    VELK_Msg_PutString(parameters, 0x207D3, trackingId, VELK_KEY_SIZE - 1);
    VELK_Msg_PutInt32(parameters, 0x2012D, -5);
    const VELK_WCHAR product[] = VELK_WTEXT("Demo product");
    VELK_Msg_PutWString(parameters, 0x20640, product, sizeof product / sizeof product[0] - 1);
    VELK_DataHandle numbers = {};
    VELK_Msg_CreateDataHandle(0x10003, &numbers);
    VELK_Msg_PutUInt32(numbers, 0x20899, 7);
    VELK_Msg_PutUInt32(numbers, 0x2089A, 7);
    VELK_Msg_PutUInt32(numbers, 0x2089B, 1105);
    VELK_Msg_PutData(parameters, numbers);
    VELK_CLI_DestroyDataHandle(&numbers);

    VELK_DataHandle copy = {};
    ok &= Check("VELK_CLI_DuplicateDataHandle", VELK_CLI_DuplicateDataHandle(parameters, &copy));
    std::printf("%s", DumpOf(copy).c_str());

    ok &= Check("VELK_CLI_DestroyDataHandle", VELK_CLI_DestroyDataHandle(&copy));
    ok &= Check("VELK_CLI_DestroyDataHandle", VELK_CLI_DestroyDataHandle(&parameters));
    // A handle destroyed twice is refused, not a crash.
    const uint32_t again = VELK_CLI_DestroyDataHandle(&parameters);
    std::printf("%-40s 0x%08x (refused, as it must be)\n", "destroy again", again);
    ok &= VELK_FAILED(again);

    ok &= Check("VELK_CLI_UnInit", VELK_CLI_UnInit());
    std::printf("%s\n", ok ? "demo finished" : "demo FAILED");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

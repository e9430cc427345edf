/* The host's header is C: it compiles as C11 and its records keep their Windows x64 layout
 * (the header asserts sizes and offsets itself). */
#include <VELK_ClientLibrary.h>
#include <VELK_ClientResult.h>

#include <stdio.h>

int main(void) {
    uint32_t version[3] = {0, 0, 0};
    VELK_CLI_GetModuleVersion(version);
    if (version[0] != 7 || version[1] != 7 || version[2] != 1105) {
        fprintf(stderr, "unexpected version %u.%u.%u\n", version[0], version[1], version[2]);
        return 1;
    }
    CommandResult result = {{0}, 0, 0, {{0, 0}}, 0};
    if (VELK_CLI_ExecuteCommand(NULL, NULL, &result) != VELK_RESULT_INVALID_ARGUMENT) {
        return 1;
    }
    if (VELK_ResultName(VELK_RESULT_INVALID_ARGUMENT) == NULL ||
        VELK_ResultName(0) != NULL || VELK_ResultMeaning(0) == NULL) {
        return 1;
    }
    puts("1 passed, 0 failed");
    return 0;
}

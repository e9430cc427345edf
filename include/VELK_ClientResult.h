/*
 * VELK_ClientResult.h - the result codes of outer_VELK_ClientLibrary, with
 * their names and one-line meanings. Included by VELK_ClientLibrary.h; usable
 * on its own, from C and C++.
 *
 * A result code is an unsigned 32-bit value: bits 31-30 the severity (0
 * success, 1 information, 3 error), bit 29 always set, bits 28-16 the
 * facility, bits 15-0 the number. It is a failure exactly when bit 31 is set:
 * test VELK_FAILED(code) unless a function names an exact code to compare
 * with. Codes of the facility 0x023 carry the master's own 16-bit failure
 * code in their low half: VELK_RESULT_MASTER_FACILITY | code.
 *
 * VELK_ResultName and VELK_ResultMeaning are inline: they cost no export and
 * work without the library loaded. Both take any value, from any thread, and
 * return a static text that the caller must not free.
 */
#ifndef VELK_CLIENTRESULT_H
#define VELK_CLIENTRESULT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_FAILED(code) (((uint32_t)(code)&0x80000000u) != 0)

#define VELK_RESULT_OK 0x20FF0000u                  /* success; "yes" of IsUpdating/IsCancel */
#define VELK_RESULT_ALREADY_INITIALIZED 0x20110001u /* count raised, manager exists */
#define VELK_RESULT_STILL_REFERENCED 0x20110002u    /* UnInit left the count above zero */
#define VELK_RESULT_ALREADY_REGISTERED 0x20FF000Eu  /* event interest exists; nothing sent */
#define VELK_RESULT_UPDATE_ENDED 0x60220001u        /* reply code: update event 12 */
#define VELK_RESULT_UPDATE_CANCELLED 0x60220002u    /* reply code: cancellation requested */
#define VELK_RESULT_NOT_INITIALIZED 0xE0110001u     /* no client manager */
#define VELK_RESULT_TRACKING_UNKNOWN 0xE0180002u    /* reply code: tracking ID not tracked */
#define VELK_RESULT_UPDATE_NO_RESULT 0xE0180007u    /* reply code: update callback got nothing */
#define VELK_RESULT_TRACKING_IN_USE 0xE018001Eu     /* tracking ID already tracked */
#define VELK_RESULT_TEXT_NO_MEMORY 0xE0190016u      /* no memory to read a long text */
#define VELK_RESULT_UPDATE_RUNNING 0xE0220004u      /* an update is already running */
#define VELK_RESULT_MASTER_FACILITY 0xE0230000u     /* | the master's 16-bit failure code */
#define VELK_RESULT_GENERAL_FAILURE 0xE0FF0001u     /* no result was obtained */
#define VELK_RESULT_SERVER_FAILED 0xE0FF0003u       /* callback server not created/registered */
#define VELK_RESULT_UUID_FAILED 0xE0FF0004u         /* no UUID could be created */
#define VELK_RESULT_EVENT_FAILED 0xE0FF0005u        /* wait event not created */
#define VELK_RESULT_INVALID_ARGUMENT 0xE0FF0007u    /* required pointer null, or text empty */
#define VELK_RESULT_MASTER_UNREACHABLE 0xE0FF0009u  /* no readable reply, no master status */
#define VELK_RESULT_FUNCTION_MISSING 0xE0FF000Du    /* a required host function is missing */
#define VELK_RESULT_NOT_FOUND 0xE0FF000Fu           /* not found; "no" of IsUpdating/IsCancel */
#define VELK_RESULT_CLIENT_ENDING 0xE0FF0017u       /* client ending, or entry marked deleted */
#define VELK_RESULT_TRACKING_BUSY 0xE0FF0023u       /* tracking ID still in use */

/* One code: its constant's name and what it means to a host. */
typedef struct VELK_ResultInfo {
    uint32_t code;
    const char* name;
    const char* meaning;
} VELK_ResultInfo;

/* The entry of `code`: the codes defined above, and the message-buffer
 * library's VELK_MSG_E_... that the data-handle functions, a command's
 * parameters and the configuration calls pass on. NULL for any other code,
 * such as the master's own success and status codes. Every code 0xE023nnnn
 * gives the entry of VELK_RESULT_MASTER_FACILITY. */
static inline const VELK_ResultInfo* VELK_ResultInfoOf(uint32_t code) {
    static const VELK_ResultInfo kTable[] = {
        {VELK_RESULT_OK, "VELK_RESULT_OK",
         "success (also the \"yes\" of VELK_CLI_IsUpdating and VELK_CLI_IsCancel)"},
        {VELK_RESULT_ALREADY_INITIALIZED, "VELK_RESULT_ALREADY_INITIALIZED",
         "the library was initialised already; its count was raised, the first settings stay"},
        {VELK_RESULT_STILL_REFERENCED, "VELK_RESULT_STILL_REFERENCED",
         "VELK_CLI_UnInit lowered the count; other initialisations keep the library alive"},
        {VELK_RESULT_ALREADY_REGISTERED, "VELK_RESULT_ALREADY_REGISTERED",
         "this event interest is registered already for that context and callback; nothing sent"},
        {VELK_RESULT_UPDATE_ENDED, "VELK_RESULT_UPDATE_ENDED", "the update has ended"},
        {VELK_RESULT_UPDATE_CANCELLED, "VELK_RESULT_UPDATE_CANCELLED",
         "cancellation was requested; the update callback was not called"},
        {VELK_RESULT_NOT_INITIALIZED, "VELK_RESULT_NOT_INITIALIZED",
         "the library is not initialised (or its manager could not be made): call VELK_CLI_Init"},
        {VELK_RESULT_TRACKING_UNKNOWN, "VELK_RESULT_TRACKING_UNKNOWN",
         "a command result named a tracking ID that is not tracked here"},
        {VELK_RESULT_UPDATE_NO_RESULT, "VELK_RESULT_UPDATE_NO_RESULT",
         "the update command callback got no tracking ID or no result"},
        {VELK_RESULT_TRACKING_IN_USE, "VELK_RESULT_TRACKING_IN_USE",
         "the tracking ID is already in use by another command"},
        {VELK_RESULT_TEXT_NO_MEMORY, "VELK_RESULT_TEXT_NO_MEMORY",
         "not enough memory to read a long text out of a data handle"},
        {VELK_RESULT_UPDATE_RUNNING, "VELK_RESULT_UPDATE_RUNNING",
         "an update is already running; nothing was sent"},
        {VELK_RESULT_MASTER_FACILITY, "VELK_RESULT_MASTER_FACILITY",
         "the master refused the request; the low 16 bits are the master's own failure code"},
        {VELK_RESULT_GENERAL_FAILURE, "VELK_RESULT_GENERAL_FAILURE",
         "no result was obtained (a reply without result code, or an empty value to store)"},
        {VELK_RESULT_SERVER_FAILED, "VELK_RESULT_SERVER_FAILED",
         "the callback server could not be created or registered"},
        {VELK_RESULT_UUID_FAILED, "VELK_RESULT_UUID_FAILED", "no UUID could be created"},
        {VELK_RESULT_EVENT_FAILED, "VELK_RESULT_EVENT_FAILED",
         "the wait event of VELK_CLI_ClientWaitEnding could not be created"},
        {VELK_RESULT_INVALID_ARGUMENT, "VELK_RESULT_INVALID_ARGUMENT",
         "a required pointer is null, or a required text is empty"},
        {VELK_RESULT_MASTER_UNREACHABLE, "VELK_RESULT_MASTER_UNREACHABLE",
         "no readable reply from the master and no status of it found; the log line of module "
         "VELK_IPC (level 3) says why"},
        {VELK_RESULT_FUNCTION_MISSING, "VELK_RESULT_FUNCTION_MISSING",
         "a required host function is missing (session functions, update callback)"},
        {VELK_RESULT_NOT_FOUND, "VELK_RESULT_NOT_FOUND",
         "not found (tracking ID, event registration; also the \"no\" of VELK_CLI_IsUpdating "
         "and VELK_CLI_IsCancel)"},
        {VELK_RESULT_CLIENT_ENDING, "VELK_RESULT_CLIENT_ENDING",
         "the client is ending, or the tracking entry is marked for deletion"},
        {VELK_RESULT_TRACKING_BUSY, "VELK_RESULT_TRACKING_BUSY",
         "the tracking ID is still in use; it is released when its last user finishes"},
        /* The message-buffer library's codes (VELK_Msg.h), which the data-handle functions,
         * a command's parameters and the configuration calls pass on as they are. Its
         * 0xE0190016 and 0xE0FF0007 are the two rows above of the same value. */
        {0xE0190001u, "VELK_MSG_E_HANDLE",
         "not a live data handle of this process (zero-filled, destroyed or made up); nothing "
         "was sent"},
        {0xE0190002u, "VELK_MSG_E_NOT_FOUND", "no value at that name ID and index"},
        {0xE0190003u, "VELK_MSG_E_TYPE", "the value there has another type"},
        {0xE0190004u, "VELK_MSG_E_MALFORMED", "the wire bytes do not form a record"},
        {0xE0190005u, "VELK_MSG_E_LIMIT", "a size, depth or count limit of a record was hit"},
        {0xE0190006u, "VELK_MSG_E_BUFFER", "the output buffer is too small"},
    };
    size_t i;
    if ((code & 0xFFFF0000u) == VELK_RESULT_MASTER_FACILITY) {
        code = VELK_RESULT_MASTER_FACILITY;
    }
    for (i = 0; i < sizeof kTable / sizeof kTable[0]; ++i) {
        if (kTable[i].code == code) {
            return &kTable[i];
        }
    }
    return NULL;
}

/* The name of the constant of `code` ("VELK_RESULT_NOT_FOUND"), or NULL for a
 * code without an entry (see VELK_ResultInfoOf): check before printing it. */
static inline const char* VELK_ResultName(uint32_t code) {
    const VELK_ResultInfo* info = VELK_ResultInfoOf(code);
    return info != NULL ? info->name : NULL;
}

/* One line on what `code` means; "not a result code of this library" for a
 * code without an entry. Never NULL. */
static inline const char* VELK_ResultMeaning(uint32_t code) {
    const VELK_ResultInfo* info = VELK_ResultInfoOf(code);
    return info != NULL ? info->meaning : "not a result code of this library";
}

#ifdef __cplusplus
}
#endif

#endif /* VELK_CLIENTRESULT_H */

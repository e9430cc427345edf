/*
 * c_host - a host product in plain C: it starts the client library, registers its product,
 * opens a context, executes a tracked command and receives its results, sends an event to
 * itself, ends its client and logs off. It expects a master (or the master simulator, see
 * run_with_simulator.sh) that answers command 0x3001 with a report 0x10100 and three later
 * results. Exit status 0 when everything arrived.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif

#include <VELK_ClientLibrary.h>
#include <VELK_Msg.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#define COMMAND_ID 0x3001u
#define PARAMETERS_ID 0x10200u /* the record of the command's parameters */
#define REPORT_ID 0x10100u     /* the record of the immediate reply's report */
#define RESULT_INDEX_ID 0x20001u
#define RESULTS_EXPECTED 3u
#define EVENT_ID 0x100u
/* Far more than a master on the same machine takes to deliver. */
#define WAIT_MS 10000

/* Counted on the library's server threads, read on the main thread. */
static atomic_uint g_results;
static atomic_uint g_events;

static int Check(const char* what, uint32_t result) {
    printf("%-34s 0x%08x%s\n", what, (unsigned)result, VELK_FAILED(result) ? "  FAILED" : "");
    return !VELK_FAILED(result);
}

static void SleepMs(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    struct timespec pause = {0, (long)ms * 1000000L};
    nanosleep(&pause, NULL);
#endif
}

/* Waits until *counter reaches wanted, at most WAIT_MS; nonzero when it did. */
static int WaitFor(atomic_uint* counter, unsigned wanted) {
    for (int waited = 0; waited < WAIT_MS; waited += 10) {
        if (atomic_load(counter) >= wanted) {
            return 1;
        }
        SleepMs(10);
    }
    return atomic_load(counter) >= wanted;
}

/* One result of the tracked command, on a server thread. It may arrive before
 * VELK_CLI_ExecuteCommand has returned. The result and its report belong to the library;
 * the reply (zero-filled) answers the master. */
static uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    uint32_t index = 0;
    VELK_Msg_GetUInt32At(result->pReport, RESULT_INDEX_ID, 0, &index);
    printf("result %u of %s: code 0x%08x\n", (unsigned)index, trackingId,
           (unsigned)result->iResultCode);
    reply->iResultCode = result->iResultCode;
    atomic_fetch_add(&g_results, 1);
    return VELK_RESULT_OK;
}

/* An event registered with VELK_CLI_RegisterInterestedEvent, on a server thread. */
static void OnEvent(const ClientContext* context, const EventRecord* event, uint64_t userData,
                    uint32_t userParam, const EventEndpoint* endpoint) {
    (void)userParam;
    (void)endpoint;
    printf("event 0x%x for context %s: value %d, text \"%s\", user data 0x%llx\n",
           (unsigned)event->uiEventID, context->contextKey, (int)event->iEventValue,
           event->szEventText, (unsigned long long)userData);
    atomic_fetch_add(&g_events, 1);
}

int main(void) {
    static const VELK_WCHAR kProductName[] = VELK_WTEXT("C example host");
    int ok = 1;
    setvbuf(stdout, NULL, _IONBF, 0); /* lines of the callbacks' threads stay whole */

    /* Every initialisation call, also a failed one, is undone by one VELK_CLI_UnInit. */
    if (!Check("VELK_CLI_Init", VELK_CLI_Init(NULL, 0))) {
        VELK_CLI_UnInit();
        return EXIT_FAILURE;
    }

    ProductInfo product;
    memset(&product, 0, sizeof product);
    memcpy(product.productName, kProductName, sizeof kProductName);
    product.productId = 42;
    product.numbers[0] = 1;
    RegistrationInfo registration;
    memset(&registration, 0, sizeof registration);
    CommandRecord command;
    memset(&command, 0, sizeof command);
    /* Without a registration or a context nothing else can work: undo what was done. */
    if (!Check("VELK_CLI_RegisterProductInfo",
               VELK_CLI_RegisterProductInfo(&product, &registration))) {
        ok = 0;
        goto uninit;
    }
    if (!Check("VELK_CLI_CreateContext", VELK_CLI_CreateContext(&registration, &command.context))) {
        ok = 0;
        goto log_off;
    }

    /* The parameters stay the host's: destroy them after the call. */
    ok &= Check("VELK_CLI_CreateDataHandle",
                VELK_CLI_CreateDataHandle(PARAMETERS_ID, &command.pParameters));
    VELK_Msg_PutInt32(command.pParameters, 0x2012D, -5);
    command.uiCommandID = COMMAND_ID;
    command.pUserData = 0x1234;
    ok &= Check("VELK_CLI_GenerateTrackingID",
                VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID));

    /* A callback makes the command tracked: its later results reach OnResult. */
    CommandResult reply;
    memset(&reply, 0, sizeof reply);
    ok &= Check("VELK_CLI_ExecuteCommand", VELK_CLI_ExecuteCommand(&command, OnResult, &reply));
    printf("immediate reply: result 0x%08x, report ID 0x%x\n", (unsigned)reply.iResultCode,
           (unsigned)reply.iReportID);
    ok &= reply.iReportID == (int32_t)REPORT_ID;
    VELK_CLI_DestroyDataHandle(&reply.pReport); /* the immediate reply's report is the host's */
    VELK_CLI_DestroyDataHandle(&command.pParameters);
    ok &= WaitFor(&g_results, RESULTS_EXPECTED);
    printf("%u of %u results arrived\n", atomic_load(&g_results), RESULTS_EXPECTED);

    /* An event from this host to itself, through the master. */
    ok &= Check("VELK_CLI_RegisterInterestedEvent",
                VELK_CLI_RegisterInterestedEvent(&command.context, EVENT_ID, 0xE7, 3, OnEvent));
    EventRecord event;
    memset(&event, 0, sizeof event);
    event.uiEventID = EVENT_ID;
    event.iEventValue = 17;
    snprintf(event.szEventText, sizeof event.szEventText, "hello from C");
    ok &= Check("VELK_CLI_SendEvent", VELK_CLI_SendEvent(&command.context, NULL, &event));
    ok &= WaitFor(&g_events, 1);
    printf("the event %s\n", atomic_load(&g_events) >= 1 ? "arrived" : "did NOT arrive");
    ok &= Check("VELK_CLI_UnregisterInterestedEvent",
                VELK_CLI_UnregisterInterestedEvent(&command.context, EVENT_ID, OnEvent));

    /* The client's end: its tracking IDs go once no delivery runs for them. Never call this
     * from one of the client's own callbacks: it would wait for itself. */
    ok &= Check("VELK_CLI_ClientWaitEnding",
                VELK_CLI_ClientWaitEnding(registration.clientSessionKey));
    ok &= Check("VELK_CLI_DestroyContext", VELK_CLI_DestroyContext(&command.context));
log_off:
    ok &= Check("VELK_CLI_ProductLogOff", VELK_CLI_ProductLogOff(&registration));
uninit:
    ok &= Check("VELK_CLI_UnInit", VELK_CLI_UnInit());

    printf("%s\n", ok ? "host finished" : "host FAILED");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

/*
 * VELK_Log.h - the platform's logging library.
 *
 * Quiet by default: a library loaded into someone else's process writes
 * nothing until asked. What is written, and where, comes from two settings in
 * the environment, read once at the first call:
 *
 *   VELK_LOG_LEVEL  "N" sets the level of every module; "N,Module A=M,..."
 *                   adds levels per module (a module name runs to its '=').
 *                   Levels are decimal; blanks around the parts are ignored,
 *                   blanks inside a module name are kept; names are compared
 *                   exactly; a module named twice takes its last level.
 *                   Unset or empty: level 0 everywhere (nothing written).
 *                   Unparsable as a whole (one bad part spoils it): level 0
 *                   everywhere, and one warning line (level 3, module
 *                   "VELK_Log") with the value, written at the first call
 *                   whatever the level, to the target of VELK_LOG_FILE.
 *   VELK_LOG_FILE   path of a regular file the lines are appended to, created
 *                   for its owner only (on Windows: a DACL for the current
 *                   user alone); standard error when unset. A path that is
 *                   refused also means standard error: a symbolic link as its
 *                   last part (not followed; on Windows any reparse point), a
 *                   FIFO or named pipe, a device, a socket, a directory, or a
 *                   file that cannot be opened. The first line then written
 *                   to standard error is preceded by one warning line (level
 *                   3, module "VELK_Log") saying why.
 *
 * A level is a threshold that the writer of a line applies: a line of level L
 * is wanted when the module's level is at least 1 and at most L.
 *
 * One line: "2026-12-22T14:55:49.123456Z pid 1234 tid 5678 L2 [Module]
 * file.cpp:42 text", UTF-8: the time is UTC with microseconds, the level is
 * the line's, and control characters are escaped so that one call is one line
 * ("\n", "\r", "\t"; other C0 controls and DEL as "\xHH"; C1 controls and
 * U+2028/U+2029 as "\uHHHH"). A backslash itself is written as "\\", so
 * that every escape reads back one way.
 *
 * Writing never raises a signal in the host: a line that standard error does
 * not take (a pipe or socket whose reader has gone) is dropped, and a SIGPIPE
 * that the host has pending is left to it. Writing leaves the thread's errno,
 * and on Windows its last-error value, as they were.
 *
 * Every function may be called from any number of threads at once.
 */
#ifndef VELK_LOG_H
#define VELK_LOG_H

#include <VELK_Msg.h> /* VELK_WCHAR */

#include <stdint.h>

#if defined(_WIN32)
#if defined(VELK_LOG_BUILD)
#define VELK_LOG_API __declspec(dllexport)
#else
#define VELK_LOG_API __declspec(dllimport)
#endif
#else
#define VELK_LOG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The process's default log; never null in this implementation (a null
 * handle would mean "no log" to callers). */
VELK_LOG_API void* Log_GetDefaultHandle(void);

/* Configured level of a module (NUL-terminated UTF-16 name); 0 for a null
 * handle or module, or a handle not from Log_GetDefaultHandle. Cheap: it does
 * not allocate, and without per-module levels it takes no lock. */
VELK_LOG_API uint32_t Log_GetLogLevel(void* handle, const VELK_WCHAR* module);

/* Writes one line. text is UTF-16 without terminator, textBytes its length in
 * bytes (an odd trailing byte and unpaired surrogates are shown as U+FFFD);
 * text may be null when textBytes is 0, and need not be aligned. Only the base
 * name of sourceFile is shown; a null module or sourceFile shows as empty.
 * Everything is copied before return. The level is not checked here: the
 * caller asked Log_GetLogLevel first. */
VELK_LOG_API void Log_Flush(void* handle, const VELK_WCHAR* module, uint32_t level,
                            const VELK_WCHAR* sourceFile, uint32_t sourceLine, const void* text,
                            uint32_t textBytes);

/* ---- For tools and tests ------------------------------------------------ */

/* Replaces the settings read from the environment: levels in the form of
 * VELK_LOG_LEVEL (null keeps the current levels), filePath as VELK_LOG_FILE
 * (null keeps the current target, "" means standard error; a path that is
 * refused also means standard error, with the warning line). Returns 0, or -1 when levels
 * cannot be parsed (nothing is changed then). The environment is read before
 * the first change and never again. */
VELK_LOG_API int Log_Configure(const char* levels, const char* filePath);

/* One written line, handed to a sink. All texts are UTF-8, NUL-terminated and
 * valid only during the sink call, with control characters escaped as in the
 * written line (so text never holds a newline or an inner NUL). */
typedef struct Log_Line {
    uint64_t time; /* 100-nanosecond units since 1601-01-01 UTC */
    uint32_t processId;
    uint32_t threadId;
    uint32_t level;
    uint32_t sourceLine;
    const char* module;
    const char* sourceFile; /* base name */
    const char* text;
    const char* formatted; /* the whole line as it is written, without newline */
} Log_Line;

typedef void (*Log_SinkFn)(void* context, const Log_Line* line);

/* Installs a sink that receives every line instead of the file or standard
 * error; null restores the normal target. The sink is called under the
 * library's output lock, one line at a time, and must not call back into the
 * logging library. Returns when no call of the previous sink runs. */
VELK_LOG_API void Log_SetSink(Log_SinkFn sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* VELK_LOG_H */

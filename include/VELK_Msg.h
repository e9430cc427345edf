/*
 * VELK_Msg.h - the platform's message-buffer library.
 *
 * A data handle names one record: typed values under 32-bit name IDs, kept in
 * the order they were put, and other records nested in it. Every request,
 * reply and incoming message of the VELK platform is a tree of such records.
 *
 * Contract, for every function:
 *   - Results are 32-bit codes; a code is a failure exactly when it is
 *     negative. VELK_MSG_OK is success; VELK_MSG_S_TRUNCATED is a success that
 *     says the output was cut to the caller's buffer.
 *   - A handle argument is checked before anything else. A zero-filled,
 *     destroyed, made-up or foreign handle (one from another process) gives
 *     VELK_MSG_E_HANDLE and is never dereferenced.
 *   - A failing call writes nothing to its outputs: callers preset them.
 *   - Threads: different handles may be used from different threads at once.
 *     Reads (Get..., GetSizeOf, GetNameID, Duplicate, Serialize, Dump, PutData
 *     with the record as child) of one record may run concurrently, also
 *     through handles shared with VELK_Msg_ShareDataHandle. A write (Put...,
 *     or a Get/Read/Parse/Share that replaces a target's record) must not run
 *     concurrently with any other use of the same record.
 *   - Handle ownership: whoever fills a handle (Create, Share, Duplicate,
 *     Get/ReadDataAt, Parse) owns it and destroys it exactly once. A target
 *     handle that already holds a record releases that record when it is
 *     filled again, so nothing leaks; callers never destroy it separately.
 */
#ifndef VELK_MSG_H
#define VELK_MSG_H

#include <stddef.h>
#include <stdint.h>

/* One UTF-16 code unit: the platform's wide character. */
#if defined(_WIN32)
typedef wchar_t VELK_WCHAR;
#elif defined(__cplusplus)
typedef char16_t VELK_WCHAR;
#else
#include <uchar.h>
typedef char16_t VELK_WCHAR;
#endif

/* A wide text literal of VELK_WCHAR units: VELK_WTEXT("ncalrpc"). */
#if defined(_WIN32)
#define VELK_WTEXT_(s) L##s
#else
#define VELK_WTEXT_(s) u##s
#endif
#define VELK_WTEXT(s) VELK_WTEXT_(s)

#if defined(_WIN32)
#if defined(VELK_MSG_BUILD)
#define VELK_MSG_API __declspec(dllexport)
#else
#define VELK_MSG_API __declspec(dllimport)
#endif
#else
#define VELK_MSG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque 16-byte handle of one record, passed by value. Zero-filled means
 * "no record". */
typedef struct VELK_DataHandle {
    uint64_t opaque[2];
} VELK_DataHandle;

/* Result codes (negative on failure). */
#define VELK_MSG_OK ((int32_t)0x20FF0000)
#define VELK_MSG_S_TRUNCATED ((int32_t)0x60190001) /* output cut to the buffer; *length full */
#define VELK_MSG_E_HANDLE ((int32_t)0xE0190001)    /* not a live handle of this process */
#define VELK_MSG_E_NOT_FOUND ((int32_t)0xE0190002) /* no value at (name ID, index) */
#define VELK_MSG_E_TYPE ((int32_t)0xE0190003)      /* the value there has another type */
#define VELK_MSG_E_MALFORMED ((int32_t)0xE0190004) /* wire bytes do not form a record */
#define VELK_MSG_E_LIMIT ((int32_t)0xE0190005)     /* a size, depth or count limit was hit */
#define VELK_MSG_E_BUFFER ((int32_t)0xE0190006)    /* output buffer too small (Serialize) */
#define VELK_MSG_E_NOMEM ((int32_t)0xE0190016)     /* out of memory */
#define VELK_MSG_E_ARG ((int32_t)0xE0FF0007)       /* null pointer or bad argument */

/* Value types, as VELK_Msg_GetTypeAt reports them. */
#define VELK_MSG_TYPE_UINT32 1
#define VELK_MSG_TYPE_INT32 2
#define VELK_MSG_TYPE_STRING 3  /* narrow bytes */
#define VELK_MSG_TYPE_WSTRING 4 /* UTF-16 units */
#define VELK_MSG_TYPE_BINARY 5
#define VELK_MSG_TYPE_DATA 6 /* a nested record */

/* Limits of the wire form. They bound what a hostile peer can make a parser
 * allocate or recurse into; no record the platform builds comes near them. */
#define VELK_MSG_MAX_WIRE_BYTES (64u * 1024u * 1024u) /* one serialised record tree */
#define VELK_MSG_MAX_DEPTH 32u                        /* nesting levels below the top */
#define VELK_MSG_MAX_ITEMS (1u << 20)                 /* values in one tree, all levels */

/* Creates an empty record with the given own name ID (0: anonymous). If *out
 * is a live handle its record is released first. */
VELK_MSG_API int32_t VELK_Msg_CreateDataHandle(uint32_t nameId, VELK_DataHandle* out);

/* Releases the handle and zero-fills *handle. The record goes when its last
 * handle goes. Destroying a dead handle gives VELK_MSG_E_HANDLE. */
VELK_MSG_API int32_t VELK_Msg_DestroyDataHandle(VELK_DataHandle* handle);

/* *target becomes a second handle of the same record: no copy; writes through
 * either are seen by both. Each handle is destroyed once; the record goes
 * with the last. */
VELK_MSG_API int32_t VELK_Msg_ShareDataHandle(VELK_DataHandle source, VELK_DataHandle* target);

/* *target becomes a handle of an independent deep copy. */
VELK_MSG_API int32_t VELK_Msg_DuplicateDataHandle(VELK_DataHandle source, VELK_DataHandle* target);

/* Appending values. Strings carry no terminator; lengths are in bytes
 * (PutString, PutBinary) or UTF-16 units (PutWString). A null pointer is
 * accepted only with length 0. */
VELK_MSG_API int32_t VELK_Msg_PutUInt32(VELK_DataHandle handle, uint32_t nameId, uint32_t value);
VELK_MSG_API int32_t VELK_Msg_PutInt32(VELK_DataHandle handle, uint32_t nameId, int32_t value);
VELK_MSG_API int32_t VELK_Msg_PutString(VELK_DataHandle handle, uint32_t nameId, const char* text,
                                        uint32_t length);
VELK_MSG_API int32_t VELK_Msg_PutWString(VELK_DataHandle handle, uint32_t nameId,
                                         const VELK_WCHAR* text, uint32_t length);
VELK_MSG_API int32_t VELK_Msg_PutBinary(VELK_DataHandle handle, uint32_t nameId, const void* data,
                                        uint32_t size);
/* Nests a deep copy of child under child's own name ID; child stays the
 * caller's. parent and child may be the same record (a snapshot is nested).
 * VELK_MSG_E_LIMIT when the tree would nest deeper than VELK_MSG_MAX_DEPTH. */
VELK_MSG_API int32_t VELK_Msg_PutData(VELK_DataHandle parent, VELK_DataHandle child);

/* Reading. (nameId, index) addresses the index-th value put under nameId,
 * whatever its type, counting from 0. Reading the values of a name ID, or of
 * up to eight name IDs in turn, one index after the other costs about the
 * same for every index, however many values the record holds. */
VELK_MSG_API int32_t VELK_Msg_GetUInt32At(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                          uint32_t* value);
VELK_MSG_API int32_t VELK_Msg_GetInt32At(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                         int32_t* value);
/* Text getters. length is required. With a null buffer or size 0 nothing is
 * written but *length: the text's length without terminator. Otherwise the
 * text is copied with a terminating NUL; when it does not fit (size <=
 * length) the first size - 1 units and a NUL are written, *length still gets
 * the full length and the result is VELK_MSG_S_TRUNCATED. A buffer is never
 * written beyond size units. */
VELK_MSG_API int32_t VELK_Msg_GetStringAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                          char* buffer, uint32_t size, uint32_t* length);
VELK_MSG_API int32_t VELK_Msg_GetWStringAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                           VELK_WCHAR* buffer, uint32_t size, uint32_t* length);
/* Copies at most size bytes; *length gets the value's full size. A value
 * larger than size is cut and the result is VELK_MSG_S_TRUNCATED. A null
 * buffer or size 0 asks for the size only. */
VELK_MSG_API int32_t VELK_Msg_GetBinaryAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                          void* buffer, uint32_t size, uint32_t* length);
/* *target becomes the caller's own handle of a copy of the nested record.
 * A record whose own name ID is nameId and that holds no nested record of that
 * ID yields itself at index 0, so that a message whose body is the record
 * reads the same as one that nests it. VELK_MSG_E_NOT_FOUND, and *target
 * untouched, when there is no such record. */
VELK_MSG_API int32_t VELK_Msg_GetDataAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                        VELK_DataHandle* target);
/* The same as VELK_Msg_GetDataAt; the name used by sequential readers, for
 * which VELK_MSG_E_NOT_FOUND ends the sequence. */
VELK_MSG_API int32_t VELK_Msg_ReadDataAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                         VELK_DataHandle* target);

VELK_MSG_API int32_t VELK_Msg_GetNameID(VELK_DataHandle handle, uint32_t* nameId);
/* Number of values under nameId; 0 (and VELK_MSG_OK) when there are none. */
VELK_MSG_API int32_t VELK_Msg_GetSizeOf(VELK_DataHandle handle, uint32_t nameId, uint32_t* count);
/* Type (VELK_MSG_TYPE_...) of the value at (nameId, index). */
VELK_MSG_API int32_t VELK_Msg_GetTypeAt(VELK_DataHandle handle, uint32_t nameId, uint32_t index,
                                        uint32_t* type);

/* Wire form: the record tree as bytes, for carrying it between processes.
 * Serialize writes the bytes into buffer when size is enough and stores the
 * byte count in *length; when size is too small (a null buffer included) it
 * writes nothing but *length and returns VELK_MSG_E_BUFFER. A tree that the
 * wire limits below would refuse gives VELK_MSG_E_LIMIT and writes nothing. */
VELK_MSG_API int32_t VELK_Msg_Serialize(VELK_DataHandle handle, void* buffer, uint32_t size,
                                        uint32_t* length);
/* Parses exactly size bytes into *target. Hostile input is expected: every
 * length, count and nesting level is checked against the bytes and the limits
 * above, and malformed input gives VELK_MSG_E_MALFORMED or VELK_MSG_E_LIMIT
 * with *target untouched. */
VELK_MSG_API int32_t VELK_Msg_Parse(const void* bytes, uint32_t size, VELK_DataHandle* target);

/* A readable dump of the record tree as UTF-8 text, one value a line: name
 * IDs in hex, typed values, nesting indented. Same buffer rule as the text
 * getters. */
VELK_MSG_API int32_t VELK_Msg_Dump(VELK_DataHandle handle, char* buffer, uint32_t size,
                                   uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* VELK_MSG_H */

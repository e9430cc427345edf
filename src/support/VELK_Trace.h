// VELK_Trace.h - the client library's diagnostic trace.
//
// Every operation writes an entry line and an exit line at level 2, warnings at level 3 and
// errors at level 5, under the module "VELK_Client Library". One statement per line:
//
//     VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::StartRPCServer");
//     VELK_TRACE_ENTRY("VELK_CLI_Init", "reference count ", g_nRefCount);
//     VELK_TRACE_EXIT("SendRequest", result);
//     VELK_TRACE(5, "Create UUID Fail!");
//
// Arguments are appended in order: narrow texts (C strings, std::string; a null pointer gives
// "(NULL)") converted to UTF-16, wide texts the same, 32-bit numbers as "0" or "0x" and
// lowercase hex, booleans as "1" or "0", and TraceBytes as they are. When the gate is closed
// (no log, level 0, or a configured level above the line's) the arguments are not formatted.
// Tracing never throws and never changes an outcome.
#pragma once

#include <VELK_Msg.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk_client {

using WString = std::basic_string<VELK_WCHAR>;

inline constexpr uint32_t kTraceLevelInfo = 2;
inline constexpr uint32_t kTraceLevelWarning = 3;
inline constexpr uint32_t kTraceLevelError = 5;

// Raw bytes appended unchanged.
struct TraceBytes {
    const void* data;
    uint32_t size;
};

// The text of one line: UTF-16 without terminator in a growing byte buffer.
class CTraceText {
public:
    CTraceText() = default;
    CTraceText(const CTraceText&) = delete;
    CTraceText& operator=(const CTraceText&) = delete;
    ~CTraceText();

    CTraceText& Append(const VELK_WCHAR* text);
    CTraceText& Append(const WString& text);
    CTraceText& Append(const char* text);
    CTraceText& Append(const std::string& text);
    CTraceText& Append(int32_t value);
    CTraceText& Append(uint32_t value);
    // Only a real bool: a pointer (a text of another character type included) that would
    // convert to bool matches no overload and does not compile.
    template <std::same_as<bool> Flag>
    CTraceText& Append(Flag value) {
        return AppendFlag(value);
    }
    CTraceText& Append(TraceBytes bytes);

    const uint8_t* Data() const noexcept { return m_data; }
    uint32_t Size() const noexcept { return m_used; }
    // Bytes allocated: an append that does not fit grows the buffer to twice what is then used.
    size_t Capacity() const noexcept { return m_capacity; }

private:
    // Drops the append when memory runs out or the line would pass 4 GiB.
    void AppendRaw(const void* bytes, size_t count) noexcept;
    void AppendUnits(const VELK_WCHAR* units, size_t count) noexcept;
    void AppendNarrow(const char* text, size_t length) noexcept;
    CTraceText& AppendFlag(bool value);

    uint8_t* m_data = nullptr; // owned (malloc); m_capacity bytes
    size_t m_capacity = 0;     // twice a 32-bit count can pass 32 bits
    uint32_t m_used = 0;
};

// One line ready to be handed to the logging library.
class CTraceRecord {
public:
    CTraceRecord(void* logHandle, uint32_t level, const char* sourceFile, uint32_t sourceLine);
    // Hands the line to Log_Flush when the handle is not null.
    void Flush(const CTraceText& text) const;

private:
    void* m_hLog;
    WString m_strModule;
    uint32_t m_uiLevel;
    WString m_strSourceFile;
    uint32_t m_uiSourceLine;
};

// True when a line of `level` would be written now.
bool TraceGateOpen(uint32_t level) noexcept;

namespace trace_detail {
enum class LineForm { kEntry, kExit, kPlain };

void Emit(uint32_t level, const char* file, int line, const CTraceText& text) noexcept;
void StartLine(CTraceText& text, LineForm form, const char* operation);

template <typename T>
void AppendOne(CTraceText& text, const T& value) {
    text.Append(value);
}

template <typename... Args>
void Write(uint32_t level, const char* file, int line, LineForm form, const char* operation,
           const Args&... args) noexcept {
    try {
        CTraceText text;
        StartLine(text, form, operation);
        (AppendOne(text, args), ...);
        Emit(level, file, line, text);
    } catch (...) {
        // Out of memory while formatting: the line is lost, the operation goes on.
    }
}
} // namespace trace_detail

} // namespace velk_client

#define VELK_TRACE_ENTRY(operation, ...)                                                           \
    do {                                                                                           \
        if (::velk_client::TraceGateOpen(::velk_client::kTraceLevelInfo))                          \
            ::velk_client::trace_detail::Write(::velk_client::kTraceLevelInfo, __FILE__, __LINE__, \
                                               ::velk_client::trace_detail::LineForm::kEntry,      \
                                               operation __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)

#define VELK_TRACE_EXIT(operation, ...)                                                            \
    do {                                                                                           \
        if (::velk_client::TraceGateOpen(::velk_client::kTraceLevelInfo))                          \
            ::velk_client::trace_detail::Write(::velk_client::kTraceLevelInfo, __FILE__, __LINE__, \
                                               ::velk_client::trace_detail::LineForm::kExit,       \
                                               operation __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)

#define VELK_TRACE(level, ...)                                                                     \
    do {                                                                                           \
        if (::velk_client::TraceGateOpen(level))                                                   \
            ::velk_client::trace_detail::Write(level, __FILE__, __LINE__,                          \
                                               ::velk_client::trace_detail::LineForm::kPlain,      \
                                               nullptr __VA_OPT__(, ) __VA_ARGS__);                \
    } while (0)

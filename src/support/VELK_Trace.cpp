// VELK_Trace.cpp - the client library's diagnostic trace (usage in VELK_Trace.h).
#include "VELK_Trace.h"

#include <VELK_Log.h>
#include <VELK_OS.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace velk_client {

namespace {

// Builds a trace line in one growing byte buffer and hands it to the log. TraceGateOpen tells
// whether a level is wanted, StartLine writes the opening mark, the Append overloads add pieces as
// UTF-16 units or raw bytes, and Emit wraps the result in a CTraceRecord whose Flush makes the log
// call. A piece that cannot be stored is dropped while the text before it stays, so tracing does
// not fail the traced operation.
constexpr VELK_WCHAR kModuleName[] = VELK_WTEXT("VELK_Client Library");
constexpr VELK_WCHAR kNullText[] = VELK_WTEXT("(NULL)");

// Most narrow texts fit here, so converting them needs no allocation.
constexpr int kLocalConversionUnits = 512;

// Returns a pointer into path, not a copy, so it lives as long as path does. Both separators count
// on every system: "src/a\b.cpp" gives "b.cpp", and a path ending in a separator gives an empty
// name.
const char* BaseName(const char* path) noexcept {
    if (path == nullptr) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

} // namespace

CTraceText::~CTraceText() {
    std::free(m_data);
}

// Adds the bytes whole or not at all. They must not lie in this object's own buffer, since growing
// may move it.
void CTraceText::AppendRaw(const void* bytes, size_t count) noexcept {
    if (count == 0 || bytes == nullptr) {
        return;
    }
    // Subtracting on this side cannot wrap, and it keeps the new total within the 32-bit m_used.
    if (count > UINT32_MAX - m_used) {
        return;
    }
    const size_t needed = size_t{m_used} + count;
    if (needed > m_capacity) {
        // Doubling keeps reallocations rare: 100 bytes used plus 20 new ones in a full buffer give
        // a capacity of 240.
        const size_t capacity = 2 * needed;
        void* grown = std::realloc(m_data, capacity);
        // A failed realloc leaves the old block valid, so m_data is replaced only after this
        // check.
        if (grown == nullptr) {
            return;
        }
        m_data = static_cast<uint8_t*>(grown);
        m_capacity = capacity;
    }
    std::memcpy(m_data + m_used, bytes, count);
    m_used = static_cast<uint32_t>(needed);
}

void CTraceText::AppendUnits(const VELK_WCHAR* units, size_t count) noexcept {
    // Keeps the byte count below from overflowing; a longer piece is dropped whole.
    if (count <= UINT32_MAX / sizeof(VELK_WCHAR)) {
        AppendRaw(units, count * sizeof(VELK_WCHAR));
    }
}

void CTraceText::AppendNarrow(const char* text, size_t length) noexcept {
    if (length > INT_MAX) {
        return; // beyond what the conversion takes, and beyond any sensible line
    }
    const int bytes = static_cast<int>(length);
    // With no output buffer this call only counts the units needed; the second call below does the
    // converting.
    const int count = velk::os::AnsiToUtf16(text, bytes, nullptr, 0);
    if (count <= 0) {
        // Empty, or not text in the narrow encoding: the bytes still say something.
        AppendRaw(text, length);
        return;
    }
    VELK_WCHAR local[kLocalConversionUnits];
    std::unique_ptr<VELK_WCHAR[]> allocated;
    VELK_WCHAR* out = local;
    if (count > kLocalConversionUnits) {
        // The nothrow form is needed because an exception leaving this noexcept function would end
        // the process.
        allocated.reset(new (std::nothrow) VELK_WCHAR[static_cast<size_t>(count)]);
        if (!allocated) {
            return;
        }
        out = allocated.get();
    }
    if (velk::os::AnsiToUtf16(text, bytes, out, count) <= 0) {
        AppendRaw(text, length);
        return;
    }
    AppendUnits(out, static_cast<size_t>(count));
}

CTraceText& CTraceText::Append(const VELK_WCHAR* text) {
    if (text == nullptr) {
        text = kNullText;
    }
    AppendUnits(text, std::char_traits<VELK_WCHAR>::length(text));
    return *this;
}

CTraceText& CTraceText::Append(const WString& text) {
    AppendUnits(text.data(), text.size());
    return *this;
}

CTraceText& CTraceText::Append(const char* text) {
    if (text == nullptr) {
        return Append(kNullText);
    }
    AppendNarrow(text, std::strlen(text));
    return *this;
}

CTraceText& CTraceText::Append(const std::string& text) {
    AppendNarrow(text.data(), text.size());
    return *this;
}

// Negative numbers show their two's complement bits: -1 becomes 0xffffffff.
CTraceText& CTraceText::Append(int32_t value) {
    return Append(static_cast<uint32_t>(value));
}

CTraceText& CTraceText::Append(uint32_t value) {
    // Zero would leave the digit loop without a digit and print a bare "0x".
    if (value == 0) {
        return Append(VELK_WTEXT("0"));
    }
    // "0x" and at most eight digits, filled from the end.
    VELK_WCHAR digits[10];
    size_t first = sizeof digits / sizeof digits[0];
    // Takes the lowest four bits first and so fills backwards: 31 stores 'f', then '1', then the
    // prefix, leaving first at 6 and four units, "0x1f", to append.
    for (; value != 0; value >>= 4) {
        digits[--first] = VELK_WTEXT("0123456789abcdef")[value & 0xF];
    }
    digits[--first] = VELK_WTEXT('x');
    digits[--first] = VELK_WTEXT('0');
    AppendUnits(digits + first, sizeof digits / sizeof digits[0] - first);
    return *this;
}

// Has a name of its own because a bool given to Append would be promoted to int32_t and print true
// as 0x1.
CTraceText& CTraceText::AppendFlag(bool value) {
    return Append(value ? VELK_WTEXT("1") : VELK_WTEXT("0"));
}

// The bytes go in verbatim, neither converted nor written as hex digits.
CTraceText& CTraceText::Append(TraceBytes bytes) {
    AppendRaw(bytes.data, bytes.size);
    return *this;
}

// Copying the names into strings may throw when memory runs out, which Emit catches.
CTraceRecord::CTraceRecord(void* logHandle, uint32_t level, const char* sourceFile,
                           uint32_t sourceLine)
    : m_hLog(logHandle), m_strModule(kModuleName), m_uiLevel(level),
      m_strSourceFile(sourceFile ? velk::os::Utf8ToUtf16(sourceFile) : WString()),
      m_uiSourceLine(sourceLine) {}

void CTraceRecord::Flush(const CTraceText& text) const {
    if (m_hLog == nullptr) {
        return;
    }
    // The text has no terminating NUL, so its size marks the end; an empty text is passed as null.
    Log_Flush(m_hLog, m_strModule.c_str(), m_uiLevel, m_strSourceFile.c_str(), m_uiSourceLine,
              text.Size() != 0 ? text.Data() : nullptr, text.Size());
}

bool TraceGateOpen(uint32_t level) noexcept {
    void* const log = Log_GetDefaultHandle();
    if (log == nullptr) {
        return false;
    }
    const uint32_t configured = Log_GetLogLevel(log, kModuleName);
    // A configured level of 0 closes the gate. Otherwise it is the lowest level let through: with
    // 2 configured, level 3 passes and level 1 does not.
    return configured != 0 && configured <= level;
}

namespace trace_detail {

// An entry line for operation "Open" begins "==> Open, "; the plain form ignores the operation.
void StartLine(CTraceText& text, LineForm form, const char* operation) {
    switch (form) {
    case LineForm::kEntry:
        text.Append(VELK_WTEXT("==> ")).Append(operation).Append(VELK_WTEXT(", "));
        break;
    case LineForm::kExit:
        text.Append(VELK_WTEXT("<== ")).Append(operation).Append(VELK_WTEXT(", "));
        break;
    case LineForm::kPlain:
        break;
    }
}

void Emit(uint32_t level, const char* file, int line, const CTraceText& text) noexcept {
    try {
        // The level is not checked again here, so callers consult TraceGateOpen first. A null log
        // handle makes Flush return without output.
        const CTraceRecord record(Log_GetDefaultHandle(), level, BaseName(file),
                                  static_cast<uint32_t>(line));
        record.Flush(text);
    } catch (...) {
        // Out of memory for the record's names: the line is lost, the operation goes on.
    }
}

} // namespace trace_detail

} // namespace velk_client

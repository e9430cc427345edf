// VELK_Log.cpp - the platform's logging library (contract in VELK_Log.h).
//
// Two locks, never held together:
//   m_levelsLock  the configured levels; readers share it, only a reconfiguration is exclusive.
//                 Log_GetLogLevel skips it entirely when there are no per-module entries.
//   m_outputLock  the target (file or standard error) and the sink; one line at a time.
// A line is formatted before the output lock is taken, so the lock only covers the write.
// Opening the file and writing to it are the platform's part (VELK_LogOutput.h).
#include "VELK_Log.h"
#include "VELK_LogOutput.h"

#include <VELK_OS.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using WString = velk::os::WString;
using WStringView = std::basic_string_view<VELK_WCHAR>;

using velk::log::LogFile;

struct ModuleLevel {
    WString module;
    uint32_t level;
};

struct LevelTable {
    uint32_t defaultLevel = 0;
    std::vector<ModuleLevel> modules;
};

// ---- Settings ------------------------------------------------------------

std::string_view TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<uint32_t> ParseLevel(std::string_view text) {
    text = TrimBlanks(text);
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "N" or "N,Module A=M,...": a default level, then per-module levels. Blanks around the parts
// are ignored, blanks inside a module name are kept; a module named twice takes the last level.
std::optional<LevelTable> ParseLevels(std::string_view setting) {
    LevelTable table;
    const auto firstComma = setting.find(',');
    const auto defaultLevel = ParseLevel(setting.substr(0, firstComma));
    if (!defaultLevel) {
        return std::nullopt;
    }
    table.defaultLevel = *defaultLevel;
    if (firstComma == std::string_view::npos) {
        return table;
    }
    std::string_view rest = setting.substr(firstComma + 1);
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = TrimBlanks(item.substr(0, equals));
        const auto level = ParseLevel(item.substr(equals + 1));
        if (name.empty() || !level) {
            return std::nullopt;
        }
        WString wideName = velk::os::Utf8ToUtf16(name);
        bool replaced = false;
        for (auto& entry : table.modules) {
            if (entry.module == wideName) {
                entry.level = *level;
                replaced = true;
            }
        }
        if (!replaced) {
            table.modules.push_back({std::move(wideName), *level});
        }
        if (comma == std::string_view::npos) {
            return table;
        }
        rest = rest.substr(comma + 1);
    }
}

// ---- Formatting ----------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
    out += buffer;
}

// Control characters and line separators are escaped so that one call stays one line; the
// backslash is escaped too, so that a written "\n" can only have been a newline.
void AppendEscaped(std::string& out, char32_t cp) {
    switch (cp) {
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
        AppendHex(out, "\\x", cp, 2);
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        AppendHex(out, "\\u", cp, 4);
    } else {
        velk::os::AppendUtf8(out, cp);
    }
}

// UTF-16 in host order as UTF-8. The bytes may be unaligned (a caller's raw buffer), so the
// units are copied out rather than read in place.
void AppendUtf16Bytes(std::string& out, const unsigned char* bytes, size_t count) {
    const size_t units = count / 2;
    auto unitAt = [bytes](size_t i) {
        VELK_WCHAR unit;
        std::memcpy(&unit, bytes + 2 * i, sizeof unit);
        return unit;
    };
    for (size_t i = 0; i < units; ++i) {
        const VELK_WCHAR unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const VELK_WCHAR next = unitAt(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendEscaped(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendEscaped(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
    }
    if (count % 2 != 0) {
        AppendEscaped(out, kReplacement);
    }
}

void AppendWide(std::string& out, WStringView text) {
    AppendUtf16Bytes(out, reinterpret_cast<const unsigned char*>(text.data()), text.size() * 2);
}

WStringView BaseName(WStringView path) {
    const auto slash = path.find_last_of(VELK_WTEXT("/\\"));
    return slash == WStringView::npos ? path : path.substr(slash + 1);
}

// The date and time of a FILETIME value, in UTC: the same arithmetic on every system, so that
// no calendar call of the C library (gmtime_r or gmtime_s) is needed.
void AppendTimestamp(std::string& out, uint64_t fileTime) {
    using namespace std::chrono;
    constexpr uint64_t kUnitsPerSecond = 10'000'000; // FILETIME counts 100 ns
    constexpr uint64_t kUnitsPerDay = 86'400 * kUnitsPerSecond;
    const year_month_day date{sys_days{year{1601} / January / 1} +
                              days{static_cast<days::rep>(fileTime / kUnitsPerDay)}};
    const uint64_t secondOfDay = fileTime % kUnitsPerDay / kUnitsPerSecond;
    const unsigned micros = static_cast<unsigned>(fileTime % kUnitsPerSecond / 10);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u.%06uZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<unsigned>(secondOfDay / 3600),
                  static_cast<unsigned>(secondOfDay / 60 % 60),
                  static_cast<unsigned>(secondOfDay % 60), micros);
    out += buffer;
}

// One line: its parts as a sink sees them and the whole line as the target gets it.
struct FormattedLine {
    Log_Line line{}; // its texts are pointed at the members below only when it is written
    std::string module;
    std::string sourceFile;
    std::string text;
    std::string formatted; // ends in a newline
};

// Stamps the line with the time, process and thread, and puts the whole line together from
// the parts already in it.
void Format(FormattedLine& out, uint32_t level, uint32_t sourceLine) {
    Log_Line& line = out.line;
    line.time = velk::os::SystemTimeAsFileTime();
    line.processId = velk::os::CurrentProcessId();
    line.threadId = velk::os::CurrentThreadId();
    line.level = level;
    line.sourceLine = sourceLine;

    std::string& formatted = out.formatted;
    formatted.reserve(64 + out.module.size() + out.sourceFile.size() + out.text.size());
    AppendTimestamp(formatted, line.time);
    formatted += " pid " + std::to_string(line.processId);
    formatted += " tid " + std::to_string(line.threadId);
    formatted += " L" + std::to_string(level);
    formatted += " [" + out.module + "] ";
    formatted += out.sourceFile + ':' + std::to_string(sourceLine) + ' ';
    formatted += out.text;
    formatted += '\n';
}

// Where lines go when no sink takes them.
struct Target {
    LogFile file; // not open: standard error
    // When a named file was refused: a line saying so, written before the first line that
    // goes to standard error in its place. Written then and not at once, so that a log that
    // writes nothing stays quiet.
    std::string refusalWarning;
};

// The level of the library's own warning, as for the warnings of its callers.
constexpr uint32_t kWarningLevel = 3;

// The target named by a path: null or "" is standard error, and so is a file that is refused.
Target OpenTarget(const char* path) {
    Target target;
    if (path == nullptr || *path == '\0') {
        return target;
    }
    velk::log::LogFileOpening opening = velk::log::OpenLogFile(path);
    target.file = std::move(opening.file);
    if (!target.file.IsOpen()) {
        FormattedLine warning;
        warning.module = "VELK_Log";
        warning.sourceFile = "VELK_Log.cpp";
        // The path is the user's setting or a caller's text: escaped like any other.
        warning.text = "log file \"";
        AppendWide(warning.text, velk::os::Utf8ToUtf16(path));
        warning.text += "\" refused: " + opening.refusal + "; lines go to standard error";
        Format(warning, kWarningLevel, __LINE__);
        target.refusalWarning = std::move(warning.formatted);
    }
    return target;
}

// ---- The process's log ---------------------------------------------------

class LogState {
public:
    LogState() {
        const char* setting = velk::os::GetSetting("VELK_LOG_LEVEL");
        std::optional<LevelTable> table = setting ? ParseLevels(setting) : std::nullopt;
        if (table) {
            SetLevels(std::move(*table));
        }
        m_target = OpenTarget(velk::os::GetSetting("VELK_LOG_FILE"));
        if (setting != nullptr && *setting != '\0' && !table) {
            // Whoever set it wants lines, and the level that would let this one through is the
            // very setting that cannot be read: it is written whatever the level.
            FormattedLine warning;
            warning.module = "VELK_Log";
            warning.sourceFile = "VELK_Log.cpp";
            warning.text = "VELK_LOG_LEVEL=\"";
            AppendWide(warning.text, velk::os::Utf8ToUtf16(setting));
            warning.text += "\" cannot be read (it takes N or N,Module=M,... with decimal "
                            "levels); level 0 is used instead: nothing else is written";
            Format(warning, kWarningLevel, __LINE__);
            Write(warning);
        }
    }

    uint32_t LevelOf(const VELK_WCHAR* module) const {
        const uint64_t summary = m_summary.load(std::memory_order_acquire);
        if ((summary & kHasModuleLevels) == 0) {
            return static_cast<uint32_t>(summary);
        }
        const WStringView name(module);
        std::shared_lock lock(m_levelsLock);
        for (const auto& entry : m_levels.modules) {
            if (entry.module == name) {
                return entry.level;
            }
        }
        return m_levels.defaultLevel;
    }

    void SetLevels(LevelTable table) {
        std::unique_lock lock(m_levelsLock);
        std::swap(m_levels, table);
        m_summary.store(m_levels.defaultLevel | (m_levels.modules.empty() ? 0 : kHasModuleLevels),
                        std::memory_order_release);
        lock.unlock();
        // The old table is freed here, outside the lock.
    }

    void SetTarget(Target target) {
        {
            std::lock_guard lock(m_outputLock);
            std::swap(m_target, target);
        }
        // The previous file is closed here, outside the lock.
    }

    void SetSink(Log_SinkFn sink, void* context) {
        std::lock_guard lock(m_outputLock);
        m_sink = sink;
        m_sinkContext = context;
    }

    void Write(FormattedLine& out) {
        Log_Line& line = out.line;
        line.module = out.module.c_str();
        line.sourceFile = out.sourceFile.c_str();
        line.text = out.text.c_str();
        std::string& formatted = out.formatted;

        std::lock_guard lock(m_outputLock);
        if (m_sink != nullptr) {
            // The sink sees the line without its newline.
            formatted.back() = '\0';
            line.formatted = formatted.c_str();
            m_sink(m_sinkContext, &line);
            formatted.back() = '\n';
            return;
        }
        if (!m_target.refusalWarning.empty()) {
            velk::log::WriteLine(m_target.file, m_target.refusalWarning);
            m_target.refusalWarning.clear(); // keeps its memory: nothing is freed under the lock
        }
        velk::log::WriteLine(m_target.file, formatted);
    }

private:
    static constexpr uint64_t kHasModuleLevels = uint64_t{1} << 32;

    mutable std::shared_mutex m_levelsLock;
    LevelTable m_levels; // guarded by m_levelsLock
    // Atomic; the default level, plus kHasModuleLevels when m_levels has per-module entries.
    // Stored under m_levelsLock, read without it.
    std::atomic<uint64_t> m_summary{0};

    std::mutex m_outputLock;
    Target m_target;               // guarded by m_outputLock
    Log_SinkFn m_sink = nullptr;   // guarded by m_outputLock
    void* m_sinkContext = nullptr; // guarded by m_outputLock
};

// Made at the first call and never destroyed: static destructors of other libraries (a
// client library's global objects) may still log at process exit, after this library's own
// statics would be gone. The process's exit closes the file.
LogState& State() {
    static LogState* const state = new LogState();
    return *state;
}

} // namespace

extern "C" {

VELK_LOG_API void* Log_GetDefaultHandle(void) {
    try {
        return &State();
    } catch (...) {
        return nullptr; // out of memory at the first call: "no log"
    }
}

VELK_LOG_API uint32_t Log_GetLogLevel(void* handle, const VELK_WCHAR* module) {
    if (handle == nullptr || module == nullptr) {
        return 0;
    }
    try {
        LogState& state = State();
        return handle == &state ? state.LevelOf(module) : 0;
    } catch (...) {
        return 0;
    }
}

VELK_LOG_API void Log_Flush(void* handle, const VELK_WCHAR* module, uint32_t level,
                            const VELK_WCHAR* sourceFile, uint32_t sourceLine, const void* text,
                            uint32_t textBytes) {
    if (handle == nullptr) {
        return;
    }
    try {
        LogState& state = State();
        if (handle != &state) {
            return;
        }
        FormattedLine line;
        if (module != nullptr) {
            AppendWide(line.module, module);
        }
        if (sourceFile != nullptr) {
            AppendWide(line.sourceFile, BaseName(sourceFile));
        }
        if (text != nullptr) {
            AppendUtf16Bytes(line.text, static_cast<const unsigned char*>(text), textBytes);
        }
        Format(line, level, sourceLine);
        state.Write(line);
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

VELK_LOG_API int Log_Configure(const char* levels, const char* filePath) {
    try {
        LogState& state = State();
        std::optional<LevelTable> table;
        if (levels != nullptr) {
            table = ParseLevels(levels);
            if (!table) {
                return -1;
            }
        }
        if (filePath != nullptr) {
            state.SetTarget(OpenTarget(filePath));
        }
        if (table) {
            state.SetLevels(std::move(*table));
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

VELK_LOG_API void Log_SetSink(Log_SinkFn sink, void* context) {
    try {
        State().SetSink(sink, context);
    } catch (...) {
        // Only the first call can fail (out of memory); there is no sink to replace then.
    }
}

} // extern "C"

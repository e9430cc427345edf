// VELK_Log.cpp - the platform's logging library (contract in VELK_Log.h).
//
// Two locks, never held together:
//   m_levelsLock  the configured levels; readers share it, only a reconfiguration is exclusive.
//                 Log_GetLogLevel skips it entirely when there are no per-module entries.
//   m_outputLock  the target (file or standard error) and the sink; one line at a time.
// A line is formatted before the output lock is taken, so the lock only covers the write.
#include "VELK_Log.h"

#include <VELK_OS.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// A file descriptor, closed by its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Close(); }

    bool IsOpen() const noexcept { return m_fd >= 0; }
    int Get() const noexcept { return m_fd; }

private:
    void Close() noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

    int m_fd = -1;
};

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

UniqueFd OpenLogFile(const char* path) noexcept {
    if (path == nullptr || *path == '\0') {
        return UniqueFd();
    }
    // Owner-only: lines may carry what a user did. Appending keeps the lines of other
    // processes that share the file whole.
    return UniqueFd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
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
        char16_t unit;
        std::memcpy(&unit, bytes + 2 * i, sizeof unit);
        return unit;
    };
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const char16_t next = unitAt(i + 1);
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
    const auto slash = path.find_last_of(u"/\\");
    return slash == WStringView::npos ? path : path.substr(slash + 1);
}

void AppendTimestamp(std::string& out, uint64_t fileTime) {
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL; // 1970-01-01 in 1601-based units
    const uint64_t sinceEpoch = fileTime > kUnixEpoch ? fileTime - kUnixEpoch : 0;
    const time_t seconds = static_cast<time_t>(sinceEpoch / 10000000);
    const unsigned micros = static_cast<unsigned>(sinceEpoch % 10000000 / 10);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    out += buffer;
}

void WriteAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nowhere left to report a failing log
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// ---- The process's log ---------------------------------------------------

class LogState {
public:
    LogState() {
        const char* setting = velk::os::GetSetting("VELK_LOG_LEVEL");
        if (auto table = setting ? ParseLevels(setting) : std::nullopt) {
            SetLevels(std::move(*table));
        }
        m_file = OpenLogFile(velk::os::GetSetting("VELK_LOG_FILE"));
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

    void SetTarget(UniqueFd file) {
        {
            std::lock_guard lock(m_outputLock);
            std::swap(m_file, file);
        }
        // The previous file is closed here, outside the lock.
    }

    void SetSink(Log_SinkFn sink, void* context) {
        std::lock_guard lock(m_outputLock);
        m_sink = sink;
        m_sinkContext = context;
    }

    // `formatted` ends in the newline that the file gets; the sink sees it cut off.
    void Write(Log_Line& line, std::string& formatted) {
        std::lock_guard lock(m_outputLock);
        if (m_sink != nullptr) {
            formatted.back() = '\0';
            line.formatted = formatted.c_str();
            m_sink(m_sinkContext, &line);
            formatted.back() = '\n';
            return;
        }
        WriteAll(m_file.IsOpen() ? m_file.Get() : STDERR_FILENO, formatted.data(),
                 formatted.size());
    }

private:
    static constexpr uint64_t kHasModuleLevels = uint64_t{1} << 32;

    mutable std::shared_mutex m_levelsLock;
    LevelTable m_levels; // guarded by m_levelsLock
    // Atomic; the default level, plus kHasModuleLevels when m_levels has per-module entries.
    // Stored under m_levelsLock, read without it.
    std::atomic<uint64_t> m_summary{0};

    std::mutex m_outputLock;
    UniqueFd m_file;               // guarded by m_outputLock; not open: standard error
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
        Log_Line line{};
        line.time = velk::os::SystemTimeAsFileTime();
        line.processId = velk::os::CurrentProcessId();
        line.threadId = velk::os::CurrentThreadId();
        line.level = level;
        line.sourceLine = sourceLine;

        std::string moduleText;
        if (module != nullptr) {
            AppendWide(moduleText, module);
        }
        std::string fileText;
        if (sourceFile != nullptr) {
            AppendWide(fileText, BaseName(sourceFile));
        }
        std::string bodyText;
        if (text != nullptr) {
            AppendUtf16Bytes(bodyText, static_cast<const unsigned char*>(text), textBytes);
        }

        std::string formatted;
        formatted.reserve(64 + moduleText.size() + fileText.size() + bodyText.size());
        AppendTimestamp(formatted, line.time);
        formatted += " pid " + std::to_string(line.processId);
        formatted += " tid " + std::to_string(line.threadId);
        formatted += " L" + std::to_string(level);
        formatted += " [" + moduleText + "] ";
        formatted += fileText + ':' + std::to_string(sourceLine) + ' ';
        formatted += bodyText;
        formatted += '\n';

        line.module = moduleText.c_str();
        line.sourceFile = fileText.c_str();
        line.text = bodyText.c_str();
        state.Write(line, formatted);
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
            state.SetTarget(OpenLogFile(filePath));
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

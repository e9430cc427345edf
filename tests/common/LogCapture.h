// LogCapture.h - collects the lines written through the logging library, for tests.
//
//     velk_test::LogCapture capture("3");  // levels in the form of VELK_LOG_LEVEL
//     ... code under test logs ...
//     const auto lines = capture.Lines();
//     ASSERT_EQ(lines.size(), 1u);
//     EXPECT_EQ(lines[0].level, 5u);
//     EXPECT_EQ(lines[0].module, "VELK_Client Library");
//     EXPECT_EQ(lines[0].text, "Create UUID Fail!");
//
// While a capture lives, every line goes to it instead of the file or standard error, from any
// thread. Its destructor puts back the normal target and quiet logging (level 0 everywhere),
// the state a test process starts in. Texts are UTF-8 with control characters escaped exactly
// as in a written line ("\n" arrives as backslash and n, a backslash doubled). One capture at
// a time.
#pragma once

#include <VELK_Log.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk_test {

class LogCapture {
public:
    // A copy of Log_Line that outlives the sink call.
    struct Line {
        uint32_t level = 0;
        std::string module;
        std::string text;
        std::string sourceFile; // base name
        uint32_t sourceLine = 0;
        std::string formatted; // the whole line as written, without newline
        uint64_t time = 0;     // 100-nanosecond units since 1601-01-01 UTC
        uint32_t processId = 0;
        uint32_t threadId = 0;
    };

    // Throws std::invalid_argument when levels cannot be parsed.
    explicit LogCapture(const char* levels) {
        Log_SetSink(&LogCapture::Collect, this);
        if (Log_Configure(levels, nullptr) != 0) {
            Log_SetSink(nullptr, nullptr);
            throw std::invalid_argument(std::string("bad level setting: ") + levels);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        Log_Configure("0", nullptr);
        Log_SetSink(nullptr, nullptr); // returns once no Collect call runs any more
    }

    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> texts;
        for (const Line& line : m_lines) {
            texts.push_back(line.text);
        }
        return texts;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static void Collect(void* context, const Log_Line* line) {
        auto* self = static_cast<LogCapture*>(context);
        try {
            Line copy{line->level,      line->module,     line->text,
                      line->sourceFile, line->sourceLine, line->formatted,
                      line->time,       line->processId,  line->threadId};
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_lines.push_back(std::move(copy));
        } catch (...) {
            // Out of memory: the line is missing, which the test then reports.
        }
    }

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines; // guarded by m_mutex
};

} // namespace velk_test

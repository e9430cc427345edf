// LogTestFiles.h - the files that the logging tests write and read back.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velk_test {

// A path in the test's temporary directory, private to this process.
inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "velk_log_" + std::to_string(getpid()) + "_" + name;
}

// The whole file; empty when it cannot be read. Not for a FIFO: opening one to read it waits
// for a writer.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace velk_test

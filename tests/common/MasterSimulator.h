// MasterSimulator.h - the master simulator as a test's peer: a process of its own with its own
// runtime and registry folders, started with a script, waited for until it serves, read back
// through its JSON-lines record, and stopped.
//
// The folders are set as VELK_RUNTIME_DIR and VELK_REGISTRY_DIR of the test's process too, and
// a pipe-name prefix of its own as VELK_PIPE_PREFIX (the endpoints' separation on Windows, where
// the registry is the system's and the runtime folder is not used), so that the test reaches
// its own simulator only and reads the status records it puts; the status record of the test's
// process is removed at the end. A test target that uses it defines
// VELK_MASTER_SIMULATOR as the simulator's path and links the status writer
// (velk_add_gtest ... SIMULATOR in tests/CMakeLists.txt).
#pragma once

#include "messaging/VELK_MasterStatusWriter.h"

#include <SimulatorProcess.h>
#include <TestProcess.h>
#include <TestSystem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velk_test {

// Bounds of the waits: generous, since a simulator starting under Wine can take seconds.
inline constexpr std::chrono::milliseconds kSimulatorStartBound{30000};
inline constexpr std::chrono::milliseconds kSimulatorStopBound{10000};
inline constexpr std::chrono::milliseconds kRecordBound{20000};

// One line of the simulator's record: the keys of a flat JSON object with their values as
// text (strings unescaped; numbers and true/false as written).
class SimulatorRecord {
public:
    static std::optional<SimulatorRecord> Parse(const std::string& line) {
        SimulatorRecord record;
        size_t i = 0;
        const auto skip = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
        };
        const auto string = [&](std::string& out) -> bool {
            if (i >= line.size() || line[i] != '"') {
                return false;
            }
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] != '\\') {
                    out += line[i];
                    continue;
                }
                if (++i >= line.size()) {
                    return false;
                }
                const char c = line[i];
                if (c == 'n') {
                    out += '\n';
                } else if (c == 'u') {
                    if (i + 4 >= line.size()) {
                        return false;
                    }
                    const unsigned long unit =
                        std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16);
                    out += unit < 0x80 ? static_cast<char>(unit) : '?';
                    i += 4;
                } else {
                    out += c;
                }
            }
            return i++ < line.size();
        };
        skip();
        if (i >= line.size() || line[i++] != '{') {
            return std::nullopt;
        }
        for (;;) {
            skip();
            std::string key;
            if (!string(key)) {
                return std::nullopt;
            }
            skip();
            if (i >= line.size() || line[i++] != ':') {
                return std::nullopt;
            }
            skip();
            std::string value;
            if (i < line.size() && line[i] == '"') {
                if (!string(value)) {
                    return std::nullopt;
                }
            } else {
                while (i < line.size() && line[i] != ',' && line[i] != '}') {
                    value += line[i++];
                }
            }
            record.m_values[key] = value;
            skip();
            if (i < line.size() && line[i] == ',') {
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == '}') {
                return record;
            }
            return std::nullopt;
        }
    }

    bool Has(const std::string& key) const { return m_values.count(key) != 0; }
    // The value of key; empty (and a test failure) when the line has none.
    std::string Text(const std::string& key) const {
        const auto it = m_values.find(key);
        if (it == m_values.end()) {
            ADD_FAILURE() << "the record line has no \"" << key << "\"";
            return {};
        }
        return it->second;
    }
    uint32_t Number(const std::string& key) const {
        return static_cast<uint32_t>(std::strtoull(Text(key).c_str(), nullptr, 10));
    }

private:
    std::map<std::string, std::string> m_values;
};

class MasterSimulator {
public:
    MasterSimulator() {
        static int instances = 0;
        const std::string name =
            "velk-sim-test-" + std::to_string(ProcessId()) + "-" + std::to_string(++instances);
        m_base = std::filesystem::temp_directory_path() / name;
        m_pipePrefix = name + "-";
        std::error_code ignored;
        std::filesystem::remove_all(m_base, ignored);
        std::filesystem::create_directories(m_base / "runtime");
        std::filesystem::create_directories(m_base / "registry");
        // The IPC library accepts a runtime folder that only its owner can enter.
        std::filesystem::permissions(m_base / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        Remember("VELK_RUNTIME_DIR", (m_base / "runtime").string());
        Remember("VELK_REGISTRY_DIR", (m_base / "registry").string());
        Remember("VELK_PIPE_PREFIX", m_pipePrefix);
        // On Windows the store is the system's registry, which outlives a test: a record that
        // an earlier process of the same ID left (one that ended before its clean-up) must not
        // pass for this process's.
        if (instances == 1) {
            velk_client::RemoveMasterStatus(ProcessId());
        }
    }
    MasterSimulator(const MasterSimulator&) = delete;
    MasterSimulator& operator=(const MasterSimulator&) = delete;
    ~MasterSimulator() {
        Stop();
        // On Windows the store is the system's registry, which outlives the test.
        velk_client::RemoveMasterStatus(ProcessId());
        for (const auto& [name, value] : m_savedEnv) {
            if (value) {
                SetEnv(name.c_str(), value->c_str());
            } else {
                UnsetEnv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_base, ignored);
    }

    // Starts a simulator with `script` (and any further options) and waits until it serves.
    // A simulator started before must have been stopped or killed; the new one keeps a record
    // and a log of its own.
    testing::AssertionResult Start(const std::string& script,
                                   const std::vector<std::string>& options = {}) {
        ++m_starts;
        const std::string tag = std::to_string(m_starts);
        const std::filesystem::path scriptPath = m_base / ("script-" + tag + ".txt");
        std::ofstream(scriptPath) << script;
        std::vector<std::string> args{"--script",       scriptPath.string(),
                                      "--record",       RecordPath().string(),
                                      "--log",          LogPath().string(),
                                      "--runtime-dir",  (m_base / "runtime").string(),
                                      "--registry-dir", (m_base / "registry").string(),
                                      "--pipe-prefix",  m_pipePrefix};
        args.insert(args.end(), options.begin(), options.end());
        const std::string error = StartSimulator(m_process, VELK_MASTER_SIMULATOR, args,
                                                 ReadyPath(), kSimulatorStartBound);
        if (!error.empty()) {
            return testing::AssertionFailure() << error << "; its log:\n" << Log();
        }
        return testing::AssertionSuccess();
    }

    // A request to stop (SIGTERM; its stop event on Windows), a bounded wait, then a kill; the
    // exit status, nullopt when it had to be killed.
    std::optional<int> Stop() { return m_process.Stop(kSimulatorStopBound); }
    // Ends the simulator at once, as a crash would, and waits for it.
    void Kill() {
        m_process.Kill();
        m_process.WaitExit(kSimulatorStopBound);
    }
    bool Running() { return m_process.Running(); }
    // The exit status once the simulator has ended by itself within `bound`; nullopt else.
    std::optional<int> WaitExit(std::chrono::milliseconds bound) {
        return m_process.WaitExit(bound);
    }
    uint32_t Pid() const { return m_process.Pid(); }

    // The lines of the current simulator's record so far.
    std::vector<SimulatorRecord> Records() const {
        std::vector<SimulatorRecord> records;
        std::ifstream in(RecordPath());
        for (std::string line; std::getline(in, line);) {
            // A line that has no end yet is still being written.
            if (in.eof()) {
                break;
            }
            if (std::optional<SimulatorRecord> record = SimulatorRecord::Parse(line)) {
                records.push_back(*record);
            } else {
                ADD_FAILURE() << "not a record line: " << line;
            }
        }
        return records;
    }

    // Waits until the record holds at least `count` lines; false when the bound passed first.
    bool WaitForRecords(size_t count, std::chrono::milliseconds bound = kRecordBound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (Records().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The current simulator's readable log.
    std::string Log() const { return FileText(LogPath()); }
    // The current simulator's record, the whole file as text.
    std::string RecordText() const { return FileText(RecordPath()); }

    const std::filesystem::path& Folder() const { return m_base; }

private:
    static std::string FileText(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path RecordPath() const {
        return m_base / ("record-" + std::to_string(m_starts) + ".jsonl");
    }
    std::filesystem::path LogPath() const {
        return m_base / ("log-" + std::to_string(m_starts) + ".txt");
    }
    std::filesystem::path ReadyPath() const {
        return m_base / ("ready-" + std::to_string(m_starts));
    }
    void Remember(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        m_savedEnv.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        SetEnv(name, value.c_str());
    }

    std::filesystem::path m_base;
    std::string m_pipePrefix;
    int m_starts = 0;
    ChildProcess m_process;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnv;
};

} // namespace velk_test

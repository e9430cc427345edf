// Core.h - the simulator itself: script loading, the server, dispatch to the families, the
// record of requests and the status records it puts.
#pragma once

#include "Simulator.h"

#include <VELK_IPC.h>
#include <VELK_OS.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk_sim {

// Exit statuses of the simulator.
inline constexpr int kExitStopped = 0; // stopped on request
inline constexpr int kExitFailed = 1;  // could not serve (endpoint, files, registry)
inline constexpr int kExitUsage = 2;   // wrong options or script
inline constexpr int kExitCrashed = 3; // a scripted crash

// How the simulator runs, from its options.
struct Settings {
    std::string endpoint = "ID_VELK_MASTER";
    unsigned threads = 0;   // server workers; 0 for the IPC library's default
    std::string recordPath; // JSON lines; none when empty
    std::string logPath;    // the readable log; standard error when empty
    bool quiet = false;     // no readable log
    std::string readyPath;  // written once the endpoint serves; none when empty
    // Session tokens (and the sender names made of them) into the log and the record as they
    // came, rather than withheld: for tests that look at the bytes.
    bool recordSecrets = false;
    // Bodies and notes whole on the readable log's lines, rather than cut at kLogBodyChars.
    bool fullBodies = false;
    // Where configuration files are imported from and exported to; made by the first export.
    std::string configDir = "velk-sim-config";
};

// A file closed with its owner.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class Simulator final : public Core {
public:
    Simulator();
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Loads a script file, or one line of script; an empty result, else "where: what is wrong".
    std::string LoadFile(const std::string& path);
    std::string LoadLine(const std::string& where, const std::string& text);
    // The script keywords of the core and of every family, for --help.
    std::string ScriptHelp() const;

    // Puts the status records, serves until a request to stop, and returns the exit status.
    int Run(const Settings& settings);

    bool WaitUnlessStopping(uint32_t ms) override;
    void RecordLine(const std::string& logLine, const std::string& json) override;
    bool Describes() const override { return m_describes; }
    const std::string& ConfigDir() const override { return m_configDir; }
    // One request: decoded, answered by the first family that takes it, recorded, answered.
    void Handle(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply);

private:
    void Apply(const ScriptLine& line);
    void Decode(const CIPCMsgBuffer& buffer, Request& request) const;
    void Record(const Request& request, const Answer& answer);

    std::vector<std::unique_ptr<Family>> m_families;
    // The answer of requests no family takes; set before the server starts.
    ScriptedAnswer m_default;
    std::string m_defaultWhere; // the script line that set it; empty for the built-in one
    // Status records to put (a code) or remove (none) before serving, in script order.
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> m_statusRecords;
    std::unique_ptr<velk::os::ManualResetEvent> m_stopping; // set once a stop is requested
    std::atomic<uint64_t> m_sequence{0};

    std::mutex m_outputLock;
    File m_log; // guarded by m_outputLock; null when quiet
    bool m_logIsStderr = false;
    File m_record; // guarded by m_outputLock; null without a record file
    // Whether there is a log or a record to write; set before the server starts (atomic: a
    // delivery that a script line posted may already run). A quiet simulator without a record
    // spends nothing on describing requests.
    std::atomic<bool> m_describes{false};
    bool m_logs = false;          // m_log is set; set before the server starts
    bool m_records = false;       // m_record is set; set before the server starts
    bool m_recordSecrets = false; // Settings::recordSecrets; set before the server starts
    bool m_fullBodies = false;    // Settings::fullBodies; set before the server starts
    std::string m_configDir;      // Settings::configDir; set before the server starts
};

} // namespace velk_sim

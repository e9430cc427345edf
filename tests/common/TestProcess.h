// TestProcess.h - a child process of a test, in one form for POSIX and Windows: start it with
// arguments, wait for it with a bound, ask it to stop, kill it. The child inherits the test's
// environment and standard streams.
#pragma once

#include <TestSystem.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <VELK_OS.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace velk_test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and waited for.
    ~ChildProcess() { Reap(); }

    // Starts `program` with `args`; false when it could not be started. With an `output` file,
    // the child's standard output and standard error both go there (the file is made anew),
    // and its standard input is the file `input`, or nothing without one.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& output = {}, const std::filesystem::path& input = {}) {
        Reap();
        m_exitCode.reset();
        m_stopEvent.clear();
#if defined(_WIN32)
        std::string commandLine = Quote(program);
        for (const std::string& arg : args) {
            commandLine += " " + Quote(arg);
        }
        velk::os::WString wide = velk::os::Utf8ToUtf16(commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        HANDLE file = INVALID_HANDLE_VALUE;
        if (!output.empty()) {
            SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
            file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                return false;
            }
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = file;
            startup.hStdError = file;
        }
        HANDLE source = INVALID_HANDLE_VALUE;
        if (!output.empty() && !input.empty()) {
            SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
            source = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (source == INVALID_HANDLE_VALUE) {
                (void)CloseHandle(file);
                return false;
            }
            startup.hStdInput = source;
        }
        const BOOL started = StartProcess(nullptr, wide.data(), file != INVALID_HANDLE_VALUE, 0,
                                          nullptr, &startup, &m_process);
        if (file != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(file);
        }
        if (source != INVALID_HANDLE_VALUE) {
            (void)CloseHandle(source);
        }
        if (!started) {
            return false;
        }
        (void)CloseHandle(m_process.hThread);
        m_process.hThread = nullptr;
        m_running = true;
#else
        std::vector<std::string> owned{program};
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : owned) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            return false;
        }
        const bool redirected =
            output.empty() ||
            (posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
             posix_spawn_file_actions_addopen(
                 &actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0) == 0);
        pid_t pid = -1;
        const bool started = redirected && posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                                       argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started) {
            return false;
        }
        m_pid = pid;
        m_running = true;
#endif
        return true;
    }

    // True while the child runs; notes its exit code once it has ended.
    bool Running() {
        return m_running && !WaitExit(std::chrono::milliseconds(0));
    }

    // The exit code once the child has ended, waiting at most `bound` for it; nullopt while it
    // still runs. A child ended by a signal gives 128 + the signal, as a shell says it.
    std::optional<int> WaitExit(std::chrono::milliseconds bound) {
        if (!m_running) {
            return m_exitCode;
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
#if defined(_WIN32)
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(m_process.hProcess, &code);
                (void)CloseHandle(m_process.hProcess);
                m_process.hProcess = nullptr;
                m_exitCode = static_cast<int>(code);
                m_running = false;
                return m_exitCode;
            }
#else
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid || (done < 0 && errno != EINTR)) {
                m_exitCode = done != m_pid       ? -1
                             : WIFEXITED(status) ? WEXITSTATUS(status)
                                                 : 128 + WTERMSIG(status);
                m_running = false;
                return m_exitCode;
            }
#endif
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The named event through which the child takes a request to stop on Windows, as it told
    // (the master simulator writes it to its ready file); its name has a random part, so it
    // cannot be known before. Ignored on POSIX.
    void SetStopEvent(const std::string& name) {
        m_stopEvent = name;
    }

    // Asks the child to stop: SIGTERM. Windows has no such request for a child outside the
    // caller's console group, so there a child that takes one makes an event and says its
    // name (SetStopEvent), and this sets it; a child without one is ended as Kill does.
    void Terminate() {
        if (!m_running) {
            return;
        }
#if defined(_WIN32)
        HANDLE stop = m_stopEvent.empty() ? nullptr
                                          : OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                                       NarrowToWide(m_stopEvent).c_str());
        if (stop != nullptr) {
            (void)SetEvent(stop);
            (void)CloseHandle(stop);
        } else {
            TerminateProcess(m_process.hProcess, 137);
        }
#else
        kill(m_pid, SIGTERM);
#endif
    }

    // Ends the child at once (SIGKILL).
    void Kill() {
        if (!m_running) {
            return;
        }
#if defined(_WIN32)
        TerminateProcess(m_process.hProcess, 137);
#else
        kill(m_pid, SIGKILL);
#endif
    }

    // Terminate, then Kill when the child has not ended within `bound`; its exit code when it
    // ended on the request, nullopt when it had to be killed.
    std::optional<int> Stop(std::chrono::milliseconds bound) {
        if (!m_running) {
            return m_exitCode;
        }
        Terminate();
        if (std::optional<int> code = WaitExit(bound)) {
            return code;
        }
        Reap();
        return std::nullopt;
    }

    uint32_t Pid() const {
#if defined(_WIN32)
        return m_process.dwProcessId;
#else
        return static_cast<uint32_t>(m_pid);
#endif
    }

private:
    // Kills a child that still runs and waits for it.
    void Reap() {
        if (!m_running) {
            return;
        }
        Kill();
        // Killing cannot be refused; the bound only keeps a broken system from hanging a test.
        WaitExit(std::chrono::seconds(30));
    }

#if defined(_WIN32)
    // One argument as the C runtime splits a command line: quoted, with the backslashes before
    // a quote doubled.
    static std::string Quote(const std::string& arg) {
        std::string out = "\"";
        size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            out += c;
        }
        out.append(backslashes * 2, '\\');
        return out + "\"";
    }

    PROCESS_INFORMATION m_process{};
#else
    pid_t m_pid = -1;
#endif
    bool m_running = false;
    std::optional<int> m_exitCode;
    std::string m_stopEvent; // empty: none named
};

} // namespace velk_test

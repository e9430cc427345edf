// velk_master_simulator - a stand-in for the platform's master service, for integration tests
// of hosts and of the client library. See Usage() below, or run it with --help.
#include "Core.h"
#include "Platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(const velk_sim::Simulator& simulator) {
    std::printf(
        "usage: velk_master_simulator [options]\n"
        "\n"
        "Serves the master's endpoint ID_VELK_MASTER over the platform's local RPC and answers\n"
        "each request as its script says, logging one line per request.\n"
        "\n"
        "Options:\n"
        "  --script <file>        behaviour script (below); loaded before the --do lines\n"
        "  --do <line>            one line of script, e.g. --do 'on 0x2002 refuse 7'; repeatable\n"
        "  --check                load the script, report what is wrong with it, and exit\n"
        "  --record <file>        write every request as one JSON object a line (below)\n"
        "  --log <file>           write the readable log there (default: standard error)\n"
        "  --quiet                no readable log\n"
        "  --record-secrets       write session tokens into the log and the record as they\n"
        "                         came (below). WARNING: the files then hold credentials; for\n"
        "                         tests that must see the bytes only\n"
        "  --ready-file <file>    create <file> (\"ready <process ID>\") once the endpoint "
        "serves;\n"
        "                         it appears whole or not at all\n"
        "  --runtime-dir <dir>    the endpoints' folder (sets VELK_RUNTIME_DIR)\n"
        "  --registry-dir <dir>   the registry store's folder (sets VELK_REGISTRY_DIR)\n"
        "  --pipe-prefix <text>   a prefix of every pipe name on Windows (sets\n"
        "                         VELK_PIPE_PREFIX); accepted and passed on elsewhere, so that\n"
        "                         one command line keeps a set of endpoints apart on both\n"
        "                         systems together with --runtime-dir\n"
        "  --exit-with <pid>      stop (as on SIGTERM) once process <pid> has ended, so that\n"
        "                         a simulator started by a test or script that dies does not\n"
        "                         live on\n"
        "  --endpoint <name>      serve another endpoint name instead of ID_VELK_MASTER\n"
        "  --threads <n>          server worker threads (default: the IPC library's)\n"
        "  --help                 this text\n"
        "\n"
        "Script: one statement a line; '#' starts a comment. Statements:\n"
        "%s"
        "\n"
        "Example:\n"
        "  # product registration is refused, contexts come after half a second, the\n"
        "  # command 0x7001 is never answered; process 4242 finds status 0xE0FF0017\n"
        "  on 0x2002 refuse 0x1234\n"
        "  on 0x200D delay 500 reply result 0x20FF0000\n"
        "  on 0x7001 silent\n"
        "  status 4242 0xE0FF0017\n"
        "\n"
        "Log: \"#<n> request <ID> from \\\"<sender>\\\" body <body ID> -> <answer> [<family>] |\n"
        "<body>\", one line a request, written when the request arrives (before any delay).\n"
        "Record: the same as JSON, one object a line, with the keys seq, request_id, decoded,\n"
        "sender, body_id, has_body, body (the body record's dump; body_cut when it was longer\n"
        "than a megabyte and is cut there), or error when no request\n"
        "record could be read; then answer (reply, refuse, silent, malformed, crash), status,\n"
        "result (a reply's result item, as an unsigned number; absent when it has none),\n"
        "refusal_code, delay_ms, family (who answered: scripted, default, ...) and note.\n"
        "Update runs add one line per update event: delivery \"update\", to, tracking_id,\n"
        "event, answered, reply_code and, for event 1, the host's output list (output_value1,\n"
        "output_text_units, output_groups, output_pairs, output_first_raw,\n"
        "output_first_flag); a line with delivery \"update end\", tracking_id, events (how\n"
        "many were sent) and cancelled closes each run.\n"
        "\n"
        "Session tokens are credentials, so the log and the record withhold them: the value\n"
        "of item 0x20a99 wherever it occurs in a body shows as \"0x20a99 binary [<length>]\n"
        "<session token>\", and the sender of a request whose body carries one (the sender\n"
        "name is made of the token's first bytes) as \"<session token: <n> bytes>\". What the\n"
        "registration family reads from the token's trailer (block length, process, thread)\n"
        "stays in the note. --record-secrets writes both as they came.\n"
        "\n"
        "The simulator prints \"ready: serving <endpoint>\" on standard output once it serves,\n"
        "and stops on SIGINT or SIGTERM, answering what it has begun. On Windows it stops on\n"
        "Ctrl+C, Ctrl+Break, and when the event \"Local\\velk-stop-request-<process ID>\"\n"
        "is set, which it makes at start (a process outside its console has no other way to\n"
        "ask). Exit status: 0 stopped, 1 could not serve, 2 wrong options or script, 3 a\n"
        "scripted crash.\n",
        simulator.ScriptHelp().c_str());
}

int Wrong(const std::string& message) {
    std::fprintf(stderr, "velk_master_simulator: %s (see --help)\n", message.c_str());
    return velk_sim::kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: every thread the server starts leaves the stop requests to main.
    if (!velk_sim::CatchStopRequests()) {
        std::fprintf(stderr, "velk_master_simulator: cannot catch the requests to stop\n");
        return velk_sim::kExitFailed;
    }
    velk_sim::Simulator simulator;
    velk_sim::Settings settings;
    std::string script;
    std::vector<std::string> lines;
    bool checkOnly = false;
    unsigned long watched = 0; // --exit-with: the process whose end stops the simulator

    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool hasValue = false;
        if (const size_t eq = option.find('=');
            option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
            hasValue = true;
        }
        const auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            value = argv[++i];
            return true;
        };
        const bool flag = option == "--help" || option == "-h" || option == "--check" ||
                          option == "--quiet" || option == "--record-secrets";
        if (flag && hasValue) {
            return Wrong(option + " takes no value");
        }
        if (option == "--help" || option == "-h") {
            Usage(simulator);
            return velk_sim::kExitStopped;
        } else if (option == "--check") {
            checkOnly = true;
        } else if (option == "--quiet") {
            settings.quiet = true;
        } else if (option == "--record-secrets") {
            settings.recordSecrets = true;
        } else if (!takeValue()) {
            return Wrong(option.rfind("--", 0) == 0 ? option + " needs a value"
                                                    : "unknown argument '" + option + "'");
        } else if (option == "--script") {
            script = value;
        } else if (option == "--do") {
            lines.push_back(value);
        } else if (option == "--record") {
            settings.recordPath = value;
        } else if (option == "--log") {
            settings.logPath = value;
        } else if (option == "--ready-file") {
            settings.readyPath = value;
        } else if (option == "--endpoint") {
            settings.endpoint = value;
        } else if (option == "--exit-with") {
            try {
                watched = velk_sim::ParseNumber(value, "--exit-with");
            } catch (const velk_sim::ScriptError& e) {
                return Wrong(e.what());
            }
            if (watched == 0) {
                return Wrong("--exit-with needs a process ID");
            }
        } else if (option == "--threads") {
            try {
                settings.threads = velk_sim::ParseNumber(value, "--threads");
            } catch (const velk_sim::ScriptError& e) {
                return Wrong(e.what());
            }
        } else if (option == "--runtime-dir" || option == "--registry-dir" ||
                   option == "--pipe-prefix") {
            const char* name = option == "--runtime-dir"    ? "VELK_RUNTIME_DIR"
                               : option == "--registry-dir" ? "VELK_REGISTRY_DIR"
                                                            : "VELK_PIPE_PREFIX";
            if (value.empty() || !velk_sim::SetEnvironment(name, value.c_str())) {
                return Wrong("cannot set " + std::string(name) + " to '" + value + "'");
            }
        } else {
            return Wrong("unknown option '" + option + "'");
        }
    }

    std::string error;
    if (!script.empty()) {
        error = simulator.LoadFile(script);
    }
    for (size_t n = 0; error.empty() && n < lines.size(); ++n) {
        error = simulator.LoadLine("--do " + std::to_string(n + 1), lines[n]);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "velk_master_simulator: %s\n", error.c_str());
        return velk_sim::kExitUsage;
    }
    if (checkOnly) {
        std::printf("script accepted\n");
        return velk_sim::kExitStopped;
    }
    if (watched != 0 && !velk_sim::StopWhenProcessEnds(watched)) {
        std::fprintf(stderr, "velk_master_simulator: process %lu cannot be watched (ended?)\n",
                     watched);
        return velk_sim::kExitFailed;
    }
    return simulator.Run(settings);
}

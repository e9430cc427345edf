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
        "  --full                 bodies and notes whole on the log's lines (default: cut\n"
        "                         after 240 characters, with \"...\")\n"
        "  --record-secrets       write session tokens into the log and the record as they\n"
        "                         came (below). WARNING: the files then hold credentials; for\n"
        "                         tests that must see the bytes only\n"
        "  --ready-file <file>    create <file> (\"ready <process ID>\", on Windows also\n"
        "                         \"stop <name>\") once the endpoint serves; it appears\n"
        "                         whole or not at all\n"
        "  --runtime-dir <dir>    the endpoints' folder (sets VELK_RUNTIME_DIR)\n"
        "  --registry-dir <dir>   the registry store's folder (sets VELK_REGISTRY_DIR)\n"
        "  --pipe-prefix <text>   a prefix of every pipe name on Windows (sets\n"
        "                         VELK_PIPE_PREFIX); accepted and passed on elsewhere, so that\n"
        "                         one command line keeps a set of endpoints apart on both\n"
        "                         systems together with --runtime-dir\n"
        "  --exit-with <pid>      stop (as on SIGTERM) once process <pid> has ended, so that\n"
        "                         a simulator started by a test or script that dies does not\n"
        "                         live on\n"
        "  --config-dir <dir>     the folder of the configuration files that import and\n"
        "                         export requests name (default: velk-sim-config in the\n"
        "                         working folder, made by the first export)\n"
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
        "Log: one line a request, written when the request arrives (before any delay):\n"
        "  #<n> request <ID> from \"<sender>\" body <body ID> -> <answer> [<family>] <note> |\n"
        "  <body>\n"
        "<n> counts requests from 1; <answer> is what the simulator does with it: \"reply\n"
        "status <s> result <code>\" (or \"no result item\"), \"refuse code <c>\", \"silent\",\n"
        "\"malformed status <s>\" or \"crash\", then \"after <ms> ms\" when delayed; <family>\n"
        "is who answered (scripted, default, ...), <note> what it made of the request, and\n"
        "<body> the body record's dump on one line (cut unless --full). \"(missing)\" after\n"
        "the body ID: the request has no body record; \"(<error>)\" in place of sender and\n"
        "body: no request record could be read.\n"
        "Deliveries (the simulator calling a host's callback endpoint) give one line each once\n"
        "the host's answer is in (or the time-out VELK_RPC_TIMEOUT_MS has passed):\n"
        "  delivery of result <k> for <tracking ID> to <endpoint> -> <lead> <code>\n"
        "      the k-th result of a command; <lead> is the first number of the host's answer\n"
        "      (202: a client library took the command result) and <code> the result code of\n"
        "      the record after it\n"
        "  delivery of event <ID> to <endpoint> -> acknowledged\n"
        "      the host answered with its acknowledgement record (\"answered\": another record)\n"
        "  delivery of ... -> no record     the host answered without a record\n"
        "  delivery of ... -> no answer     nothing came back: gone, refused or silent\n"
        "  delivery of a message without record to <endpoint> answered | not answered\n"
        "  update event <type> for <tracking ID> to <endpoint> -> <code>\n"
        "      one event of an update run and the result code of the host's reply (\"-\" as\n"
        "      the type: a report without one); \"no record\", \"no answer\" as above\n"
        "  update for <tracking ID> ended after <n> events[, cancelled]\n"
        "      the end of an update run; cancelled: the host asked to stop\n"
        "  delivery dropped: <n> deliveries wait already\n"
        "      the queue of deliveries was full; this one was not sent\n"
        "Record: the same as JSON, one object a line. A request's object has the keys seq,\n"
        "request_id, decoded, sender, body_id, has_body, body (the body record's dump;\n"
        "body_cut when it was longer than a megabyte and is cut there), or error when no\n"
        "request record could be read; then answer (reply, refuse, silent, malformed, crash),\n"
        "status, result (a reply's result item, as an unsigned number; absent when it has\n"
        "none), refusal_code, delay_ms, family and note. A delivery's object has the key\n"
        "delivery and, by its value:\n"
        "  \"result\"   to, msg_id, tracking_id, index, answered, reply_lead (when the answer\n"
        "             began with a number), and with a reply record reply_tracking_id,\n"
        "             reply_code, reply_report_id, reply_report (the report's marker item)\n"
        "  \"event\"    to, msg_id, event_id, answered, reply_lead (likewise), and with a\n"
        "             reply record ack_record (its name ID), ack_kind, ack_result\n"
        "  \"empty\"    to, msg_id, answered (a message without record)\n"
        "  \"dropped\"  nothing else\n"
        "  \"update\"   to, tracking_id, event, answered, reply_code and, for event 1, the\n"
        "             host's output list (output_value1, output_text_units, output_groups,\n"
        "             output_pairs, output_first_raw, output_first_flag)\n"
        "  \"update end\"  tracking_id, events (how many were sent) and cancelled; one closes\n"
        "             each update run\n"
        "Numbers are decimal in the record; answered is true or false. velk_msgdump shows\n"
        "wire records the way the log and the record show bodies.\n"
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
        "Ctrl+C, Ctrl+Break, and when its stop event is set, which it makes at start (a\n"
        "process outside its console has no other way to ask): its name,\n"
        "\"Local\\velk-stop-request-<process ID>-<random>\", follows the ready line as\n"
        "\"stop event: <name>\" and goes into the ready file as \"stop <name>\". Exit status:\n"
        "0 stopped, 1 could not serve, 2 wrong options or script, 3 a scripted crash.\n",
        simulator.ScriptHelp().c_str());
}

// Only prints and hands back the exit status; the caller has to return it to end the program.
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
                          option == "--quiet" || option == "--record-secrets" || option == "--full";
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
        } else if (option == "--full") {
            settings.fullBodies = true;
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
        } else if (option == "--config-dir") {
            if (value.empty()) {
                return Wrong("--config-dir needs a folder");
            }
            settings.configDir = value;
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

// Configuration: a store of named text settings that the five configuration requests read and
// change (0x2011 get, 0x2012 set, 0x2013 reset, 0x2014 import, 0x2015 export). The layout of
// the host's record and of the report is in kConfigHelp below, which --help prints.
//
// Files are imported from and exported to one folder (--config-dir) and nowhere else: a file
// name is one plain component, and the file itself must be a regular file, reached without a
// link. A request the store cannot carry out whole changes nothing.
#include "Platform.h"
#include "Simulator.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velk_sim {
namespace {

constexpr int32_t kRequestGet = 0x2011;
constexpr int32_t kRequestSet = 0x2012;
constexpr int32_t kRequestReset = 0x2013;
constexpr int32_t kRequestImport = 0x2014;
constexpr int32_t kRequestExport = 0x2015;

// Items of the host's record (whatever its own name ID) and of the report.
constexpr uint32_t kItemName = 0x20B01;       // narrow text, repeated: a setting's name
constexpr uint32_t kItemValue = 0x20B02;      // narrow text, repeated: the value of the name before
constexpr uint32_t kItemFile = 0x20B03;       // narrow text: a file in the configuration folder
constexpr uint32_t kRecordSettings = 0x10B00; // the report: name and value pairs

// Refusals; the client reports them as 0xE0230000 with the code.
constexpr int32_t kRefusalUnknownName = 0x0011; // a name the store does not hold
constexpr int32_t kRefusalFile = 0x0012;        // import or export refused
constexpr int32_t kRefusalMalformed = 0x0013;   // the record is not one the request takes

// A value becomes one line of an exported file, and a hand-written file is small: a longer
// value or file is a wrong record.
constexpr size_t kMaxValueBytes = 4096;
constexpr size_t kMaxFileBytes = 1024 * 1024;
// Setting names and file names are short words; a longer one is a wrong record.
constexpr size_t kMaxNameChars = 128;

const char* const kConfigHelp =
    "  config <name> [<value>]    a setting of the configuration store and its default\n"
    "                             (empty without a value); adds to or changes the built-in\n"
    "                             ones: log.level 2, proxy.address (empty), update.channel\n"
    "                             stable, update.check_hours 24\n"
    "\n"
    "Configuration requests (unless an 'on' line answers them): the host's record, of any\n"
    "own name ID, holds texts under 0x20b01 (names), 0x20b02 (values, one per name, in\n"
    "the same order) and 0x20b03 (a file name).\n"
    "  0x2011 get      the named settings; all without names\n"
    "  0x2012 set      each name to its value; every name must exist\n"
    "  0x2013 reset    the named settings to their defaults; all without names\n"
    "  0x2014 import   the settings that the file lists, as lines \"<name>=<value>\"\n"
    "                  ('#' lines and empty lines ignored); every name must exist\n"
    "  0x2015 export   every setting into the file, in that form\n"
    "The reply's report (record 0x10b00) holds name and value pairs under 0x20b01 and\n"
    "0x20b02: the settings named (get, set, reset) or all of them (import, export, and\n"
    "get or reset without names). Files live in the --config-dir folder: a file name is\n"
    "letters, digits, '.', '_' and '-', not starting with '.', at most 128 characters; the\n"
    "file must be a regular file that is no link, and an exported one has no other hard\n"
    "link. Refusals: 0x11 an unknown name, 0x12 an import or export refused (bad name,\n"
    "missing or unfit file, a line that is wrong or names an unknown setting), 0x13 a\n"
    "record the request cannot take (a value missing or not text, a value of more than\n"
    "4096 bytes or with a line break). A refused request changes nothing.\n";

// A setting name: printable ASCII without '=', which ends the name on a file's line.
bool IsName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameChars) {
        return false;
    }
    for (const char c : name) {
        if (c <= ' ' || c > '~' || c == '=') {
            return false;
        }
    }
    return true;
}

// A value fits one line of a file.
bool IsValue(const std::string& value) {
    return value.size() <= kMaxValueBytes &&
           value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// One plain component: no separator, no drive, no "." or "..", nothing hidden.
bool IsFileName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameChars || name[0] == '.') {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

struct Setting {
    std::string defaultValue;
    std::string value;
};

// Why a request is refused, and the note that says so.
struct Refusal {
    int32_t code;
    std::string note;
};

class Config : public Family {
public:
    Config(Core& core) : m_core(core) {
        for (const auto& [name, value] : {std::pair<const char*, const char*>{"log.level", "2"},
                                          {"proxy.address", ""},
                                          {"update.channel", "stable"},
                                          {"update.check_hours", "24"}}) {
            m_settings[name] = Setting{value, value};
        }
    }

    const char* Name() const override { return "config"; }
    const char* ScriptHelp() const override { return kConfigHelp; }

    bool ParseLine(const ScriptLine& line) override {
        if (line.words[0] != "config") {
            return false;
        }
        if (line.words.size() < 2 || line.words.size() > 3 || !IsName(line.words[1])) {
            throw ScriptError("'config' needs a setting name (printable, no '=') and at most "
                              "one value");
        }
        const std::string value = line.words.size() == 3 ? line.words[2] : std::string();
        if (!IsValue(value)) {
            throw ScriptError("the value of '" + line.words[1] + "' is too long");
        }
        m_settings[line.words[1]] = Setting{value, value};
        return true;
    }

    bool Serve(const Request& request, Answer& answer) override {
        if (request.requestId < kRequestGet || request.requestId > kRequestExport) {
            return false;
        }
        std::vector<std::pair<std::string, std::string>> report;
        std::optional<Refusal> refused;
        if (!request.hasBody) {
            refused = Refusal{kRefusalMalformed, "no body"};
        } else {
            // One request at a time: a request changes the store whole or not at all, and two
            // exports never write one file at once.
            std::lock_guard<std::mutex> lock(m_lock);
            refused = Carry(request.requestId, request.body.Handle(), report);
        }
        if (refused) {
            answer.kind = Answer::Kind::Refuse;
            answer.refusalCode = refused->code;
            answer.note = std::move(refused->note);
            return true;
        }
        OwnedRecord settings(kRecordSettings);
        for (const auto& [name, value] : report) {
            VELK_Msg_PutString(settings.Handle(), kItemName, name.data(),
                               static_cast<uint32_t>(name.size()));
            VELK_Msg_PutString(settings.Handle(), kItemValue, value.data(),
                               static_cast<uint32_t>(value.size()));
        }
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, static_cast<int32_t>(kResultOk));
        VELK_Msg_PutInt32(answer.record.Handle(), kItemReportId,
                          static_cast<int32_t>(kRecordSettings));
        VELK_Msg_PutData(answer.record.Handle(), settings.Handle());
        if (request.describes) {
            answer.note = std::to_string(report.size()) + " setting(s)";
        }
        return true;
    }

private:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    // Carries out one request on the store (m_lock held); the report's pairs, or why not.
    std::optional<Refusal> Carry(int32_t requestId, VELK_DataHandle body, Pairs& report) {
        if (requestId == kRequestImport || requestId == kRequestExport) {
            const std::optional<std::string> file = TextItem(body, kItemFile);
            if (!file || !IsFileName(*file)) {
                return Refusal{kRefusalFile, "refused file name"};
            }
            const std::string path = (std::filesystem::path(m_core.ConfigDir()) / *file).string();
            std::optional<Refusal> refused =
                requestId == kRequestImport ? Import(path) : Export(path);
            if (refused) {
                return refused;
            }
            All(report);
            return std::nullopt;
        }

        std::vector<std::string> names;
        if (std::optional<Refusal> refused = Texts(body, kItemName, names)) {
            return refused;
        }
        for (const std::string& name : names) {
            if (m_settings.count(name) == 0) {
                return Refusal{kRefusalUnknownName, "unknown setting " + name};
            }
        }
        if (requestId == kRequestSet) {
            std::vector<std::string> values;
            if (std::optional<Refusal> refused = Texts(body, kItemValue, values)) {
                return refused;
            }
            if (names.empty() || values.size() != names.size()) {
                return Refusal{kRefusalMalformed, "names and values do not pair"};
            }
            for (const std::string& value : values) {
                if (!IsValue(value)) {
                    return Refusal{kRefusalMalformed, "a value does not fit one line"};
                }
            }
            for (size_t i = 0; i < names.size(); ++i) {
                m_settings[names[i]].value = values[i];
            }
        }
        if (names.empty()) {
            if (requestId == kRequestReset) {
                for (auto& [name, setting] : m_settings) {
                    setting.value = setting.defaultValue;
                }
            }
            All(report);
            return std::nullopt;
        }
        for (const std::string& name : names) {
            Setting& setting = m_settings[name];
            if (requestId == kRequestReset) {
                setting.value = setting.defaultValue;
            }
            report.emplace_back(name, setting.value);
        }
        return std::nullopt;
    }

    // Every text under nameId. The count is that of the items present, so it allocates no
    // more than the record already holds.
    static std::optional<Refusal> Texts(VELK_DataHandle body, uint32_t nameId,
                                        std::vector<std::string>& out) {
        uint32_t count = 0;
        VELK_Msg_GetSizeOf(body, nameId, &count);
        for (uint32_t i = 0; i < count; ++i) {
            std::optional<std::string> text = TextItem(body, nameId, i);
            if (!text) {
                return Refusal{kRefusalMalformed, "an item that is no text"};
            }
            out.push_back(std::move(*text));
        }
        return std::nullopt;
    }

    void All(Pairs& report) const {
        for (const auto& [name, setting] : m_settings) {
            report.emplace_back(name, setting.value);
        }
    }

    std::optional<Refusal> Import(const std::string& path) {
        std::string content;
        if (!ReadPlainFile(path, kMaxFileBytes, content)) {
            return Refusal{kRefusalFile, "cannot import " + path};
        }
        Pairs read;
        size_t lineNo = 0;
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            end = end == std::string::npos ? content.size() : end;
            std::string line = content.substr(start, end - start);
            start = end + 1;
            ++lineNo;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || line[0] == '#') {
                continue;
            }
            const size_t eq = line.find('=');
            const std::string name = line.substr(0, eq);
            if (eq == std::string::npos || m_settings.count(name) == 0 ||
                !IsValue(line.substr(eq + 1))) {
                return Refusal{kRefusalFile,
                               "line " + std::to_string(lineNo) + " of " + path + " refused"};
            }
            read.emplace_back(name, line.substr(eq + 1));
        }
        for (const auto& [name, value] : read) {
            m_settings[name].value = value;
        }
        return std::nullopt;
    }

    std::optional<Refusal> Export(const std::string& path) const {
        std::string content = "# settings of the master simulator's configuration store\n";
        for (const auto& [name, setting] : m_settings) {
            content += name + "=" + setting.value + "\n";
        }
        std::error_code ignored; // a folder that cannot be made fails the write below
        std::filesystem::create_directories(m_core.ConfigDir(), ignored);
        if (!WritePlainFile(path, content)) {
            return Refusal{kRefusalFile, "cannot export " + path};
        }
        return std::nullopt;
    }

    Core& m_core;
    std::mutex m_lock;
    // Name -> setting. Defaults come from the script before the server starts; afterwards
    // guarded by m_lock, and only values change: the set of names is fixed.
    std::map<std::string, Setting> m_settings;
};

} // namespace

std::unique_ptr<Family> MakeConfig(Core& core) {
    return std::make_unique<Config>(core);
}

} // namespace velk_sim

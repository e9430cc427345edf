// Scripted answers: "on <request ID> <answer>" fixes what a request ID gets, whatever family
// would otherwise answer it. Asked first, so that a script can make any request fail.
#include "Simulator.h"

#include <map>

namespace velk_sim {
namespace {

class ScriptedAnswers : public Family {
public:
    const char* Name() const override { return "scripted"; }

    const char* ScriptHelp() const override {
        return "  on <request ID> <answer>   every request of that ID gets <answer>\n";
    }

    bool ParseLine(const ScriptLine& line) override {
        if (line.words[0] != "on") {
            return false;
        }
        if (line.words.size() < 2) {
            throw ScriptError("'on' needs a request ID and an answer");
        }
        const auto id = static_cast<int32_t>(ParseNumber(line.words[1], "a request ID"));
        ScriptedAnswer scripted = ScriptedAnswer::Parse(line, 2);
        const auto [it, added] = m_answers.try_emplace(id, Entry{line.where, scripted});
        if (!added) {
            throw ScriptError("request ID " + line.words[1] + " has its answer already (" +
                              it->second.where + ")");
        }
        return true;
    }

    bool Serve(const Request& request, Answer& answer) override {
        const auto it = m_answers.find(request.requestId);
        if (it == m_answers.end()) {
            return false;
        }
        it->second.scripted.Build(answer);
        return true;
    }

private:
    struct Entry {
        std::string where; // the script line that gave it
        ScriptedAnswer scripted;
    };
    // Filled before the server starts, only read while it serves: no lock needed.
    std::map<int32_t, Entry> m_answers;
};

} // namespace

std::unique_ptr<Family> MakeScriptedAnswers(Core& /*core*/) {
    return std::make_unique<ScriptedAnswers>();
}

} // namespace velk_sim

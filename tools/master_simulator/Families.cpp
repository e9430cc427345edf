// The request families, in the order the core asks them for an answer. A family is one source
// file with its maker; adding one is its maker's declaration and one line in the list below.
#include "Simulator.h"

namespace velk_sim {

std::unique_ptr<Family> MakeScriptedAnswers(Core& core);
std::unique_ptr<Family> MakeRegistration(Core& core);
std::unique_ptr<Family> MakeContexts(Core& core);
std::unique_ptr<Family> MakeCommands(Core& core);

std::vector<std::unique_ptr<Family>> MakeFamilies(Core& core) {
    std::vector<std::unique_ptr<Family>> families;
    // First, so that a scripted answer overrides any family's own.
    families.push_back(MakeScriptedAnswers(core));
    families.push_back(MakeRegistration(core));
    families.push_back(MakeContexts(core));
    families.push_back(MakeCommands(core));
    return families;
}

} // namespace velk_sim

// The request families, in the order the core asks them for an answer. A family is one source
// file with its maker; adding one is its maker's declaration and one line in the list below.
#include "Simulator.h"

namespace velk_sim {

std::unique_ptr<Family> MakeScriptedAnswers(Core& core);

std::vector<std::unique_ptr<Family>> MakeFamilies(Core& core) {
    std::vector<std::unique_ptr<Family>> families;
    // First, so that a scripted answer overrides any family's own.
    families.push_back(MakeScriptedAnswers(core));
    return families;
}

} // namespace velk_sim

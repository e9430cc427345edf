// The request families, in the order the core asks them for an answer. A family is one source
// file with its maker; adding one is its maker's declaration and one line in the list below.
#include "Deliveries.h"
#include "Simulator.h"

namespace velk_sim {

std::unique_ptr<Family> MakeScriptedAnswers(Core& core);
std::unique_ptr<Family> MakeCommandResults(std::shared_ptr<Deliverer> deliverer);
std::unique_ptr<Family> MakeEvents(std::shared_ptr<Deliverer> deliverer);

std::vector<std::unique_ptr<Family>> MakeFamilies(Core& core) {
    std::vector<std::unique_ptr<Family>> families;
    // First, so that a scripted answer overrides any family's own.
    families.push_back(MakeScriptedAnswers(core));
    // Both send to the hosts' callback endpoints through one set of delivery threads, which
    // the families share: the last of them to go stops it.
    auto deliverer = std::make_shared<Deliverer>(core);
    families.push_back(MakeCommandResults(deliverer));
    // Last: it refuses the control lines that no family before it took.
    families.push_back(MakeEvents(deliverer));
    return families;
}

} // namespace velk_sim

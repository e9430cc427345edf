// The request families, in the order the core asks them for an answer. A family is one source
// file with its maker; adding one is its maker's declaration and one line in the list below.
#include "Deliveries.h"
#include "Simulator.h"

namespace velk_sim {

std::unique_ptr<Family> MakeScriptedAnswers(Core& core);
std::unique_ptr<Family> MakeCommandResults(std::shared_ptr<Deliverer> deliverer);
std::unique_ptr<Family> MakeUpdateRuns(std::shared_ptr<Deliverer> deliverer);
std::unique_ptr<Family> MakeEvents(std::shared_ptr<Deliverer> deliverer);
std::unique_ptr<Family> MakeRegistration(Core& core);
std::unique_ptr<Family> MakeContexts(Core& core);
std::unique_ptr<Family> MakeConfig(Core& core);
std::unique_ptr<Family> MakeCommands(Core& core);

std::vector<std::unique_ptr<Family>> MakeFamilies(Core& core) {
    std::vector<std::unique_ptr<Family>> families;
    // First, so that a scripted answer overrides any family's own.
    families.push_back(MakeScriptedAnswers(core));
    families.push_back(MakeRegistration(core));
    families.push_back(MakeContexts(core));
    families.push_back(MakeConfig(core));
    // All three send to the hosts' callback endpoints through one set of delivery threads, which
    // they share. None answers a command or an event request itself: they only schedule
    // deliveries and keep registrations, and leave the answer to the families after them.
    auto deliverer = std::make_shared<Deliverer>(core);
    families.push_back(MakeCommandResults(deliverer));
    families.push_back(MakeUpdateRuns(deliverer));
    // The last to take control lines: it refuses those that no family before it took.
    families.push_back(MakeEvents(deliverer));
    // Last: it takes every command record that no family before it took.
    families.push_back(MakeCommands(core));
    return families;
}

} // namespace velk_sim

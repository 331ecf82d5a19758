/*
 * Holds one relay for the whole process: install() hands it over and installed() gives callers a
 * share of it.
 */
#include "devices/AgentCommandRelay.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<AgentCommandRelay> installedAgentCommandRelay;

}  // namespace

void AgentCommandRelay::install(std::shared_ptr<AgentCommandRelay> relay) { installedAgentCommandRelay.install(std::move(relay)); }

std::shared_ptr<AgentCommandRelay> AgentCommandRelay::installed() { return installedAgentCommandRelay.current(); }

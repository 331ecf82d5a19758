#pragma once
// AgentCommandRelay: where the command controller of another computer's agent sends its commands.
// Such a device (connection type 13, "rs") has no line of its own: its commands go over the sync
// streams the sync layer holds, which installs the relay at start-up. Until one is installed a
// command for such a device is not sent, and is reported so.
//
//   AgentCommandRelay::install(std::make_shared<SyncAgentCommandRelay>());
//   if (const auto relay = AgentCommandRelay::installed()) sent = relay->sendAgentCommand(name, code, agent, address);
//
// Threads: install() at start-up; installed() from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class AgentCommandRelay {
public:
    virtual ~AgentCommandRelay() = default;
    // The command (its name), its code as the parameter, the agent's sender identifier (the device's
    // "persistent") and its address. Whether it went on its way.
    virtual bool sendAgentCommand(std::string_view command, const std::optional<std::string>& param,
                                  const std::optional<std::string>& agent, const std::optional<std::string>& address) = 0;

    static void install(std::shared_ptr<AgentCommandRelay> relay);
    static std::shared_ptr<AgentCommandRelay> installed();
};

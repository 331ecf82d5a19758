#pragma once
// What the handset window is told: the visible-device list changed (sender: the record that
// changed, or nothing for the whole list; isNew: a record was added), and the bytes the sync
// object reported. The window implements it; the application delegate forwards to the window.

#include <cstdint>
#include <optional>
#include <string>

class AgentWindowProtocol {
public:
    virtual ~AgentWindowProtocol() = default;
    virtual void updatedList(const std::optional<std::string>& sender, bool isNew) = 0;
    virtual void displayBandwidth(std::uint64_t bytes) = 0;
};

#pragma once
// CommandLabels: the command labels of the hub (CommandLabelHost, owned by config and read by the
// folders below the remote layouts, such as the receiver parsers): button texts from the remote
// layouts, codes and parameter formats from the device's code set, item names from its hub
// manifest, and parameters in the form a person reads.
//
//   CommandLabels::installIntoLowerLayers();   // once, at start-up
//   CommandLabelHost::current().userVisibleCommand("Hdmi1")   -> "HDMI1"
//
// Threads: any; every answer is a lookup.

#include "config/CommandLabelHost.h"

class CommandLabels final : public CommandLabelHost {
public:
    std::string userVisibleCommand(std::string_view command) override;
    Value codeForCommand(const Dictionary& device, std::string_view command) override;
    std::int64_t paramFormat(std::string_view command, const Dictionary& device) override;
    Value manifestFromDevice(const Dictionary& device, std::int64_t format) override;
    std::optional<std::string> areaNameForAddress(std::string_view address, const Value& manifest) override;
    std::optional<std::string> outputNameForAddress(std::string_view address, const Value& manifest) override;
    std::optional<std::string> normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID, std::int64_t format) override;

    static void installIntoLowerLayers();
};

#pragma once
// What a command label (TovrinStrings::commandLabel) asks of the folders above config: the button
// text of a command (remotes), the device's code for it and its parameter format (codesets and
// activities), the device's hub manifest and its item names (integrations), and the readable form
// of a native parameter text (activities). The program that has those folders installs it at
// start-up, as with TovrinConfigurationHosts.h; until then a label is built from what config knows:
// the command name as its text, no code, no manifest, parameters as stored.
//
// Threads: install() before use; current() from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinConfigurationHosts.h"
#include "platform/Value.h"

class CommandLabelHost : public InstalledConfigurationHost<CommandLabelHost> {
public:
    virtual ~CommandLabelHost() = default;

    // The text a button shows for the command.
    virtual std::string userVisibleCommand(std::string_view command) { return std::string(command); }
    // The code of the command in the device's code set: a text, data, or nil.
    virtual Value codeForCommand(const Dictionary& device, std::string_view command) {
        (void)device, (void)command;
        return Value();
    }
    // The command's parameter format in the device's code set; 0 when there is none.
    virtual std::int64_t paramFormat(std::string_view command, const Dictionary& device) {
        (void)command, (void)device;
        return 0;
    }
    // The device's hub manifest (an array of sections), or nil.
    virtual Value manifestFromDevice(const Dictionary& device, std::int64_t format) {
        (void)device, (void)format;
        return Value();
    }
    // The name of the manifest's area, or output, at an address; nothing when there is none.
    virtual std::optional<std::string> areaNameForAddress(std::string_view address, const Value& manifest) {
        (void)address, (void)manifest;
        return std::nullopt;
    }
    virtual std::optional<std::string> outputNameForAddress(std::string_view address, const Value& manifest) {
        (void)address, (void)manifest;
        return std::nullopt;
    }
    // A native parameter text as a person reads it; paramID counts from 0.
    virtual std::optional<std::string> normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID,
                                                            std::int64_t format) {
        (void)paramID, (void)format;
        return text;
    }
};

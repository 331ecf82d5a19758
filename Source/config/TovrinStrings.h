#pragma once
// TovrinStrings: the texts settings screens show for numbers and command names stored in the
// configuration: delay and repeat options of commands, how a URL action opens, DISH timer types,
// feedback names, suggested room names and a readable label for a command with its parameters.
//
//   TovrinStrings::getDelayOptionString(8)   -> "1.5 seconds"; nothing for 22 or -1
//   TovrinStrings::feedbackName(3)           -> "Mute"; "Unknown Feedback" for a code without a name
//   TovrinStrings::commandLabel({.command = "POWER TOGGLE", .device = tracked, .power = true})
//                                            -> "Power Off (Track State)" for a device with "trackpower"
//
// A command label needs the folders above config (button texts, code sets, manifests, parameter
// formats): it asks them through CommandLabelHost, which the program installs at start-up.
//
// The texts are English only: there is no translation table, so each text is its own key.
// Every operation may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinConfigurationHosts.h"
#include "platform/Value.h"

class TovrinStrings {
public:
    static std::optional<std::string> getDelayOptionString(std::int64_t value);
    static std::optional<std::string> getRepeatOptionString(std::int64_t value);
    static std::optional<std::string> getURLOpenOptionString(std::int64_t value);
    static std::optional<std::string> getDISHTimerTypeString(std::int64_t value);
    static std::string feedbackName(std::int64_t code);
    // The 23 suggested room names, in order.
    static Array getDefaultRoomNameArray();
    // No value texts are provided for home-automation values.
    static std::optional<std::string> hkValueStringForNumber(const Value& number, const Value& type);

    struct CommandLabelRequest {
        std::string command{};
        std::optional<std::string> param1 = std::nullopt;
        std::optional<std::string> param2 = std::nullopt;
        std::optional<std::string> param3 = std::nullopt;
        Dictionary device = Dictionary::make();
        Dictionary dict = Dictionary::make();  // the command's action record
        bool power = false;                     // the tracked power state is on
        bool manifest = false;                  // show the first parameter
    };
    // The label of a command as an action list shows it; not translated.
    static std::string commandLabel(const CommandLabelRequest& request);
};

#pragma once
// The two partners of a command controller.
//
// CommandControllerDelegate: how a controller reports to the rest of the hub. Every call is made on
// the controller's run loop, one at a time. The first five are the ones every delegate must answer;
// the others have empty defaults. A controller without an explicit delegate reports to
// CommandController::sharedDelegate() (the activity layer installs itself there).
//
//   willSendCommand        just before the head entry is written; false abandons it
//   didHandleCommand       once per named entry: written (sent true), or dropped (sent false)
//   received               each reply, with the name, params and device of the last command
//   connectionTimedOut     the sixth connect time-out in a row; the queue is flushed right after
//   lastCommandFailed      an HTTP device answered the last command with an error status
//   shouldLogAbandonedCommand   after willSendCommand said no: true reports it as handled
//   receivedCookie, receivedRedirect, requestUserInput   HTTP and plug-in extras
//   connectFailed          the controller cannot reach its device (bad address or port, unknown
//                          method, host name that does not resolve); the error says which
//
// CommandControllerPlugin: a device plug-in that owns a device's session logic (probe, pairing,
// login, configuration, translation) while the controller keeps the socket, queue and timers.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

class CommandController;

class CommandControllerDelegate {
public:
    virtual ~CommandControllerDelegate() = default;

    virtual bool commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) = 0;
    virtual void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) = 0;
    // `received` is data or a string; name, params and device are nil in learn mode.
    virtual bool commandControllerReceived(CommandController& controller, const Value& received, const Value& commandName,
                                           const Value& params, const Value& device) = 0;
    virtual void commandControllerConnectionTimedOutToAddress(CommandController& controller, const std::string& address) = 0;
    virtual void commandControllerLastCommandFailedWithError(CommandController& controller, const Value& lastCommand,
                                                             std::uint64_t errorCode) = 0;

    // Optional: a delegate that does not override one answers as if it were absent.
    virtual std::optional<bool> commandControllerShouldLogAbandonedCommand(CommandController&, const MutableDictionary&) {
        return std::nullopt;
    }
    virtual void commandControllerReceivedCookie(CommandController&, const std::string& /*cookie*/, const Value& /*device*/) {}
    virtual void commandControllerReceivedRedirect(CommandController&, const std::string& /*url*/, const Value& /*name*/,
                                                   const Value& /*params*/, const Value& /*device*/) {}
    // False: the delegate cannot ask the user.
    virtual bool commandControllerRequestUserInputWithReason(CommandController&, const std::string& /*reason*/,
                                                             const Value& /*device*/) {
        return false;
    }
    virtual void commandControllerConnectFailed(CommandController&, const Error& /*error*/) {}
};

class CommandControllerPlugin {
public:
    virtual ~CommandControllerPlugin() = default;

    virtual void pluginDetach() = 0;
    virtual bool pluginRequiresProbe() = 0;
    virtual bool pluginRequiresPairing() = 0;
    virtual bool pluginRequiresLogin() = 0;
    virtual bool pluginRequiresConfig() = 0;
    virtual bool pluginWantsWrite() = 0;
    virtual double pluginCommandTimeoutDuration() = 0;  // 0: no idle time-out
    virtual Dictionary device() = 0;

    virtual bool pluginIsProbeComplete() { return true; }
    virtual bool pluginIsPairComplete() { return true; }
    virtual bool pluginIsLoginComplete() { return true; }
    virtual bool pluginIsConfigComplete() { return true; }
    // One pass of a step: input nil when the step starts or repeats. False with *outError set fails.
    virtual bool pluginHandleProbeExchange(const Value& /*input*/, Value* /*outData*/, Error* /*outError*/) { return true; }
    virtual bool pluginHandlePairExchange(const Value& /*input*/, Value* /*outData*/, Error* /*outError*/) { return true; }
    virtual bool pluginPairProvideUserInput(const std::string& /*input*/) { return false; }
    virtual bool pluginHandleLoginExchange(const Value& /*input*/, Value* /*outData*/, Error* /*outError*/) { return true; }
    virtual bool pluginHandleConfigExchange(const Value& /*input*/, Value* /*outData*/, Error* /*outError*/) { return true; }
    // Absent answers (nullopt) mean the plug-in does not implement the operation.
    virtual std::optional<bool> pluginHandleControllerToHostCommand(const MutableDictionary& /*command*/, Array* /*outHostCommands*/,
                                                                    Error* /*outError*/) {
        return std::nullopt;
    }
    virtual std::optional<bool> pluginHandleHostToControllerData(const Value& /*input*/, Value* /*outData*/, Error* /*outError*/) {
        return std::nullopt;
    }
    // After a time-out: a value reopens on the returned port; nothing gives up.
    virtual std::optional<std::uint16_t> pluginShouldReopenForTimeout(bool /*openCompleted*/) { return std::nullopt; }
    virtual void pluginRemoteClosed() {}
    virtual void pluginWriteError(int /*errnoValue*/) {}
};

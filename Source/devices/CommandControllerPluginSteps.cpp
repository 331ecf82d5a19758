// Driving a device plug-in: its session steps (probe, pairing, login, configuration) and the
// translation of commands and replies once they are done.
#include "devices/CommandController.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Error codes of a step's exchange.
constexpr std::int64_t kNeedsMoreInput = 1;
constexpr std::int64_t kNeedsPairing = 2;
constexpr std::int64_t kNeedsUserInput = 3;

// Guards against a plug-in that keeps wanting to write without ever completing its step.
constexpr int kMaximumPassesPerTurn = 64;

}  // namespace

CommandController::PluginStep CommandController::currentPluginStep() const {
    if (!plugin_) return PluginStep::None;
    if (plugin_->pluginRequiresProbe() && !plugin_->pluginIsProbeComplete()) return PluginStep::Probe;
    if (plugin_->pluginRequiresPairing() && !plugin_->pluginIsPairComplete()) return PluginStep::Pair;
    if (plugin_->pluginRequiresLogin() && !plugin_->pluginIsLoginComplete()) return PluginStep::Login;
    if (plugin_->pluginRequiresConfig() && !plugin_->pluginIsConfigComplete()) return PluginStep::Config;
    return PluginStep::None;
}

namespace {

const char* stepName(CommandController::PluginStep step) {
    switch (step) {
    case CommandController::PluginStep::Probe: return "probe";
    case CommandController::PluginStep::Pair: return "pair";
    case CommandController::PluginStep::Login: return "login";
    case CommandController::PluginStep::Config: return "config";
    case CommandController::PluginStep::None: break;
    }
    return "control";
}

}  // namespace

bool CommandController::pluginStepPending(PluginStep step) const {
    switch (step) {
    case PluginStep::Probe: return plugin_->pluginRequiresProbe() && !plugin_->pluginIsProbeComplete();
    case PluginStep::Pair: return plugin_->pluginRequiresPairing() && !plugin_->pluginIsPairComplete();
    case PluginStep::Login: return plugin_->pluginRequiresLogin() && !plugin_->pluginIsLoginComplete();
    case PluginStep::Config: return plugin_->pluginRequiresConfig() && !plugin_->pluginIsConfigComplete();
    case PluginStep::None: break;
    }
    return false;
}

// A refused exchange: every refusal ends this turn; what else happens depends on the step.
void CommandController::pluginStepRefused(PluginStep step, const Error& error) {
    if (error.code == kNeedsMoreInput) return;  // the socket keeps reading: the next bytes continue the step
    if (error.code == kNeedsPairing && (step == PluginStep::Probe || step == PluginStep::Login)) {
        pluginStartPair();
        return;
    }
    if (error.code == kNeedsUserInput && step == PluginStep::Pair) {
        CommandControllerDelegate* target = delegate();
        const std::string reason = error.userInfo.stringForKey("NSLocalizedDescription").value_or(error.description);
        if (target && target->commandControllerRequestUserInputWithReason(*this, reason, Value(plugin_->device()))) {
            pluginAwaitsUserInput_ = true;
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextController, "%@: plugin waiting for user input", description());
        } else {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin needs user input that cannot be provided", description());
            DebugBreak::debugBreak();
        }
        return;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin %@ error: %@", description(), std::string(stepName(step)), error);
    close(false);
}

// One step's exchanges; false when the turn ends here (a refusal, or the step waits).
bool CommandController::runPluginStep(PluginStep step, Value& input) {
    for (int pass = 0; pass < kMaximumPassesPerTurn; ++pass) {
        Value out;
        Error error;
        bool succeeded = false;
        switch (step) {
        case PluginStep::Probe: succeeded = plugin_->pluginHandleProbeExchange(input, &out, &error); break;
        case PluginStep::Pair: succeeded = plugin_->pluginHandlePairExchange(input, &out, &error); break;
        case PluginStep::Login: succeeded = plugin_->pluginHandleLoginExchange(input, &out, &error); break;
        case PluginStep::Config: succeeded = plugin_->pluginHandleConfigExchange(input, &out, &error); break;
        case PluginStep::None: return true;
        }
        input = Value();  // what arrived belongs to the first exchange only
        if (!succeeded) {
            pluginStepRefused(step, error);
            return false;
        }
        if (out) sendPluginCommandData(out);
        if (isDetached_ || !plugin_) return false;
        if (!plugin_->pluginWantsWrite() || !pluginStepPending(step)) return true;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin %@ step keeps writing without completing", description(),
                     std::string(stepName(step)));
    return false;
}

// The step machine: probe, pairing, login, configuration, then control; entered with what
// arrived (or nothing) at the step `from`.
void CommandController::runPluginSteps(const Value& input, PluginStep from) {
    if (!plugin_ || isDetached_) return;
    Value remaining = input;
    static constexpr PluginStep kOrder[] = {PluginStep::Probe, PluginStep::Pair, PluginStep::Login, PluginStep::Config};
    for (std::size_t position = 0; position < std::size(kOrder); ++position) {
        const PluginStep step = kOrder[position];
        if (static_cast<int>(step) < static_cast<int>(from) || !pluginStepPending(step)) continue;
        if (!runPluginStep(step, remaining)) return;
        if (plugin_->pluginWantsWrite()) continue;  // the step completed with more to say: on to the next
        // The step is over for now; a finished one starts the step that follows it.
        if (step == PluginStep::Probe) {
            if (plugin_->pluginRequiresPairing() && plugin_->pluginIsPairComplete() && pluginStepPending(PluginStep::Login)) pluginStartLogin();
        } else if (step == PluginStep::Pair) {
            if (!pluginStepPending(PluginStep::Pair) && pluginStepPending(PluginStep::Login)) pluginStartLogin();
        } else if (step == PluginStep::Login) {
            if (!pluginStepPending(PluginStep::Login) && pluginStepPending(PluginStep::Config)) pluginStartConfig();
        }
        return;
    }

    // Control: the device's bytes become replies for the delegate.
    for (int pass = 0; pass < kMaximumPassesPerTurn; ++pass) {
        Value out;
        Error error;
        const std::optional<bool> handled = plugin_->pluginHandleHostToControllerData(remaining, &out, &error);
        if (!handled) {
            if (remaining) receivedData(remaining);
            return;
        }
        remaining = Value();
        if (*handled) {
            if (out) receivedData(out);
        } else if (error.code != kNeedsMoreInput) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin control error: %@", description(), error);
            close(false);
            return;
        }
        if (isDetached_ || !plugin_ || !plugin_->pluginWantsWrite()) return;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin control step keeps writing", description());
}

void CommandController::pluginStartProbe() { runPluginSteps(Value(), PluginStep::Probe); }
// A stage start runs from its own step: a probe that asks for pairing must not be asked again first.
void CommandController::pluginStartPair() { runPluginSteps(Value(), PluginStep::Pair); }
void CommandController::pluginStartLogin() { runPluginSteps(Value(), PluginStep::Login); }
void CommandController::pluginStartConfig() { runPluginSteps(Value(), PluginStep::Config); }

void CommandController::pluginContinuePairWithUserInput(const std::string& input) {
    if (!plugin_) return;
    // Only a pairing that asked gets an answer; the input (a PIN) never reaches the log.
    if (!pluginAwaitsUserInput_) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: plugin user input dropped: none was asked for", description());
        return;
    }
    pluginAwaitsUserInput_ = false;
    if (!plugin_->pluginPairProvideUserInput(input)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin invalid user state", description());
    }
    runPluginSteps(Value());
}

bool CommandController::translatePluginCommand(const MutableDictionary& head) {
    Array hostCommands = Array::make();
    Error error;
    const std::optional<bool> translated = plugin_->pluginHandleControllerToHostCommand(head, &hostCommands, &error);
    if (!translated) return true;  // written as it is
    if (!*translated) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: plugin error: %@", description(), error);
        close(false);
        return false;
    }
    // The named entry is done once its host entries are queued; they go out next, untranslated.
    updateDelegate(true);
    removeEntryAt(0);
    std::size_t position = 0;
    for (const Value& hostCommand : hostCommands) {
        if (const std::optional<Dictionary> entry = hostCommand.asDictionary()) {
            MutableDictionary host = entry->mutableCopy();
            host.setObject(true, "plugin");
            insertEntry(host, position++);
        }
    }
    return true;
}

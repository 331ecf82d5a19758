// Driving a device plug-in: its session steps (probe, pairing, login, configuration) and the
// translation of commands and replies once they are done.
#include "devices/CommandController.h"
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

void CommandController::runPluginSteps(const Value& input) {
    Value passInput = input;
    for (int pass = 0; pass < kMaximumPassesPerTurn && plugin_ && !isDetached_; ++pass) {
        const PluginStep step = currentPluginStep();
        if (step == PluginStep::None) return;
        Value out;
        Error error;
        bool succeeded = false;
        switch (step) {
        case PluginStep::Probe: succeeded = plugin_->pluginHandleProbeExchange(passInput, &out, &error); break;
        case PluginStep::Pair: succeeded = plugin_->pluginHandlePairExchange(passInput, &out, &error); break;
        case PluginStep::Login: succeeded = plugin_->pluginHandleLoginExchange(passInput, &out, &error); break;
        case PluginStep::Config: succeeded = plugin_->pluginHandleConfigExchange(passInput, &out, &error); break;
        case PluginStep::None: return;
        }
        passInput = Value();
        if (!succeeded) {
            if (error.code == kNeedsMoreInput) return;  // the next bytes continue the step
            if (error.code == kNeedsPairing && step == PluginStep::Probe) {
                pluginStartPair();
                return;
            }
            if (error.code == kNeedsUserInput && step == PluginStep::Pair) {
                CommandControllerDelegate* target = delegate();
                if (target && target->commandControllerRequestUserInputWithReason(*this, error.description, Value(plugin_->device()))) {
                    TovrinLogMessage(3, TovrinLogContextController, "%@: plugin waiting for user input", description());
                } else {
                    TovrinLogMessage(1, TovrinLogContextController, "%@: plugin needs user input that cannot be provided", description());
                }
                return;
            }
            TovrinLogMessage(1, TovrinLogContextController, "%@: plugin error: %@", description(), error);
            close(false);
            return;
        }
        if (out) sendPluginCommandData(out);
        // Another pass while the plug-in has more to say, or when the step just finished and the
        // next one starts.
        const bool stepDone = currentPluginStep() != step;
        if (!stepDone && !plugin_->pluginWantsWrite()) return;
    }
}

void CommandController::pluginStartProbe() { runPluginSteps(Value()); }
void CommandController::pluginStartPair() { runPluginSteps(Value()); }
void CommandController::pluginStartLogin() { runPluginSteps(Value()); }
void CommandController::pluginStartConfig() { runPluginSteps(Value()); }

void CommandController::pluginContinuePairWithUserInput(const std::string& input) {
    if (!plugin_) return;
    if (!plugin_->pluginPairProvideUserInput(input)) {
        TovrinLogMessage(1, TovrinLogContextController, "%@: plugin invalid user state: %@", description(), input);
    }
    runPluginSteps(Value());
}

bool CommandController::translatePluginCommand(const MutableDictionary& head) {
    Array hostCommands = Array::make();
    Error error;
    const std::optional<bool> translated = plugin_->pluginHandleControllerToHostCommand(head, &hostCommands, &error);
    if (!translated) return true;  // written as it is
    if (!*translated) {
        TovrinLogMessage(1, TovrinLogContextController, "%@: plugin error: %@", description(), error);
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

bool CommandController::pluginTakesReceivedData(const Bytes& bytes, Value* controllerData) {
    if (currentPluginStep() != PluginStep::None) {
        runPluginSteps(Value(bytes));
        return true;
    }
    Value out;
    Error error;
    const std::optional<bool> handled = plugin_->pluginHandleHostToControllerData(Value(bytes), &out, &error);
    if (!handled) return false;  // the plug-in leaves replies alone
    if (!*handled) {
        if (error.code != kNeedsMoreInput) {
            TovrinLogMessage(1, TovrinLogContextController, "%@: plugin control error: %@", description(), error);
            close(false);
        }
        return true;
    }
    *controllerData = out;
    return false;
}

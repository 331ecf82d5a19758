// A WebSocket TV's pointer socket: a child controller on the path the TV gives, which carries the
// TV's button and pointer messages.
#include "devices/CommandController.h"
#include "devices/CommandControllerConnection.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"

namespace {

constexpr const char* kPointerPathRequest = ".AUTH 2 STATUS";
constexpr std::int64_t kErrorPointerSocketBusy = 26;

}  // namespace

std::optional<CommandController::SendResult> CommandController::divertToPointerSocket(
    const std::string& name, const Value& code, const Dictionary& device, const CommandSendOptions& options,
    const std::optional<Dictionary>& params, const Dictionary& controlKeys) {
    const std::string* text = code.stringPointer();
    if (controllerType_ != TypeWebSocket || codeSetUUID_ != kCodeSetLGWebOS || !text || !text->starts_with("type:")) return std::nullopt;
    if (isChild_) {
        if (wsURL_) return std::nullopt;  // the path is known: it goes out here
        return holdUntilPointerPath(HeldCommand{name, device, options, params, controlKeys});
    }
    if (!childController_) {
        std::shared_ptr<CommandController> child = initWithDevice(device);
        child->isChild_ = true;
        child->wsURL_ = webSocketsChildURL_;
        child->parentController_ = weak_from_this();
        child->superDelegate_ = superDelegate_;
        child->timings_ = timings_;
        childController_ = std::move(child);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "cc:sendCommand: child controller created");
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sendCommand: %@ - diverted to child controller", description(), name);
    // The TV gives the path on this connection: it is opened (and asks for the path as it opens),
    // or, already open, asked.
    connect();
    askForWebSocketsChildURL(device);
    // The caller services this queue, not the child's: the child's step goes to its own timer.
    return childController_->sendCommand(name, device, options, params, controlKeys, DueStep::timer);
}

// A TV that is slow to give the path must not gather presses without end, nor replay a minute of
// them at once: past the cap a press is refused, and reported not sent.
CommandController::SendResult CommandController::holdUntilPointerPath(HeldCommand command) {
    if (pendingCommands_.size() >= maximumHeldPointerCommands) {
        reportUnsent(command.name, command.device, command.params.value_or(Dictionary::make()));
        return notSent(command.name, kErrorPointerSocketBusy, "the TV has not given its pointer socket yet");
    }
    pendingCommands_.push_back(std::move(command));
    return SendResult{};
}

void CommandController::askForWebSocketsChildURL(const Dictionary& device) {
    if (webSocketsChildURL_ || isDetached_) return;
    for (const Value& entry : outputArray_) {
        const Value entryName = entry.objectForKey("name");
        if (entryName == Value(kPointerPathRequest) || entryName == Value("AUTH 2")) return;
    }
    sendCommand(kPointerPathRequest, device, std::nullopt);
}

void CommandController::setWebSocketsChildURL(std::optional<std::string> path) {
    if (path && path->empty()) path.reset();
    webSocketsChildURL_ = std::move(path);
    if (!childController_ || !webSocketsChildURL_) return;
    childController_->wsURL_ = webSocketsChildURL_;
    // The held commands go the way every command goes, now to a child that knows its path.
    std::vector<HeldCommand> held = std::move(childController_->pendingCommands_);
    childController_->pendingCommands_.clear();
    for (const HeldCommand& command : held) sendCommand(command.name, command.device, command.options, command.params, command.controlKeys);
}

void CommandController::pointerSocketClosed(const CommandController& child) {
    if (childController_.get() != &child) return;
    webSocketsChildURL_.reset();
    // The child is inside its own close(): it goes from the loop, reporting what it still held.
    runLoop_->perform([gone = std::move(childController_)] { gone->detach(); });
}

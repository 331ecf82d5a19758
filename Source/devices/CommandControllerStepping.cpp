// Stepping the queue, writing its head, stopping held commands, closing, port hopping and the
// handling of socket errors.
#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/TovrinConfiguration.h"
#include "devices/AgentCommandRelay.h"
#include "devices/CommandControllerConnection.h"
#include "devices/CommandControllerReceiveState.h"
#include "devices/HeldFollowUps.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Timer.h"

namespace {

// The value of `key` in a queue entry, read in place (nullptr when absent): the entry's fields are
// few, so a scan finds it sooner than a lookup, and no copy of the value is made.
const Value* fieldOf(const Dictionary& entry, std::string_view key) {
    for (const DictionaryEntry& field : entry) {
        if (std::string_view(field.key) == key) return &field.value;
    }
    return nullptr;
}

bool hasName(const Dictionary& entry) {
    const Value* name = fieldOf(entry, "name");
    return name && name->isString();
}

bool hasName(const Value& entry) {
    const std::optional<Dictionary> record = entry.asDictionary();
    return record && hasName(*record);
}

}  // namespace

// --- Writing the head ---------------------------------------------------------------------------

void CommandController::serviceOutput() {
    if (isDetached_) return;
    settleHeldFollowUp();
    // A running output timer (a post delay) owns the next servicing.
    if (outputTimerArmed_.load() && !outputTimerFiring_) return;
    if (outputArray_.count() == 0) return;
    if (!connection_->hasSocket() && controllerType_ != TypeRelay) {
        if (!connect()) failAndAbortCommand();
        return;
    }
    if (!openCompleted_ || (sslStream_ && !sslCompleted_)) return;
    if (commandPending_) return;
    if (authToken_ && authToken_->empty()) return;  // a token fetch is running: its end services the queue
    MutableDictionary head = *outputArray_.objectAtIndex(0).asMutableDictionary();
    // The two keys that can hold the head back, found in one pass over its fields.
    const Value* sent = nullptr;
    const Value* executionTime = nullptr;
    for (const DictionaryEntry& field : head) {
        const std::string_view key = field.key;  // compared as views: a length check, then the bytes
        if (key == "sent") sent = &field.value;
        else if (key == "exectime") executionTime = &field.value;
    }
    if (sent && sent->asBool().value_or(false)) return;  // held until its end code goes
    if (const std::optional<Date> due = executionTime ? executionTime->asDate() : std::nullopt) {
        const double wait = due->timeIntervalSinceNow();
        if (wait > 0) {
            scheduleOutputTimer(wait);
            return;
        }
    }
    if (plugin_ && !head.objectForKey("plugin").asBool().value_or(false)) {
        if (!pluginIsReadyForCommands()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextController, "%@: plugin not ready, pending commands: %u", description(), outputArray_.count());
            runPluginSteps(Value());
            return;
        }
        if (!translatePluginCommand(head)) return;
        if (outputArray_.count() == 0 || !outputArray_.objectAtIndex(0).isIdenticalTo(Value(head))) {
            serviceOutput();  // the host entries that replaced it
            return;
        }
    }

    // A head written before (sent again after a reset, a redirect, a login) is published: it is
    // built and counted again on a copy, which takes its place when written.
    const bool resent = isPublished(head);
    if (resent) head = head.mutableCopy();
    WireForm form = wireFormForEntry(head);
    CommandControllerDelegate* target = delegate();
    const bool abandoned =
        form.reject || (!form.out.empty() && target && hasName(head) && !target->commandControllerWillSendCommand(*this, head));
    if (abandoned) {
        const bool log = target && target->commandControllerShouldLogAbandonedCommand(*this, head).value_or(false);
        if (log) target->commandControllerDidHandleCommand(*this, head, true);
        removeEntryAt(0);
        serviceOutput();
        return;
    }
    if (form.pop && form.out.empty()) {
        // A request that cannot be built leaves the queue unsent.
        updateDelegate(false);
        popTop();
        return;
    }
    // An HTTP request without its digest header stays queued until the token is renewed.
    if (form.out.empty() && (controllerType_ == TypeHTTP || controllerType_ == TypeDACP)) return;
    if (!form.out.empty() && abandonWornOutHead(head)) return;
    if (resent) {
        republishLastCommand(head);
    } else {
        {
            std::lock_guard lock(lastCommandLock_);
            retiredCommand_ = std::exchange(lastCommand_, head);
        }
        // The entry written before may still wait in the queue (for its reply, behind a login put
        // ahead of it); as it was published, a copy waits in its stead. The head is not it.
        if (retiredCommand_ && outputArray_.count() > 1) {
            if (const std::optional<std::size_t> position = positionOfEntry(*retiredCommand_)) {
                outputArray_.replaceObjectAtIndex(*position, Value(retiredCommand_->mutableCopy()));
            }
        }
    }
    commandStarted_ = std::chrono::steady_clock::now();
    if (controllerType_ == TypeRelay) {
        relayToAgent(head, form);
        return;
    }
    const bool gateway = controllerType_ == TypeGCGateway || controllerType_ == TypeGCGateway2;
    if (!form.out.empty()) {
        writeTraces(form);
        writeBytes(form.out, "serviceOutput:send");
        if (isDetached_ || !connection_->hasSocket()) return;
        if (gateway && form.repeat > 0) {
            cancelTimer(endRepeatTimer_);
            endRepeatTimer_ = makeTimer(form.repeat, false, &CommandController::endRepeatTimer);
        } else if (controllerType_ == TypeGCGateway2 && form.repeat == -1.0) {
            cancelTimer(refreshTimer_);
            refreshTimer_ = makeTimer(timings_.refreshInterval, true, &CommandController::refreshTimerFired);
        }
        resetTimer(!(gateway && controllerMode_ == 1));
        if (HeldFollowUps::open()) {
            // The rest waits behind the answer to the request that caused this write.
            followUpHeld_ = true;
            HeldFollowUps::hold(weak_from_this());
            return;
        }
    }
    afterHeadWritten(head, !form.out.empty());
}

void CommandController::settleHeldFollowUp() {
    if (!std::exchange(followUpHeld_, false) || isDetached_ || outputArray_.count() == 0) return;
    MutableDictionary head = *outputArray_.objectAtIndex(0).asMutableDictionary();
    afterHeadWritten(head, true);
}

// Another computer's agent has no line: the command (its name, its code as the parameter) goes to
// that agent over the sync streams, and is reported sent only when it went on its way.
void CommandController::relayToAgent(MutableDictionary& head, const WireForm& form) {
    writeTraces(form);
    const std::shared_ptr<AgentCommandRelay> relay = AgentCommandRelay::installed();
    const bool sent = relay && relay->sendAgentCommand(head.stringForKey("name").value_or(""), stringFromBytes(form.out), agentIdentifier_,
                                                       address_.empty() ? std::nullopt : std::optional<std::string>(address_));
    if (!sent) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: agent command %@ for %@ not sent", description(),
                         head.stringForKey("name").value_or(""), address_);
    }
    afterHeadWritten(head, sent);
}

void CommandController::afterHeadWritten(MutableDictionary& head, bool wrote) {
    retiredCommand_.reset();
    updateDelegate(wrote);
    const Value* repeat = fieldOf(head, "repeat");
    commandNeedsStop_ = repeat && *repeat == Value(-1.0);
    if (sendDuplicate_ && !head.objectForKey("dupe")) {
        // The same entry once more, substituted afresh (its toggle byte differs), marked and built
        // on a copy when published.
        const bool published = isPublished(head);
        if (published) head = head.mutableCopy();
        head.setObject(true, "dupe");
        const WireForm second = wireFormForEntry(head);
        if (published) republishLastCommand(head);
        if (!second.reject && !second.out.empty()) {
            writeTraces(second);
            writeBytes(second.out, "serviceOutput:send");
            if (isDetached_ || !connection_->hasSocket()) return;
        }
        sendDuplicate_ = false;
    }
    // Plug-in bytes are stepped by the plug-in's own exchange, never by an acknowledgement. A DACP
    // request leaves the queue at once; its reply is still awaited.
    const bool awaitReply = needsACK_ && wrote && !head.objectForKey("end") && !head.objectForKey("plugin").asBool().value_or(false) &&
                            controllerType_ != TypeDACP;
    if (awaitReply || (controllerType_ == TypeDACP && wrote)) commandPending_ = true;
    if (!awaitReply) popTop();
}

std::optional<std::size_t> CommandController::positionOfEntry(const Dictionary& entry) const {
    const Value node(entry);
    const std::vector<Value>& entries = outputArray_.values();
    for (std::size_t position = 0; position < entries.size(); ++position) {
        if (entries[position].isIdenticalTo(node)) return position;
    }
    return std::nullopt;
}

MutableDictionary CommandController::markEntry(const MutableDictionary& entry, Marks marks) {
    if (isPublished(entry)) return markLastCommand(marks).value_or(entry);
    MutableDictionary marked = entry;
    for (const auto& [key, value] : marks) marked.setObject(value, key);
    return marked;
}

std::optional<MutableDictionary> CommandController::markLastCommand(Marks marks) {
    if (!lastCommand_) return std::nullopt;
    const bool changes = std::any_of(marks.begin(), marks.end(), [this](const auto& mark) {
        return !lastCommand_->objectForKey(mark.first).isIdenticalTo(mark.second);
    });
    if (!changes) return std::nullopt;
    MutableDictionary marked = lastCommand_->mutableCopy();
    for (const auto& [key, value] : marks) marked.setObject(value, key);
    republishLastCommand(marked);
    return marked;
}

void CommandController::republishLastCommand(const MutableDictionary& marked) {
    std::optional<Dictionary> replaced = marked;
    {
        std::lock_guard lock(lastCommandLock_);
        lastCommand_.swap(replaced);
    }
    if (!replaced) return;
    if (const std::optional<std::size_t> position = positionOfEntry(*replaced)) outputArray_.replaceObjectAtIndex(*position, Value(marked));
    // The reply being read is still the one to this write.
    if (receive_ && receive_->owner.isIdenticalTo(Value(*replaced))) receive_->owner = Value(marked);
}

// Each write of the head counts; a command written as often as the attempt limit allows and still
// at the head (resent after a reset connection, a redirect or a new login) is reported not sent
// and dropped instead of going out again.
bool CommandController::abandonWornOutHead(MutableDictionary& head) {
    const Value* written = fieldOf(head, "attempts");
    const std::int64_t attempts = written ? written->asInteger().value_or(0) : 0;
    if (attempts < timings_.connectAttempts) {
        head.setObject(attempts + 1, "attempts");
        return false;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: %@ not sent after %ld attempts %@", description(), head.objectForKey("name"), attempts,
                     addressPortType());
    updateDelegate(false);
    removeEntryAt(0);
    commandPending_ = false;
    serviceOutput();
    return true;
}

// --- Stepping ----------------------------------------------------------------------------------

void CommandController::popTop() {
    if (outputArray_.count() == 0) return;
    connectionProgressed_ = true;
    MutableDictionary head = *outputArray_.objectAtIndex(0).asMutableDictionary();
    // Both keys that decide the step, found in one pass over the head's fields.
    const Value* end = nullptr;
    const Value* postDelay = nullptr;
    for (const DictionaryEntry& field : head) {
        const std::string_view key = field.key;
        if (key == "end") end = &field.value;
        else if (key == "delay") postDelay = &field.value;
    }
    double delay = 0;
    if (end) {
        markEntry(head, {{"sent", true}});
        commandPending_ = true;
    } else {
        delay = postDelay ? postDelay->asDouble().value_or(0) : 0;
        removeEntryAt(0);
        const bool webSocketAwaitingReply = needsACK_ && (controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO);
        if (controllerType_ != TypeDACP && authState_ == 0 && !webSocketAwaitingReply) commandPending_ = false;
    }
    if (delay == 0) postOutputStep();
    else scheduleOutputTimer(delay);
    if (hasPortHop_) writeAttempts_ = 0;
}

void CommandController::resetPending() {
    commandPending_ = false;
    needsACK_ = false;
    serviceOutput();
}

void CommandController::authCompleted() {
    authState_ = 0;
    needsACK_ = false;
    commandPending_ = false;
    serviceOutput();
}

bool CommandController::commandNeedsRefresh() const {
    return outputArray_.count() > 0 && commandPending_ && outputArray_.objectAtIndex(0).objectForKey("refresh");
}

std::optional<MutableDictionary> CommandController::updateDelegate(bool sent) {
    if (outputArray_.count() == 0) return std::nullopt;
    MutableDictionary head = *outputArray_.objectAtIndex(0).asMutableDictionary();
    if (hasName(head)) {
        if (CommandControllerDelegate* target = delegate()) target->commandControllerDidHandleCommand(*this, head, sent);
    }
    if (fieldOf(head, "ptoggle")) {
        if (sent) TovrinConfiguration::shared().togglePowerStateForDevice(head.objectForKey("device"));
        head = markEntry(head, {{"ptoggle", Value()}});
    }
    return head;
}

// --- Stopping ------------------------------------------------------------------------------------

void CommandController::stopCommand(std::size_t position, bool userInitiated) {
    settleHeldFollowUp();
    const bool gateway = controllerType_ == TypeGCGateway || controllerType_ == TypeGCGateway2;
    if (gateway && position == 0 && commandPending_) {
        if (!openCompleted_ || !connection_->hasSocket()) return;
        if (userInitiated && !commandNeedsStop_) return;
        cancelTimer(refreshTimer_);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - commandStarted_).count();
        if (elapsed < timings_.minimumHoldTime) {
            cancelTimer(endRepeatTimer_);
            endRepeatTimer_ = makeTimer(timings_.minimumHoldTime - elapsed, false, &CommandController::endRepeatTimer);
            return;
        }
        const std::string module = outputArray_.count() > 0 ? outputArray_.objectAtIndex(0).objectForKey("module").asString().value_or("") : "";
        writeBytes(bytesFromString(stringWithFormat("stopir,%@\r\n", module)), "stopCommand:send");
        if (controllerType_ == TypeGCGateway && outputArray_.count() > 0) popTop();
        return;
    }
    if (gateway) {
        if (position < outputArray_.count()) markEntry(*outputArray_.objectAtIndex(position).asMutableDictionary(), {{"repeat", 0.0}});
        return;
    }
    if (position >= outputArray_.count()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: stopCommand: already stopped for %lu", description(), position);
        return;
    }
    MutableDictionary held = *outputArray_.objectAtIndex(position).asMutableDictionary();
    const Value endCode = held.objectForKey("end");
    if (!endCode) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: stopCommand: endCode added for %lu, sending", description(), position);
    held = markEntry(held, {{"end", Value()}});
    MutableDictionary ending = held.mutableCopy();
    ending.setObject(endCode, "command");
    ending.removeObjectForKey("name");
    ending.removeObjectForKey("sent");
    insertEntry(ending, position + 1);
    if (held.objectForKey("sent").asBool().value_or(false)) {
        removeEntryAt(position);
        commandPending_ = false;
        serviceOutput();
    }
}

void CommandController::endRepeat(std::uint64_t index) {
    const auto wanted = static_cast<std::uint32_t>(index);
    for (std::size_t position = 0; position < outputArray_.count(); ++position) {
        const std::optional<std::uint64_t> entryIndex = outputArray_.objectAtIndex(position).objectForKey("index").asUnsigned();
        if (entryIndex && static_cast<std::uint32_t>(*entryIndex) == wanted) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: endRepeat: found future command %lu", description(), position);
            stopCommand(position, true);
            return;
        }
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: endRepeat: MISSING STOP for %lu, defaulting to 0", description(), outputArray_.count());
    stopCommand(0, true);
}

void CommandController::endRepeatTimer() {
    cancelTimer(endRepeatTimer_);
    stopCommand(0, false);
}

void CommandController::refreshTimerFired() {
    if (outputArray_.count() > 1) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: refreshTimer: FAILSAFE IR CANCELLATION: received commands while refreshing", description());
        stopCommand(0, false);
        return;
    }
    if (outputArray_.count() == 1 && commandPending_) {
        const std::string raw = outputArray_.objectAtIndex(0).objectForKey("raw").asString().value_or("");
        if (!raw.empty()) writeBytes(bytesFromString(raw), "refreshTimer:send");
    }
}

// --- Closing ------------------------------------------------------------------------------------

void CommandController::close(bool keep) {
    settleHeldFollowUp();
    if (!connection_->hasSocket() && controllerType_ != TypeRelay) return;
    cancelTimer(timeoutTimer_);
    cancelOutputTimer();
    cancelTimer(refreshTimer_);
    cancelTimer(deferredTimer_);
    // Bytes still waiting belong to this connection: they never go out ahead of the next one's login.
    connection_->close();
    forgetConnectCommands();

    if (controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO) {
        if (!wsURLStatic_) wsURL_.reset();
        if (isChild_) {
            if (const std::shared_ptr<CommandController> parent = parentController_.lock()) parent->pointerSocketClosed(*this);
        }
        if (!openCompleted_ && outputArray_.count() > 0 && !hasName(outputArray_.objectAtIndex(0))) removeEntryAt(0);
    }
    if (outputArray_.count() > 0) {
        if (keep) {
            // Only the entries this connection put at the head (login, authentication) go.
            std::int64_t connectEntries = authState_ + loginState_;
            while (connectEntries > 0 && outputArray_.count() > 0) {
                const Value name = outputArray_.objectAtIndex(0).objectForKey("name");
                if (name != Value("AUTH 1") && name != Value("AUTH 2") && name != Value(".LOGIN FORMAT")) break;
                removeEntryAt(0);
                --connectEntries;
            }
        } else {
            dumpInProgress_ = true;
            while (outputArray_.count() > 0) {
                if (hasName(outputArray_.objectAtIndex(0))) {
                    MutableDictionary head = *outputArray_.objectAtIndex(0).asMutableDictionary();
                    if (CommandControllerDelegate* target = delegate()) target->commandControllerDidHandleCommand(*this, head, false);
                    markEntry(head, {{"ptoggle", Value()}});
                }
                removeEntryAt(0);
            }
            dumpInProgress_ = false;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: closing stream with data left to send", description());
            openAttempts_ = 0;
        }
    }
    commandPending_ = false;
    authState_ = 0;
    loginState_ = 0;
    isConnected_ = false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: closed %@", description(), static_cast<const void*>(this), addressPortType());
}

// --- Errors and port hopping -------------------------------------------------------------------------

void CommandController::hopPort() {
    writeAttempts_ = 0;
    if (!hasPortHop_) return;
    if (altPort_ == 0) {
        altPort_ = altPortBase_;
    } else {
        const std::int64_t step = currentPortIncrement_++;
        if (step >= altPortIncrements_) {
            currentPortIncrement_ = 0;
            altPort_ = 0;
        } else {
            altPort_ = altPortBase_ + step + 1;
        }
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: hopPort %ld", description(), altPort_ ? altPort_ : port_);
    close(true);
}

void CommandController::handleSocketWriteError(int errnoValue) {
    if (errnoValue == ECONNRESET || errnoValue == EPIPE) {
        // The queue waits for a new connection on the same port; a command the device keeps
        // resetting runs out of attempts (abandonWornOutHead).
        close(true);
        if (outputArray_.count() > 0) reconnectAfterSpacing();
    } else {
        failAndAbortCommand();
    }
    if (controllerType_ == TypePlugin && plugin_) plugin_->pluginWriteError(errnoValue);
}

std::string CommandController::socketErrorName(int errnoValue) {
    static const std::pair<int, const char*> kNames[] = {
        {E2BIG, "E2BIG"}, {EBADF, "EBADF"}, {EACCES, "EACCES"}, {EPIPE, "EPIPE"}, {EAGAIN, "EAGAIN"}, {EALREADY, "EALREADY"},
        {EAFNOSUPPORT, "EAFNOSUPPORT"}, {EADDRINUSE, "EADDRINUSE"}, {EADDRNOTAVAIL, "EADDRNOTAVAIL"}, {ECONNRESET, "ECONNRESET"},
        {ENOTCONN, "ENOTCONN"}, {EHOSTDOWN, "EHOSTDOWN"}, {EBADMSG, "EBADMSG"}, {EPROTO, "EPROTO"}, {EOPNOTSUPP, "EOPNOTSUPP"},
        {ECONNREFUSED, "ECONNREFUSED"}, {ETIMEDOUT, "ETIMEDOUT"}, {EHOSTUNREACH, "EHOSTUNREACH"}, {ENETUNREACH, "ENETUNREACH"},
    };
    for (const auto& [value, name] : kNames) {
        if (value == errnoValue) return name;
    }
    return std::to_string(errnoValue);
}

void CommandController::logSocketErrorFile(const char* label, int errnoValue, bool log) const {
    if (!log) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: %@ socket error: %@", description(), std::string(label), socketErrorName(errnoValue));
}

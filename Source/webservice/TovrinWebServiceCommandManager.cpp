#include "webservice/TovrinWebServiceCommandManager.h"

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "foundation/BlockHelper.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// A handset refreshes a held button more often than this; a longer gap ends the button.
constexpr double kCommandRepeatTimeout = 0.33;

}  // namespace

TovrinWebServiceCommandManager& TovrinWebServiceCommandManager::shared() {
    // Never torn down: repeat time-outs may still fire during shut-down.
    static TovrinWebServiceCommandManager* manager = new TovrinWebServiceCommandManager();
    return *manager;
}

bool TovrinWebServiceCommandManager::commandArrayContainsRepeatingCommand(const Value& commands) {
    const std::optional<Array> array = commands.asArray();
    if (!array) return false;
    for (const Value& action : *array)
        if (!action.objectForKey("repeat").isNil()) return true;
    return false;
}

std::optional<std::string> TovrinWebServiceCommandManager::createNewSessionForCommands(const Value& commands, double delay,
                                                                                       std::string* problem) {
    const bool repeating = commandArrayContainsRepeatingCommand(commands);
    std::string session = stringWithUUID();
    // A press is served on the main thread: no wrapped callback on its way.
    if (RunLoop::main().isCurrent()) return createSessionOnMainThread(commands, repeating, std::move(session), delay, problem);
    std::optional<std::string> created;
    BlockHelper::mainQueueBlockSync([&] { created = createSessionOnMainThread(commands, repeating, std::move(session), delay, problem); });
    return created;
}

std::optional<std::string> TovrinWebServiceCommandManager::createSessionOnMainThread(const Value& commands, bool repeating, std::string session,
                                                                                     double delay, std::string* problem) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: creating new session for commands %@", "web commands", session);
    const std::shared_ptr<ActivityController> controller =
        ActivityControllerManager::shared().addHeadlessManagedActivityControllerWithCommandArray(commands, session, problem);
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: failed to create activity controller", "web commands");
        return std::nullopt;
    }
    // On the main thread the run starts inside this call, so no one sees the session idle; making
    // the entry was its use, so it is not looked up again. A session whose commands went nowhere is
    // not handed out: it expires unused.
    if (!executeOnController(*controller, commands, repeating, session, delay, problem)) return std::nullopt;
    return session;
}

bool TovrinWebServiceCommandManager::executeCommands(const Value& commands, const std::string& session, double delay, std::string* problem) {
    const bool repeating = commandArrayContainsRepeatingCommand(commands);
    // The caller waits for the lookup and, without a delay, for the walk that queues the commands:
    // a button press goes out in this main-thread step, before its answer. A press is served on the
    // main thread: no wrapped callback on its way.
    if (RunLoop::main().isCurrent()) return executeOnMainThread(commands, repeating, session, delay, problem);
    bool executed = false;
    BlockHelper::mainQueueBlockSync([&] { executed = executeOnMainThread(commands, repeating, session, delay, problem); });
    return executed;
}

bool TovrinWebServiceCommandManager::executeOnMainThread(const Value& commands, bool repeating, const std::string& session, double delay,
                                                         std::string* problem) {
    const std::shared_ptr<ActivityController> controller = ActivityControllerManager::shared().headlessManagedActivityControllerForKey(session);
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: activity controller missing for key %@", "web commands", session);
        return false;
    }
    return executeOnController(*controller, commands, repeating, session, delay, problem);
}

bool TovrinWebServiceCommandManager::executeOnController(ActivityController& controller, const Value& commands, bool repeating,
                                                         const std::string& session, double delay, std::string* problem) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: executing %lu commands for session %@", "web commands",
                     commands.isArray() ? commands.count() : 0, session);
    // Without a delay the walk starts now rather than on a timer's next turn of the loop: a button
    // press goes out at once, and what did not go out is known before the answer.
    ActivityController::ActionFailures failures;
    const auto tracking = repeating ? ActivityController::ActionTracking::on : ActivityController::ActionTracking::off;
    if (delay > 0) controller.actionExecuteCommands(commands, tracking, delay / 1000.0, nullptr);
    else failures = controller.actionExecuteSessionCommands(commands, tracking);
    // The run first, then the time-out, in this one step: a refresh cannot slip in between.
    if (repeating) updateCommandRepeatTimeoutForSession(session, delay);
    if (failures.empty()) return true;
    std::string reasons;
    for (const std::string& failure : failures) reasons += (reasons.empty() ? "" : "; ") + failure;
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "%@: session %@ sent nothing for %@", "web commands", session, reasons);
    if (problem) *problem = reasons;
    return false;
}

bool TovrinWebServiceCommandManager::refreshCommandSession(const std::string& session) {
    return onMainThreadWithSession("web commands", "refreshing", session,
                                   [this, &session] { updateCommandRepeatTimeoutForSession(session, 0); });
}

bool TovrinWebServiceCommandManager::endCommandSession(const std::string& session) {
    // The controller stays: it goes through its clean-up time-out after this last use.
    return onMainThreadWithSession("web commands", "ending", session, [this, &session] {
        stopCommandsForSession(session);
        uninstallCommandRepeatTimeoutForSession(session);
    });
}

bool TovrinWebServiceCommandManager::onMainThreadWithSession(const char* operation, const char* doing, const std::string& session,
                                                             const std::function<void()>& found) {
    bool exists = false;
    BlockHelper::mainQueueBlockSync([&] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%s: %s command session %@", operation, doing, session);
        exists = ActivityControllerManager::shared().headlessManagedActivityControllerForKey(session) != nullptr;
        if (!exists) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: failed to find activity controller for session %@", operation, session);
            return;
        }
        found();
    });
    return exists;
}

void TovrinWebServiceCommandManager::stopCommandsForSession(const std::string& session) {
    BlockHelper::mainQueueBlock([session] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: stop repeating for session %@", "web commands", session);
        if (const auto controller = ActivityControllerManager::shared().headlessManagedActivityControllerForKey(session))
            controller->actionButtonEndIndex(-1);
    });
}

void TovrinWebServiceCommandManager::updateCommandRepeatTimeoutForSession(const std::string& session, double delay) {
    BlockHelper::mainQueueBlock([this, session, delay] {
        uninstallCommandRepeatTimeoutForSession(session);
        installCommandRepeatTimeoutForSession(session, delay);
    });
}

void TovrinWebServiceCommandManager::installCommandRepeatTimeoutForSession(const std::string& session, double delay) {
    BlockHelper::mainQueueBlock([this, session, delay] {
        const double interval = delay / 1000.0 + kCommandRepeatTimeout;
        double scale;
        {
            std::lock_guard guard(lock_);
            scale = repeatTimeScale_;
        }
        auto timer = Timer::scheduledTimer(RunLoop::main(), interval * scale, false,
                                           [this, session](Timer& fired) { commandRepeatTimedOut(fired, session); });
        std::shared_ptr<Timer> replaced;
        {
            std::lock_guard guard(lock_);
            RepeatTimer& entry = repeatTimerBySession_[session];
            replaced = std::exchange(entry.timer, std::move(timer));
            entry.interval = interval;
        }
        // Only reached when an install came without its uninstall; never leave two running.
        if (replaced) replaced->invalidate();
    });
}

void TovrinWebServiceCommandManager::uninstallCommandRepeatTimeoutForSession(const std::string& session) {
    BlockHelper::mainQueueBlock([this, session] {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard guard(lock_);
            const auto found = repeatTimerBySession_.find(session);
            if (found == repeatTimerBySession_.end()) return;
            timer = std::move(found->second.timer);
            repeatTimerBySession_.erase(found);
        }
        if (timer) timer->invalidate();
    });
}

void TovrinWebServiceCommandManager::commandRepeatTimedOut(Timer& timer, const std::string& session) {
    BlockHelper::mainQueueBlock([this, fired = timer.shared_from_this(), session] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: command repeat timed out for session %@", "web commands", session);
        {
            std::lock_guard guard(lock_);
            const auto found = repeatTimerBySession_.find(session);
            if (found != repeatTimerBySession_.end() && found->second.timer == fired) repeatTimerBySession_.erase(found);
        }
        stopCommandsForSession(session);
    });
}

std::optional<double> TovrinWebServiceCommandManager::commandRepeatTimeoutForSession(const std::string& session) const {
    std::lock_guard guard(lock_);
    const auto found = repeatTimerBySession_.find(session);
    if (found == repeatTimerBySession_.end() || !found->second.timer || !found->second.timer->isValid()) return std::nullopt;
    return found->second.interval;
}

void TovrinWebServiceCommandManager::setRepeatTimeScale(double scale) {
    std::lock_guard guard(lock_);
    repeatTimeScale_ = scale > 0 ? scale : 1.0;
}

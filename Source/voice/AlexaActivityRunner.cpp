/*
 * Makes a headless activity controller on the main thread, shares it with other threads under a
 * lock, and gives it back to the manager after a delay. The queued start stores the controller
 * before the completion block runs, and shutdown() takes it out again.
 */
#include "voice/AlexaActivityRunner.h"

#include "activities/ActivityControllerManager.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/AlexaIntent.h"

std::shared_ptr<AlexaActivityRunner> AlexaActivityRunner::activityRunnerForActivity(const Value& activity, const Value& room) {
    return std::make_shared<AlexaActivityRunner>(activity, room);
}

void AlexaActivityRunner::asyncStartWithCompletionBlock(CompletionBlock completionBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: starting activity controller async", "asyncStartWithCompletionBlock");
    BlockHelper::mainQueueBlock([weak = weak_from_this(), completionBlock = std::move(completionBlock)] {
        const std::shared_ptr<AlexaActivityRunner> runner = weak.lock();
        if (runner) runner->internalStart();
        if (!completionBlock) return;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: calling into post init block", "asyncStartWithCompletionBlock");
        // The block may already read activityController() here. It hears true only if the runner
        // still exists and a controller was made.
        completionBlock(runner && runner->activityController());
    });
}

void AlexaActivityRunner::internalStart() {
    // Made before the lock is taken, so code that runs meanwhile can call activityController()
    // without a deadlock.
    std::shared_ptr<ActivityController> controller = ActivityControllerManager::headlessActivityControllerWithRoom(room_, activity_, Value());
    std::lock_guard lock(lock_);
    activityController_ = std::move(controller);
}

std::shared_ptr<ActivityController> AlexaActivityRunner::activityController() const {
    std::lock_guard lock(lock_);
    return activityController_;
}

void AlexaActivityRunner::shutdown() {
    std::shared_ptr<ActivityController> controller;
    {
        std::lock_guard lock(lock_);
        // Moving the pointer out under the lock means a second shutdown() finds nothing and queues
        // no second removal. The queued block then owns the controller, so the runner itself may
        // go first.
        controller = std::move(activityController_);
    }
    if (!controller) return;
    BlockHelper::mainQueueBlock([controller] { ActivityControllerManager::shared().removeHeadlessActivityController(controller); },
                                AlexaIntent::headlessControllerLifetime);
}

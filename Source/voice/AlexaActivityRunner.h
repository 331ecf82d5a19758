#pragma once
// AlexaActivityRunner: the headless activity controller a voice adjuster works through. It makes
// the controller for one activity of one room on the main thread, tells its owner whether that
// worked, and hands the controller back to the manager 5 s after shutdown() (late feedback of
// the last command still finds it).
//
//   auto runner = AlexaActivityRunner::activityRunnerForActivity(activity, room);
//   runner->asyncStartWithCompletionBlock([](bool started) { ... });   // on the main thread
//   ...
//   runner->shutdown();
//
// The queued start holds the runner weakly: a runner dropped before the main thread got to it is
// not started, and its callback hears false. Threads: start from any thread; the controller is
// made, used and removed on the main thread.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/Value.h"

class ActivityController;

class AlexaActivityRunner : public std::enable_shared_from_this<AlexaActivityRunner> {
public:
    using CompletionBlock = std::function<void(bool started)>;

    static std::shared_ptr<AlexaActivityRunner> activityRunnerForActivity(const Value& activity, const Value& room);
    AlexaActivityRunner(Value activity, Value room) : activity_(std::move(activity)), room_(std::move(room)) {}

    // At once when called on the main thread, else queued without waiting.
    void asyncStartWithCompletionBlock(CompletionBlock completionBlock);
    void shutdown();

    std::shared_ptr<ActivityController> activityController() const;

private:
    void internalStart();

    const Value activity_;
    const Value room_;
    mutable std::mutex lock_;
    std::shared_ptr<ActivityController> activityController_;
};

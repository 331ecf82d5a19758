#include "foundation/TovrinSharedRunLoop.h"

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "foundation/WeakWrapper.h"
#include "platform/RunLoop.h"
#include "platform/ThreadHelpers.h"
#include "platform/Timer.h"

namespace {

// Live instances by name. Recursive: the last strong reference to an instance may be dropped while
// the lock is held (a lookup's temporary), and its destructor unregisters under the same lock.
struct Registry {
    std::recursive_mutex mutex;
    std::map<std::string, std::shared_ptr<WeakWrapper<TovrinSharedRunLoop>>> entries;
};

Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

}  // namespace

TovrinSharedRunLoop::TovrinSharedRunLoop(std::string name) : name_(std::move(name)) {}

TovrinSharedRunLoop::~TovrinSharedRunLoop() { stop(); }

std::shared_ptr<TovrinSharedRunLoop> TovrinSharedRunLoop::sharedRunLoopWithName(const std::string& name) {
    Registry& shared = registry();
    // Held through a start, so that a second caller waits for it instead of starting another thread.
    std::lock_guard lock(shared.mutex);
    if (auto entry = shared.entries.find(name); entry != shared.entries.end()) {
        if (auto live = entry->second->obj()) return live;
    }
    return initWithName(name);
}

std::shared_ptr<TovrinSharedRunLoop> TovrinSharedRunLoop::initWithName(const std::string& name) {
    std::shared_ptr<TovrinSharedRunLoop> instance(new TovrinSharedRunLoop(name));
    try {
        std::thread(run, instance).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (!instance->started_.try_acquire_for(std::chrono::milliseconds(static_cast<long>(kStartTimeout * 1000)))) {
        // Nobody will hold this instance: a thread that starts late must not run on forever.
        {
            std::lock_guard lock(instance->mutex_);
            instance->abandoned_ = true;
        }
        instance->stop();
        return nullptr;
    }
    std::lock_guard lock(registry().mutex);
    registry().entries[name] = WeakWrapper<TovrinSharedRunLoop>::weakWrapperForObject(instance);
    return instance;
}

void TovrinSharedRunLoop::run(std::shared_ptr<TovrinSharedRunLoop> self) {
    setThreadName(self->name_);
    RunLoop* loop = RunLoop::current();
    {
        std::lock_guard lock(self->mutex_);
        if (self->abandoned_) return;
        self->runLoop_ = loop;
        self->runLoopOwner_ = loop->shared_from_this();
        self->keepAliveRunLoopTimer_ = Timer::scheduledTimer(*loop, kKeepAliveInterval, true, [](Timer&) {});
    }
    self->started_.release();
    loop->run();
    std::lock_guard lock(self->mutex_);
    self->runLoop_ = nullptr;
}

RunLoop* TovrinSharedRunLoop::runLoop() const {
    std::lock_guard lock(mutex_);
    return runLoop_;
}

std::shared_ptr<Timer> TovrinSharedRunLoop::keepAliveRunLoopTimer() const {
    std::lock_guard lock(mutex_);
    return keepAliveRunLoopTimer_.lock();
}

void TovrinSharedRunLoop::stop() {
    std::shared_ptr<Timer> timer;
    RunLoop* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        timer = keepAliveRunLoopTimer_.lock();
        keepAliveRunLoopTimer_.reset();
        loop = runLoop_;
    }
    if (timer) timer->invalidate();
    if (loop) loop->stop();  // a stop that comes before the loop runs makes its run return at once
    unregister();
}

void TovrinSharedRunLoop::unregister() {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    auto entry = shared.entries.find(name_);
    if (entry == shared.entries.end()) return;
    // Only our own (or a dead) entry: a newer instance of the same name stays registered.
    const std::shared_ptr<TovrinSharedRunLoop> registered = entry->second->obj();
    if (!registered || registered.get() == this) shared.entries.erase(entry);
}

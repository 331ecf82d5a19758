#include "platform/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/DispatchQueue.h"

struct NotificationCenter::Observer {
    std::uint64_t id = 0;
    std::string name;
    std::span<const std::string_view> names;  // when not empty, these instead of `name`
    const void* sender = nullptr;
    DispatchQueue* queue = nullptr;

    std::mutex mutex;
    std::condition_variable callFinished;
    std::shared_ptr<const Block> block;      // null once removed
    std::vector<std::thread::id> callers;    // threads inside the block right now

    bool matches(const Notification& notification) const {
        return matchesName(notification.name) && (!sender || sender == notification.sender);
    }
    bool matchesName(const std::string& posted) const {
        if (!names.empty()) return std::find(names.begin(), names.end(), posted) != names.end();
        return name.empty() || name == posted;
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may still post while the process exits.
    static auto* const center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserverForName(std::string name, const void* sender, DispatchQueue* queue,
                                                     Block block) {
    return add(std::move(name), {}, sender, queue, std::move(block));
}

ObserverToken NotificationCenter::addObserverForNames(std::span<const std::string_view> names, const void* sender,
                                                      DispatchQueue* queue, Block block) {
    if (names.empty()) return {};
    return add({}, names, sender, queue, std::move(block));
}

ObserverToken NotificationCenter::add(std::string name, std::span<const std::string_view> names, const void* sender,
                                      DispatchQueue* queue, Block block) {
    if (!block) return {};
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->names = names;
    observer->sender = sender;
    observer->queue = queue;
    observer->block = std::make_shared<const Block>(std::move(block));
    std::lock_guard lock(mutex_);
    observer->id = ++lastId_;
    observers_.push_back(std::move(observer));
    return ObserverToken(lastId_);
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(),
                               [&](const auto& candidate) { return candidate->id == token.id_; });
        if (it == observers_.end()) return;
        observer = std::move(*it);
        observers_.erase(it);
    }
    std::shared_ptr<const Block> released;  // freed after the wait, outside the observer's lock
    std::unique_lock lock(observer->mutex);
    released = std::move(observer->block);
    const auto self = std::this_thread::get_id();
    observer->callFinished.wait(lock, [&] {
        return std::all_of(observer->callers.begin(), observer->callers.end(),
                           [&](std::thread::id caller) { return caller == self; });
    });
    lock.unlock();
}

void NotificationCenter::deliver(Observer& observer, const Notification& notification) {
    std::shared_ptr<const Block> block;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(observer.mutex);
        if (!observer.block) return;  // removed meanwhile
        block = observer.block;
        observer.callers.push_back(self);
    }
    struct Leave {
        Observer& observer;
        std::thread::id self;
        ~Leave() {
            std::lock_guard lock(observer.mutex);
            observer.callers.erase(std::find(observer.callers.begin(), observer.callers.end(), self));
            observer.callFinished.notify_all();
        }
    } leave{observer, self};
    (*block)(notification);
}

void NotificationCenter::postNotification(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_) {
            if (observer->matches(notification)) targets.push_back(observer);
        }
    }
    for (const auto& observer : targets) {
        if (observer->queue) {
            observer->queue->async([observer, notification] { deliver(*observer, notification); });
        } else {
            deliver(*observer, notification);
        }
    }
}

void NotificationCenter::postNotificationName(std::string name, Value object, Dictionary userInfo,
                                              const void* sender) {
    postNotification(Notification{std::move(name), std::move(object), std::move(userInfo), sender});
}

/*
 * Keeps observers in id order under the names they listen for and hands each post to those that
 * match. A post collects its targets under mutex_, then calls or queues their blocks through
 * deliver() with that lock released. Removal works in two steps: taking the observer out of the
 * tables hides it from later posts, and clearing its block under the observer's own mutex stops
 * deliveries already collected or queued. The two locks are not held together, so a block may
 * itself post, add or remove.
 */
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
    // A thread is listed once per call, so a block that posts its own name on the same thread
    // appears twice.
    std::vector<std::thread::id> callers;    // threads inside the block right now

    bool matchesSender(const Notification& notification) const { return !sender || sender == notification.sender; }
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
    // add() takes an empty span to mean a single name, and an empty name to mean every name, so an
    // empty table passed on would listen to everything.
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
    index(observer);
    // The newest id is the largest, so it belongs at the end. index() has to come first because
    // the pointer is moved away here.
    observers_.emplace_hint(observers_.end(), observer->id, std::move(observer));
    return ObserverToken(lastId_);
}

void NotificationCenter::index(const std::shared_ptr<Observer>& observer) {
    if (observer->names.empty()) {
        Observers& table = observer->name.empty() ? anyName_ : byName_[observer->name];
        table.emplace_hint(table.end(), observer->id, observer);
        return;
    }
    for (std::string_view name : observer->names) {
        Observers& table = byName_[std::string(name)];
        table.emplace_hint(table.end(), observer->id, observer);  // a name listed twice: still once
    }
}

void NotificationCenter::unindex(const Observer& observer) {
    const auto removeUnder = [&](const std::string& name) {
        const auto table = byName_.find(name);
        if (table == byName_.end()) return;
        table->second.erase(observer.id);
        // A name nobody listens for keeps no table. For a name listed twice, the second pass finds
        // nothing left to erase.
        if (table->second.empty()) byName_.erase(table);
    };
    if (observer.names.empty()) {
        if (observer.name.empty()) {
            anyName_.erase(observer.id);
        } else {
            removeUnder(observer.name);
        }
        return;
    }
    for (std::string_view name : observer.names) removeUnder(std::string(name));
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        const auto it = observers_.find(token.id_);
        if (it == observers_.end()) return;
        observer = std::move(it->second);
        observers_.erase(it);
        unindex(*observer);
    }
    std::shared_ptr<const Block> released;  // freed after the wait, outside the observer's lock
    std::unique_lock lock(observer->mutex);
    // With the block gone, deliver() turns new calls away, so the list of callers can only shrink
    // during the wait.
    released = std::move(observer->block);
    const auto self = std::this_thread::get_id();
    // The wait gives up the lock so that finishing calls can leave. With callers {A, B} and A
    // removing, it ends once B has left; counting A's own entry would make it wait for itself.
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
        // Runs when the block throws too; otherwise a remover would wait forever. One entry is
        // erased, so an outer call on this thread stays listed.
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
        // Those for this name and those for every name, merged back into the order added.
        static const Observers kNone;
        const auto named = byName_.find(notification.name);
        const Observers& forName = named == byName_.end() ? kNone : named->second;
        auto a = forName.begin();
        auto b = anyName_.cbegin();
        while (a != forName.end() || b != anyName_.cend()) {
            // With ids 2 and 5 under the name and 3 under every name, the order is 2, 3, 5.
            const bool takeNamed = b == anyName_.cend() || (a != forName.end() && a->first < b->first);
            const std::shared_ptr<Observer>& observer = takeNamed ? (a++)->second : (b++)->second;
            if (observer->matchesSender(notification)) targets.push_back(observer);
        }
    }
    for (const auto& observer : targets) {
        if (observer->queue) {
            // The task owns a copy of the notification and a share of the observer, so both
            // outlast the post; deliver() checks for removal when it runs.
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

#pragma once
// NotificationCenter: named broadcasts from one part of the hub to whoever listens.
//
// Observing
//   ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
//       "SomethingChanged",   // empty: every name
//       this,                 // only posts with this sender; nullptr: any sender
//       &DispatchQueue::main(),  // run the block there, later; nullptr: on the posting thread, at once
//       [](const Notification& note) { ... });
//   NotificationCenter::defaultCenter().removeObserver(token);
//   One block for several names, added and removed as one observer (one token, one lock):
//     static constexpr std::string_view kNames[] = {"SomethingChanged", "SomethingElseChanged"};
//     token = center.addObserverForNames(kNames, nullptr, nullptr, block);
//   The table is not copied: it must outlive the observer (a static table of literals does).
//   A post of one of its names reaches it once, at its place in the order added. An empty table
//   gives an empty token.
//   Once removeObserver has returned, the block does not run again: queued deliveries are dropped,
//   and a call in progress on another thread is waited for (a block may remove its own observer;
//   that call is not waited for). So a block must not wait for the thread that removes it (say,
//   with a sync call to the main queue while the main thread removes the observer). The queue
//   given must outlive the observer.
//
// Posting (from any thread)
//   postNotificationName("SomethingChanged", object, userInfo, this);
//   Observers without a queue run inside the post, in the order they were added; observers with a
//   queue get a copy queued there. Observers added or removed by a block during a post do not
//   change that post's deliveries, except that removed ones are skipped. No lock is held while a
//   block runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Value.h"

class DispatchQueue;

struct Notification {
    std::string name;
    Value object;
    Dictionary userInfo = Dictionary::make();
    const void* sender = nullptr;  // identity only, for observers that filter on it
};

class ObserverToken {
public:
    ObserverToken() = default;
    explicit operator bool() const { return id_ != 0; }
    friend bool operator==(const ObserverToken&, const ObserverToken&) = default;

private:
    friend class NotificationCenter;
    explicit ObserverToken(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An empty block gives an empty token.
    ObserverToken addObserverForName(std::string name, const void* sender, DispatchQueue* queue, Block block);
    ObserverToken addObserverForNames(std::span<const std::string_view> names, const void* sender, DispatchQueue* queue,
                                      Block block);
    void removeObserver(ObserverToken token);

    void postNotification(const Notification& notification);
    void postNotificationName(std::string name, Value object = {}, Dictionary userInfo = Dictionary::make(),
                              const void* sender = nullptr);

private:
    struct Observer;
    static void deliver(Observer& observer, const Notification& notification);
    ObserverToken add(std::string name, std::span<const std::string_view> names, const void* sender, DispatchQueue* queue,
                      Block block);

    // By id, which grows as observers are added: each table is in the order added.
    using Observers = std::map<std::uint64_t, std::shared_ptr<Observer>>;
    void index(const std::shared_ptr<Observer>& observer);    // under its names, with mutex_ held
    void unindex(const Observer& observer);                   // from under its names, with mutex_ held

    std::mutex mutex_;
    std::uint64_t lastId_ = 0;
    Observers observers_;                               // every observer
    Observers anyName_;                                 // those for every name
    std::unordered_map<std::string, Observers> byName_;  // the others, under each of their names
};

#pragma once
// GuideInstalled<T>: one object a higher folder installs for the guide at start-up (the view
// factory, the favourites source, the media library), replaceable, read from any thread.
//
//   static GuideInstalled<GuideViewFactory> factory;
//   factory.install(std::make_shared<HeadlessGuideViewFactory>());
//   if (auto current = factory.current()) ...
//
// Readers take the object under a short lock and use it without the lock.

#include <memory>
#include <mutex>

template <class T>
class GuideInstalled {
public:
    void install(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        object_ = std::move(object);
    }
    std::shared_ptr<T> current() const {
        std::lock_guard lock(mutex_);
        return object_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> object_;
};

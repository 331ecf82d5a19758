#pragma once
// InstalledObject<T>: one object a higher folder installs for a lower one at start-up (the guide's
// view factory and media library, a family's library readers, the DACP hooks), replaceable, read
// from any thread. Constant-initialised, so it may live at namespace scope.
//
//   InstalledObject<GuideViewFactory> factory;
//   factory.install(std::make_shared<HeadlessGuideViewFactory>());
//   if (auto current = factory.current()) ...
//
// Readers take the object under a short lock and use it without the lock.

#include <memory>
#include <mutex>

template <class T>
class InstalledObject {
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

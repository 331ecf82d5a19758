#pragma once
// WeakWrapper: a holder of one weak reference, for containers and callback contexts that must not
// keep an object alive (the shared run-loop registry, socket callback contexts, listeners).
//
//   auto wrapper = WeakWrapper<Listener>::weakWrapperForObject(listener);   // nullptr for no object
//   if (auto listener = wrapper->obj()) listener->accept();                 // nothing once it has gone
//
// Reading and replacing may happen on different threads.

#include <memory>
#include <mutex>

template <class T>
class WeakWrapper {
public:
    static std::shared_ptr<WeakWrapper> weakWrapperForObject(const std::shared_ptr<T>& object) {
        if (!object) return nullptr;
        auto wrapper = std::make_shared<WeakWrapper>();
        wrapper->setObj(object);
        return wrapper;
    }

    std::shared_ptr<T> obj() const {
        std::lock_guard lock(mutex_);
        return obj_.lock();
    }

    void setObj(const std::shared_ptr<T>& object) {
        std::lock_guard lock(mutex_);
        obj_ = object;
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<T> obj_;
};

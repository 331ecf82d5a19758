#include "platform/UserDefaults.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/PlatformLog.h"
#include "platform/PropertyListSerialization.h"

namespace {

constexpr double kFirstRetryDelay = 1.0;
constexpr double kLongestRetryDelay = 60.0;

}  // namespace

// The retry of a failed write. `running` is held while a retry writes, so that a store being
// destroyed waits for it; `mutex` guards the rest.
struct UserDefaults::Retry {
    std::mutex running;
    std::mutex mutex;
    UserDefaults* owner = nullptr;
    bool scheduled = false;
    int failures = 0;  // failed writes since the last one that succeeded
    double delay = kFirstRetryDelay;
};

bool boolFromText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

UserDefaults& UserDefaults::standardUserDefaults() {
    // Never destroyed: other threads may still use it while the process exits; pending changes are
    // written by the exit hook instead.
    static UserDefaults* const standard = [] {
        auto* defaults = new UserDefaults(Directories::settingsDirectory() + "/" + fileName);
        std::atexit([] { standardUserDefaults().synchronize(); });
        return defaults;
    }();
    return *standard;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)), retry_(std::make_shared<Retry>()) {
    retry_->owner = this;
}

UserDefaults::~UserDefaults() {
    synchronize();
    std::lock_guard running(retry_->running);
    std::lock_guard lock(retry_->mutex);
    retry_->owner = nullptr;
}

void UserDefaults::loadLocked(std::string* problem) {
    if (loaded_) return;
    loaded_ = true;
    values_ = AtomicFile::readPropertyListDictionary(path_, problem).mutableCopy();
}

bool UserDefaults::writeLocked(std::string* problem) {
    if (!dirty_) return true;
    Error error;
    if (!AtomicFile::writePropertyList(path_, values_.copy(), 0600, &error)) {
        *problem = error.description;
        return false;
    }
    dirty_ = false;
    return true;
}

// Every operation loads under the lock and logs after releasing it: the log call may itself read a
// setting from this store.
template <class Action>
auto UserDefaults::withLoadedValues(Action action) {
    std::string problem;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        loadLocked(&problem);
        return action();
    }();
    if (!problem.empty()) PlatformLogFailure(TovrinLogLevelError, "UserDefaults: %@", problem);
    return result;
}

Value UserDefaults::objectForKey(std::string_view key) {
    return withLoadedValues([&] { return values_.objectForKey(key); });
}

Dictionary UserDefaults::dictionaryRepresentation() {
    return withLoadedValues([&] { return values_.copy(); });
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) { return objectForKey(key).asString(); }

bool UserDefaults::boolForKey(std::string_view key) {
    const Value value = objectForKey(key);
    if (const std::optional<std::string> text = value.asString()) return boolFromText(*text);
    return value.asBool().value_or(false);
}

std::int64_t UserDefaults::integerForKey(std::string_view key) {
    const Value value = objectForKey(key);
    if (const std::optional<std::string> text = value.asString()) return std::strtoll(text->c_str(), nullptr, 10);
    return value.asInteger().value_or(0);
}

OptionalContainer<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) {
    return objectForKey(key).asDictionary();
}

OptionalContainer<Array> UserDefaults::arrayForKey(std::string_view key) { return objectForKey(key).asArray(); }

void UserDefaults::setObject(const Value& value, std::string_view key) {
    // A value (or key) the file cannot hold would make every later save fail, the one at exit included.
    std::string problem;
    if (value && !PropertyListSerialization::propertyList(Dictionary::make({{key, value}}), PropertyListFormat::Binary, &problem)) {
        PlatformLogMessage(TovrinLogLevelError, "UserDefaults: %@ not stored, not a property list: %@", std::string(key), problem);
        return;
    }
    // Copied before taking the lock: a deep copy of a large record need not hold up other threads.
    const Value stored = value.deepCopy();
    withLoadedValues([&] {
        values_.setObject(stored, key);
        dirty_ = true;
        return true;
    });
}

void UserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

void UserDefaults::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }

void UserDefaults::removeObjectForKey(std::string_view key) { setObject(Value(), key); }

bool UserDefaults::synchronize(std::string* problem) {
    std::string reason;
    bool written;
    {
        // A store never read has nothing pending; it is not loaded just to be written back.
        std::lock_guard<std::mutex> lock(mutex_);
        written = writeLocked(&reason);
    }
    noteWriteOutcome(written, reason);
    if (!written && problem) *problem = reason;
    return written;
}

bool UserDefaults::hasUnwrittenChanges() {
    std::lock_guard lock(retry_->mutex);
    return retry_->failures > 0;
}

void UserDefaults::noteWriteOutcome(bool written, const std::string& problem) {
    std::unique_lock lock(retry_->mutex);
    if (written) {
        const int failures = std::exchange(retry_->failures, 0);
        retry_->delay = kFirstRetryDelay;
        lock.unlock();
        if (failures > 0) {
            PlatformLogMessage(TovrinLogLevelInfo, "UserDefaults: %@ written after %d failed attempt(s)", path_, failures);
        }
        return;
    }
    const bool first = retry_->failures++ == 0;
    const double delay = retry_->delay;
    const bool schedule = !retry_->scheduled;
    if (schedule) {
        retry_->scheduled = true;
        retry_->delay = std::min(retry_->delay * 2, kLongestRetryDelay);
    }
    lock.unlock();
    // An error the first time, so that a full or read-only folder is heard of once, not every minute.
    if (!schedule) {
        PlatformLogFailure(first ? TovrinLogLevelError : TovrinLogLevelWarning, "UserDefaults: cannot save settings: %@; a retry is queued", problem);
        return;
    }
    PlatformLogFailure(first ? TovrinLogLevelError : TovrinLogLevelWarning, "UserDefaults: cannot save settings: %@; trying again in %.0f s",
                     problem, delay);
    DispatchQueue::global().asyncAfter(delay, [retry = retry_] {
        std::lock_guard running(retry->running);
        UserDefaults* owner = nullptr;
        {
            std::lock_guard lock(retry->mutex);
            retry->scheduled = false;
            owner = retry->owner;
        }
        if (owner) owner->synchronize();
    });
}

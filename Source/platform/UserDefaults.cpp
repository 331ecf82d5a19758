#include "platform/UserDefaults.h"

#include <cstdlib>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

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

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

UserDefaults::~UserDefaults() { synchronize(); }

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
    if (!problem.empty()) TovrinLogMessage(1, TovrinLogContextDefault, "UserDefaults: %@", problem);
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
        TovrinLogMessage(1, TovrinLogContextDefault, "UserDefaults: %@ not stored, not a property list: %@", std::string(key), problem);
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

bool UserDefaults::synchronize() {
    std::string problem;
    bool written;
    {
        // A store never read has nothing pending; it is not loaded just to be written back.
        std::lock_guard<std::mutex> lock(mutex_);
        written = writeLocked(&problem);
    }
    if (!written) TovrinLogMessage(1, TovrinLogContextDefault, "UserDefaults: %@", problem);
    return written;
}

#pragma once
// UserDefaults: the process's small persistent settings, a dictionary of property-list values
// kept in one file.
//
// Use
//   auto& defaults = UserDefaults::standardUserDefaults();
//   defaults.setBool(true, "mastermode");
//   defaults.synchronize();                     // writes the file now
//   bool master = defaults.boolForKey("mastermode");
//
// Storage
//   The standard store is the binary property list "com.tovrin.agent.plist" in the settings
//   directory (Directories), read on first use and written by synchronize() atomically with mode
//   0600. Changes not yet synchronised are written when the process exits normally.
//   A write that fails (a full or read-only folder) keeps the changes pending and is tried again
//   by itself, after 1 s and then doubling up to a minute, until it succeeds: what a caller was
//   told is set reaches the disk once the disk allows it. The first failure of a run of failures is
//   logged as an error naming the file; synchronize() also reports each failure to its caller.
//   A file that cannot be read as a dictionary is not overwritten: it is kept aside as
//   "<name>.corrupt-<yyyyMMdd-HHmmss>" with an error line, and the store starts empty.
//
// Values
//   setObject stores an immutable deep copy, so a caller that later changes its own container does
//   not change the store; what the getters return is immutable and may be shared freely.
//   setObject with nil removes the key, as removeObjectForKey does. A value the file cannot hold
//   (null, a set, a string or key with a NUL character, a container holding itself: see
//   PropertyListSerialization::propertyList) is refused with a log line and changes nothing, so
//   that the other settings still save.
//
// Threads
//   Every operation may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// The platform's reading of a text as a boolean: optional blanks and sign, any zeros, then one of
// Y, y, T, t or a digit 1 to 9 ("YES", "true", "01" are true; "no", "0", "" are false).
bool boolFromText(std::string_view text);

class UserDefaults {
public:
    static constexpr const char* fileName = "com.tovrin.agent.plist";

    static UserDefaults& standardUserDefaults();

    // A store kept in the file at `path` (the standard store is one of these).
    explicit UserDefaults(std::string path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& path() const { return path_; }

    Value objectForKey(std::string_view key);  // nil when absent
    std::optional<std::string> stringForKey(std::string_view key);
    // Numbers as the platform reads them; a string such as "YES", "true" or "1" reads as true.
    // False when absent or of another kind.
    bool boolForKey(std::string_view key);
    // Numbers (truncated) and strings with a leading decimal number; 0 otherwise.
    std::int64_t integerForKey(std::string_view key);
    OptionalContainer<Dictionary> dictionaryForKey(std::string_view key);
    OptionalContainer<Array> arrayForKey(std::string_view key);
    Dictionary dictionaryRepresentation();

    void setObject(const Value& value, std::string_view key);
    void setBool(bool value, std::string_view key);
    void setInteger(std::int64_t value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // Writes pending changes to the file. False when the file could not be written, with the
    // reason in `problem` when given (the changes stay pending and are tried again, by the next
    // call or by the store itself).
    bool synchronize(std::string* problem = nullptr);
    // True while changes are pending that a write has failed to store.
    bool hasUnwrittenChanges();

private:
    struct Retry;  // shared with the queued retry, which may outlive the store
    void noteWriteOutcome(bool written, const std::string& problem);
    template <class Action>
    auto withLoadedValues(Action action);
    void loadLocked(std::string* problem);
    bool writeLocked(std::string* problem);

    const std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool dirty_ = false;
    MutableDictionary values_ = MutableDictionary::make();
    const std::shared_ptr<Retry> retry_;
};

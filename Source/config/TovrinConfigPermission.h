#pragma once
// TovrinConfigPermission: one user's access to one home (who the user is, and whether the user may
// read, change or owns it). A plain value, made from one of three forms:
//   auto permission = TovrinConfigPermission::permissionWithJSONDictionary(entry["permission"], entry["user"]);
//   auto owner = TovrinConfigPermission::ownerPermissionWithJSONUser(entry["owner"]);
//   auto current = TovrinConfigPermission::permissionWithPrefsDictionary(settingForKey("perm"));
//   if (current.canWrite()) ...                       // the effective access, see below
//   setGroupSetting(current.prefsDictionaryRepresentation(), "perm");
//
// Malformed input never fails: a key of another type than expected reads as absent (a text stays
// nothing, a flag false) and is logged, so a garbled entry grants nothing and names no one.
// The getters canRead(), canWrite() and isCurrentUser() report the effective access: writing
// implies reading, owning implies both, and a record whose customer id is the signed-in account's
// ("cid") is the current user's. The preferences form keeps the stored flags.
//
// Threads: a value; the caller owns it.

#include <optional>
#include <string>

#include "platform/Value.h"

// The signed-in cloud account's customer identifier (a text), kept by the account client.
inline constexpr const char* TovrinSettingCustomerId = "cid";

class TovrinConfigPermission {
public:
    // A home that is not shared: the signed-in account's names, and every right.
    static TovrinConfigPermission localConfigPermission();
    // The cloud's form: the "permission" part ("can_read", "can_write", "is_owner", "is_pending",
    // numbers 0 or 1) and the "user" part ("customer_id", "email", "first_name", "last_name").
    // Either may be nil.
    static TovrinConfigPermission permissionWithJSONDictionary(const Value& permission, const Value& user);
    // The owner of a home shared with this user.
    static TovrinConfigPermission ownerPermissionWithJSONUser(const Value& user);
    // This user's flags from the cloud, named after the signed-in account; not marked as current.
    static TovrinConfigPermission currentUserPermissionWithJSONDictionary(const Value& permission);
    // The preferences form: "read", "write", "owner".
    static TovrinConfigPermission permissionWithPrefsDictionary(const Value& prefs);
    static TovrinConfigPermission effectivePermissionWithSourcePermission(const TovrinConfigPermission& source);

    Dictionary prefsDictionaryRepresentation() const;

    // "first last", "first", or else the e-mail address when allowed; nothing otherwise.
    std::optional<std::string> displayName(bool fallBackToEmail) const;
    // "Owner", "Admin" or "Guest".
    std::string displayAccess() const;
    std::string description() const;

    const std::optional<std::string>& email() const { return email_; }
    void setEmail(std::optional<std::string> email) { email_ = std::move(email); }
    const std::optional<std::string>& firstName() const { return firstName_; }
    void setFirstName(std::optional<std::string> firstName) { firstName_ = std::move(firstName); }
    const std::optional<std::string>& lastName() const { return lastName_; }
    void setLastName(std::optional<std::string> lastName) { lastName_ = std::move(lastName); }
    const std::optional<std::string>& customerId() const { return customerId_; }

    bool canRead() const { return canRead_ || canWrite_ || isOwner_; }
    void setCanRead(bool canRead) { canRead_ = canRead; }
    bool canWrite() const { return canWrite_ || isOwner_; }
    void setCanWrite(bool canWrite) { canWrite_ = canWrite; }
    bool isOwner() const { return isOwner_; }
    void setIsOwner(bool isOwner) { isOwner_ = isOwner; }
    bool isPending() const { return isPending_; }
    void setIsPending(bool isPending) { isPending_ = isPending; }
    bool isCurrentUser() const;
    void setIsCurrentUser(bool isCurrentUser) { isCurrentUser_ = isCurrentUser; }
    bool isEffectivePermission() const { return isEffectivePermission_; }
    void setIsEffectivePermission(bool isEffective) { isEffectivePermission_ = isEffective; }

private:
    void readJSONUser(const Value& user);
    void readJSONPermission(const Value& permission);
    void takeAccountNames();

    std::optional<std::string> email_;
    std::optional<std::string> firstName_;
    std::optional<std::string> lastName_;
    bool canRead_ = false;
    bool canWrite_ = false;
    bool isOwner_ = false;
    bool isPending_ = false;
    bool isCurrentUser_ = false;
    bool isEffectivePermission_ = false;
    std::optional<std::string> customerId_;
};

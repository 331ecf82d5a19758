/*
 * Converts one user's access between the cloud's two dictionaries, the preferences form and a
 * plain value. The factories start from a record with every flag false and no names, then fill in
 * what their source supplies, so absent parts grant nothing. Names come from the cloud's user part
 * or from the signed-in account. The fields keep the flags as they were given, and the getters add
 * what writing and owning imply.
 */
#include "config/TovrinConfigPermission.h"

#include "config/CloudEntryFields.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kPermissionReader = "TovrinConfigPermission";

std::optional<std::string> permissionText(const Value& dictionary, std::string_view key) {
    return cloudTextForKey(kPermissionReader, dictionary, key);
}

bool permissionFlag(const Value& dictionary, std::string_view key) { return cloudFlagForKey(kPermissionReader, dictionary, key); }

Value permissionPart(std::string_view name, const Value& part) {
    return typedCloudPart(kPermissionReader, name, part, ValueFamily::Dictionary);
}

const char* yesOrNo(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

TovrinConfigPermission TovrinConfigPermission::localConfigPermission() {
    TovrinConfigPermission permission;
    // Without a signed-in account the names stay empty, but the rights below are granted all the
    // same.
    permission.takeAccountNames();
    permission.canRead_ = true;
    permission.canWrite_ = true;
    permission.isOwner_ = true;
    permission.isCurrentUser_ = true;
    return permission;
}

TovrinConfigPermission TovrinConfigPermission::permissionWithJSONDictionary(const Value& permission, const Value& user) {
    TovrinConfigPermission result;
    result.readJSONUser(permissionPart("user", user));
    result.readJSONPermission(permissionPart("permission", permission));
    return result;
}

TovrinConfigPermission TovrinConfigPermission::ownerPermissionWithJSONUser(const Value& user) {
    // The nil permission part leaves the other flags false; canRead() and canWrite() still answer
    // true because owning implies both.
    TovrinConfigPermission result = permissionWithJSONDictionary(Value(), user);
    result.isOwner_ = true;
    return result;
}

TovrinConfigPermission TovrinConfigPermission::currentUserPermissionWithJSONDictionary(const Value& permission) {
    TovrinConfigPermission result = permissionWithJSONDictionary(permission, Value());
    result.takeAccountNames();
    return result;
}

TovrinConfigPermission TovrinConfigPermission::permissionWithPrefsDictionary(const Value& prefs) {
    const Value dictionary = permissionPart("perm", prefs);
    TovrinConfigPermission result;
    result.canRead_ = permissionFlag(dictionary, "read");
    result.canWrite_ = permissionFlag(dictionary, "write");
    result.isOwner_ = permissionFlag(dictionary, "owner");
    return result;
}

// The mark is only a label: the flags are copied as they stand, with no implied right written into
// them.
TovrinConfigPermission TovrinConfigPermission::effectivePermissionWithSourcePermission(const TovrinConfigPermission& source) {
    TovrinConfigPermission result = source;
    result.isEffectivePermission_ = true;
    return result;
}

Dictionary TovrinConfigPermission::prefsDictionaryRepresentation() const {
    // The fields are written, not the getters' answers. A record with only isOwner_ set is stored
    // as read false, write false, owner true, and canWrite() is true again after loading.
    return Dictionary::make({{"read", canRead_}, {"write", canWrite_}, {"owner", isOwner_}});
}

// A last name alone is not used: with an empty first name and last name "Smith" the result is the
// e-mail address, or nothing when that is not allowed or is empty.
std::optional<std::string> TovrinConfigPermission::displayName(bool fallBackToEmail) const {
    const bool hasFirstName = firstName_ && !firstName_->empty();
    if (hasFirstName && lastName_ && !lastName_->empty()) return *firstName_ + " " + *lastName_;
    if (hasFirstName) return firstName_;
    if (fallBackToEmail && email_ && !email_->empty()) return email_;
    return std::nullopt;
}

std::string TovrinConfigPermission::displayAccess() const {
    // Ownership is tested first because canWrite() is also true for an owner, who would otherwise
    // show as "Admin". A record without any right shows as "Guest".
    if (isOwner_) return "Owner";
    return canWrite() ? "Admin" : "Guest";
}

std::string TovrinConfigPermission::description() const {
    return stringWithFormat("<%@: %p>\n{\n\temail: %@,\n\tfirstName: %@,\n\tlastName: %@,\n\tcanRead: %@,\n\tcanWrite: %@,\n\tisOwner: %@,\n\tisPending: %@\n}",
                            "TovrinConfigPermission", static_cast<const void*>(this), email_, firstName_, lastName_, yesOrNo(canRead_),
                            yesOrNo(canWrite_), yesOrNo(isOwner_), yesOrNo(isPending_));
}

bool TovrinConfigPermission::isCurrentUser() const {
    if (isCurrentUser_) return true;
    // This check is needed because two empty optionals compare equal: with no account id stored, a
    // record without a customer id would otherwise count as the current user's.
    if (!customerId_) return false;
    return TovrinConfiguration::settingForKey(TovrinSettingCustomerId).asString() == customerId_;
}

void TovrinConfigPermission::readJSONUser(const Value& user) {
    if (!user) return;
    customerId_ = permissionText(user, "customer_id");
    email_ = permissionText(user, "email");
    firstName_ = permissionText(user, "first_name");
    lastName_ = permissionText(user, "last_name");
}

void TovrinConfigPermission::readJSONPermission(const Value& permission) {
    if (!permission) return;
    canRead_ = permissionFlag(permission, "can_read");
    canWrite_ = permissionFlag(permission, "can_write");
    isOwner_ = permissionFlag(permission, "is_owner");
    isPending_ = permissionFlag(permission, "is_pending");
}

// Fills only the e-mail address and the names; customerId_ is left alone, so taking them does not
// make isCurrentUser() true.
void TovrinConfigPermission::takeAccountNames() {
    const std::optional<ConfigurationRemoteAccess::Account> account = ConfigurationRemoteAccess::current().account();
    if (!account) return;
    email_ = account->email;
    firstName_ = account->firstName;
    lastName_ = account->lastName;
}

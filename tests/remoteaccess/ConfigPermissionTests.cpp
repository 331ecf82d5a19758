// One user's access to a home, and the cloud's description of a home, read from the cloud's JSON
// and from the stored settings.

#include <gtest/gtest.h>

#include "config/TovrinConfigManager.h"
#include "config/TovrinConfigMetadata.h"
#include "config/TovrinConfigPermission.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/ObjectHelpers.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Checks how a user's access rights and a home's description are built from cloud JSON and from
// stored settings, and what they give when values are missing or of the wrong type. The tests
// based on SignedIn run with this account set as the current one, because permissions for the
// current user take their names from it. The permission tests come first and cover flags, names
// and parsing. The metadata tests build on them, since a home's description holds a list of
// permissions and picks the current user and the owner out of it.
const TovrinAccount kAda{"Ada", "Lovelace", "ada@example.org"};

// The account and the settings are reached through static calls and outlive a test object, so
// whatever a test stores has to be undone here or the next test would start from it.
class SignedIn : public ::testing::Test {
protected:
    void SetUp() override { TovrinAccountManager::shared().setAccount(kAda); }
    // Clearing the permission matters most: with no stored permission the loaded home grants
    // everything, while a leftover one would limit it. Clearing the customer id keeps
    // isCurrentUser from matching by accident.
    void TearDown() override {
        TovrinAccountManager::shared().logout();
        TovrinConfiguration::removeSettingForKey(TovrinSettingCustomerId);
        TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
        TovrinConfigManager::setCurrentConfigIsShared(false);
    }
};

using ConfigPermission = SignedIn;

// A parse failure is reported with its text but does not stop the test, which goes on with the
// empty value.
Value json(std::string_view text) {
    Value value = objectWithJSONString(text);
    EXPECT_TRUE(value) << text;
    return value;
}

// Builds the stored form of a permission. It has these three flags only, so the pending state and
// the user's names are not part of it.
Dictionary prefs(bool read, bool write, bool owner) { return Dictionary::make({{"read", read}, {"write", write}, {"owner", owner}}); }

TEST_F(ConfigPermission, EffectiveAccessFollowsWriteAndOwnerWhileThePreferencesFormKeepsTheStoredFlags) {
    // canRead and canWrite are the effective rights, stored the raw flags, and the two may differ
    // within one row.
    struct Row {
        const char* permission;
        bool canRead, canWrite;
        Dictionary stored;
    };
    // In the first row only can_write is set: canRead is true all the same, yet the stored read
    // flag stays false. The owner flag alone likewise grants both rights. A missing key counts as
    // not set, and a number such as 2.5 counts as set because it is not zero.
    const Row rows[] = {
        {R"({"can_read": 0, "can_write": 1, "is_owner": 0})", true, true, prefs(false, true, false)},
        {R"({"can_read": 1, "can_write": 0, "is_owner": 0})", true, false, prefs(true, false, false)},
        {R"({"can_read": 0, "can_write": 0, "is_owner": 1})", true, true, prefs(false, false, true)},
        {R"({"can_read": 0, "can_write": 0, "is_owner": 0})", false, false, prefs(false, false, false)},
        {R"({"can_read": true, "can_write": false})", true, false, prefs(true, false, false)},  // JSON booleans are numbers too
        {R"({"can_read": 2.5})", true, false, prefs(true, false, false)},
    };
    for (const Row& row : rows) {
        const TovrinConfigPermission permission = TovrinConfigPermission::permissionWithJSONDictionary(json(row.permission), Value());
        EXPECT_EQ(permission.canRead(), row.canRead) << row.permission;
        EXPECT_EQ(permission.canWrite(), row.canWrite) << row.permission;
        EXPECT_EQ(permission.prefsDictionaryRepresentation(), row.stored) << row.permission;
    }
}

TEST_F(ConfigPermission, ReadsTheCloudsUserAndPermissionParts) {
    const Value entry = json(R"({"user": {"customer_id": "C-7", "email": "bob@example.org", "first_name": "Bob", "last_name": "Stone"},
                                 "permission": {"can_read": 1, "can_write": 0, "is_owner": 0, "is_pending": 1}})");
    const TovrinConfigPermission permission =
        TovrinConfigPermission::permissionWithJSONDictionary(entry.objectForKey("permission"), entry.objectForKey("user"));
    EXPECT_EQ(permission.customerId(), "C-7");
    EXPECT_EQ(permission.email(), "bob@example.org");
    EXPECT_EQ(permission.displayName(false), "Bob Stone");
    EXPECT_TRUE(permission.isPending());
    EXPECT_FALSE(permission.isOwner());
    // The access name follows the strongest right: Guest for reading only, Admin once writing is
    // allowed, Owner for the owner flag.
    EXPECT_EQ(permission.displayAccess(), "Guest");

    // The comparison with the stored customer id is made at each call, not when the permission is
    // built. The same constant object answers no without a setting, yes for C-7 and no again for
    // C-8.
    EXPECT_FALSE(permission.isCurrentUser());
    TovrinConfiguration::setGroupSetting(Value("C-7"), TovrinSettingCustomerId);
    EXPECT_TRUE(permission.isCurrentUser());
    TovrinConfiguration::setGroupSetting(Value("C-8"), TovrinSettingCustomerId);
    EXPECT_FALSE(permission.isCurrentUser());
}

TEST_F(ConfigPermission, TheOwnerOfASharedHomeMayDoEverythingThoughNoFlagIsStored) {
    // The user part carries no flags, so this way of building sets the owner flag alone. Reading
    // and writing follow from it and are not stored, which is why the stored form shows false for
    // both.
    const TovrinConfigPermission owner =
        TovrinConfigPermission::ownerPermissionWithJSONUser(json(R"({"customer_id": "C-1", "email": "eve@example.org"})"));
    EXPECT_TRUE(owner.canRead());
    EXPECT_TRUE(owner.canWrite());
    EXPECT_EQ(owner.prefsDictionaryRepresentation(), prefs(false, false, true));
    EXPECT_EQ(owner.displayAccess(), "Owner");
    EXPECT_EQ(owner.customerId(), "C-1");
}

TEST_F(ConfigPermission, TheCurrentUsersPermissionIsNamedAfterTheAccountButNotMarkedCurrent) {
    // Stored so that the negative answer below comes from the permission's own missing customer id
    // and not from a missing setting.
    TovrinConfiguration::setGroupSetting(Value("C-1"), TovrinSettingCustomerId);
    TovrinConfigPermission permission = TovrinConfigPermission::currentUserPermissionWithJSONDictionary(json(R"({"can_write": 1})"));
    EXPECT_EQ(permission.email(), "ada@example.org");
    EXPECT_EQ(permission.firstName(), "Ada");
    EXPECT_EQ(permission.lastName(), "Lovelace");
    EXPECT_FALSE(permission.customerId());
    EXPECT_FALSE(permission.isCurrentUser());  // no customer id to compare
    EXPECT_EQ(permission.displayAccess(), "Admin");
    // An explicit mark is enough by itself and needs no customer id.
    permission.setIsCurrentUser(true);
    EXPECT_TRUE(permission.isCurrentUser());
}

TEST_F(ConfigPermission, MistypedValuesReadAsAbsentWithALogLine) {
    // Has to exist before the parsing below, whose log lines it collects.
    LogCapture log;
    // No value is converted to the expected type: the text "1" is not a set flag and the number 7
    // is not a customer id. Each field is judged by itself, so the valid first name survives next
    // to its mistyped neighbours.
    const Value entry = json(R"({"user": {"customer_id": 7, "email": ["x"], "first_name": "Bob", "last_name": null},
                                 "permission": {"can_read": "1", "can_write": "yes", "is_owner": {}, "is_pending": [1]}})");
    const TovrinConfigPermission permission =
        TovrinConfigPermission::permissionWithJSONDictionary(entry.objectForKey("permission"), entry.objectForKey("user"));
    EXPECT_FALSE(permission.customerId());
    EXPECT_FALSE(permission.email());
    EXPECT_EQ(permission.firstName(), "Bob");
    EXPECT_FALSE(permission.lastName());
    EXPECT_FALSE(permission.canRead());
    EXPECT_FALSE(permission.canWrite());
    EXPECT_FALSE(permission.isPending());
    EXPECT_TRUE(log.logged("TovrinConfigPermission: ignoring can_read of unexpected type: 1"));
    EXPECT_TRUE(log.contains("TovrinConfigPermission: ignoring customer_id of unexpected type: 7"));

    // Whole parts of another kind than a dictionary.
    const TovrinConfigPermission garbled = TovrinConfigPermission::permissionWithJSONDictionary(Value("all"), Value(3));
    // When a whole part has the wrong type, all its fields read as absent and no right is granted.
    // The log then names the part, "permission" for the cloud's form and "perm" for the stored
    // form, instead of a single key.
    EXPECT_FALSE(garbled.canRead());
    EXPECT_FALSE(garbled.email());
    EXPECT_TRUE(log.logged("TovrinConfigPermission: ignoring permission of unexpected type: all"));
    EXPECT_FALSE(TovrinConfigPermission::permissionWithPrefsDictionary(Value("rw")).canRead());
    EXPECT_TRUE(log.logged("TovrinConfigPermission: ignoring perm of unexpected type: rw"));
}

TEST_F(ConfigPermission, ThePreferencesFormReadsNumbersOnly) {
    // A property list's true is accepted as a number, while the string "1" is not, so read is set
    // and owner is not. This form holds no user, which leaves email and customer id absent.
    const Value stored = objectWithSerializedString(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>read</key><true/><key>write</key><integer>0</integer><key>owner</key><string>1</string></dict></plist>)");
    const TovrinConfigPermission permission = TovrinConfigPermission::permissionWithPrefsDictionary(stored);
    EXPECT_TRUE(permission.canRead());
    EXPECT_FALSE(permission.canWrite());
    EXPECT_FALSE(permission.isOwner());
    EXPECT_FALSE(permission.email());
    EXPECT_FALSE(permission.customerId());
    EXPECT_EQ(permission.prefsDictionaryRepresentation(), prefs(true, false, false));
}

TEST_F(ConfigPermission, TheLoadedHomesPermissionComesFromTheStoredSettingOrGrantsEverything) {
    // Nothing is stored yet, so the home counts as this user's own: all rights, marked as current,
    // and named after the signed-in account.
    TovrinConfigPermission local = TovrinConfigManager::currentConfigPermission();
    EXPECT_TRUE(local.canWrite());
    EXPECT_TRUE(local.isOwner());
    EXPECT_TRUE(local.isCurrentUser());
    EXPECT_EQ(local.displayName(false), "Ada Lovelace");

    // A new permission has no flags set, so allowing reading alone gives a guest. Only the flags
    // go into the setting, and the manager reads them back from there.
    TovrinConfigPermission guest;
    guest.setCanRead(true);
    TovrinConfigManager::setCurrentConfigPermission(guest);
    EXPECT_EQ(TovrinConfiguration::settingForKey(TovrinSettingConfigPermission), prefs(true, false, false));
    EXPECT_TRUE(TovrinConfigManager::currentConfigPermission().canRead());
    EXPECT_FALSE(TovrinConfigManager::currentConfigPermission().canWrite());

    LogCapture log;
    // A setting that is present but unreadable must not be treated like a missing one. Missing
    // grants everything, so confusing the two would turn garbled data into full access.
    TovrinConfiguration::setGroupSetting(Value("owner"), TovrinSettingConfigPermission);
    EXPECT_FALSE(TovrinConfigManager::currentConfigPermission().canRead());  // garbled: nothing granted
    EXPECT_TRUE(log.logged("TovrinConfigPermission: ignoring perm of unexpected type: owner"));

    // With the setting gone the full rights return, and they do not depend on an account. Only the
    // names do: signed out there is neither a name nor an address, so even the fallback gives
    // nothing.
    TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
    TovrinAccountManager::shared().logout();
    local = TovrinConfigManager::currentConfigPermission();
    EXPECT_TRUE(local.canWrite());
    EXPECT_FALSE(local.email());
    EXPECT_FALSE(local.displayName(true));
}

TEST(ConfigPermissionDisplay, NamesFallBackToTheAddressOnlyWhenAllowed) {
    struct Row {
        std::optional<std::string> first, last, email;
        std::optional<std::string> withFallback, withoutFallback;
    };
    // The first name decides. With "Ada" and an empty last name the result is "Ada" without a
    // trailing space, but with an empty first name "Lovelace" is not used alone and the address
    // takes over if allowed. An empty address counts as none.
    const Row rows[] = {
        {"Ada", "Lovelace", "a@x", "Ada Lovelace", "Ada Lovelace"},
        {"Ada", "", "a@x", "Ada", "Ada"},
        {"Ada", std::nullopt, std::nullopt, "Ada", "Ada"},
        {"", "Lovelace", "a@x", "a@x", std::nullopt},
        {std::nullopt, std::nullopt, "a@x", "a@x", std::nullopt},
        {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        TovrinConfigPermission permission;
        permission.setFirstName(row.first);
        permission.setLastName(row.last);
        permission.setEmail(row.email);
        EXPECT_EQ(permission.displayName(true), row.withFallback) << permission.description();
        EXPECT_EQ(permission.displayName(false), row.withoutFallback) << permission.description();
    }
}

TEST(ConfigPermissionDisplay, DescriptionListsTheNamesAndTheStoredFlags) {
    TovrinConfigPermission permission;
    permission.setEmail(std::string("a@x"));
    permission.setCanWrite(true);
    const std::string text = permission.description();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The object's address after 0x differs between runs, so the rest of the text is looked for
    // separately.
    EXPECT_EQ(text.rfind("<TovrinConfigPermission: 0x", 0), 0u) << text;
    // The flags printed are the stored ones: canRead shows NO although writing is set and would
    // make canRead() true. Names that are not set print as (null).
    EXPECT_NE(text.find(">\n{\n\temail: a@x,\n\tfirstName: (null),\n\tlastName: (null),\n\tcanRead: NO,\n\tcanWrite: YES,\n\tisOwner: NO,"
                        "\n\tisPending: NO\n}"),
              std::string::npos)
        << text;
}

TEST(ConfigPermissionCopy, TheEffectivePermissionIsAMarkedCopy) {
    TovrinConfigPermission source = TovrinConfigPermission::ownerPermissionWithJSONUser(Dictionary::make({{"email", "o@x"}}));
    // Set on the source before copying, to show that the pending state is carried over with the
    // other fields. The mark itself goes on the copy only.
    source.setIsPending(true);
    const TovrinConfigPermission effective = TovrinConfigPermission::effectivePermissionWithSourcePermission(source);
    EXPECT_TRUE(effective.isEffectivePermission());
    EXPECT_FALSE(source.isEffectivePermission());
    EXPECT_EQ(effective.email(), "o@x");
    EXPECT_TRUE(effective.isOwner());
    EXPECT_TRUE(effective.isPending());
}

// --- Cloud configuration metadata ---------------------------------------------------------------

using ConfigMetadata = SignedIn;

// The permissions part describes the signed-in user and names nobody, and the owner part names
// another user without flags. It is the presence of an owner that makes this a home shared by
// someone else.
constexpr const char* kSharedHomeEntry = R"({
    "config": {"name": "Lake House", "description": "Weekends", "uuid": "H-1",
               "location": {"latitude": 46.5, "longitude": 8.25}},
    "permissions": {"can_read": 1, "can_write": 0, "is_owner": 0, "is_pending": 0},
    "owner": {"customer_id": "C-9", "email": "owner@example.org", "first_name": "Olga", "last_name": "Berg"}})";

TEST_F(ConfigMetadata, ASharedHomeListsThisUserFirstAndItsOwnerSecond) {
    TovrinConfigMetadata home = TovrinConfigMetadata::configMetadataWithDictionary(json(kSharedHomeEntry));
    EXPECT_EQ(home.configName(), "Lake House");
    EXPECT_EQ(home.configDescription(), "Weekends");
    EXPECT_EQ(home.configUUID(), "H-1");
    EXPECT_EQ(home.configLatitude(), 46.5);
    EXPECT_EQ(home.configLongitude(), 8.25);
    EXPECT_TRUE(home.registeredWithServer());
    ASSERT_EQ(home.permissions()->size(), 2u);
    // These compare references, so the list holds the very objects that currentUserPermission and
    // ownerPermission return. A change made through one is seen through the other.
    EXPECT_EQ(home.permissions()->at(0), home.currentUserPermission());
    EXPECT_EQ(home.permissions()->at(1), home.ownerPermission());
    EXPECT_EQ(home.currentUserPermission()->email(), "ada@example.org");
    EXPECT_FALSE(home.currentUserPermission()->canWrite());
    EXPECT_EQ(home.ownerPermission()->displayName(false), "Olga Berg");
    EXPECT_FALSE(home.isOwnedByCurrentUser());
    EXPECT_EQ(home.userWithCustomerId("C-9"), home.ownerPermission());
    EXPECT_FALSE(home.userWithCustomerId("C-1"));

    // The effective permission is a marked copy that the home keeps, so a second request returns
    // the same object.
    const TovrinConfigPermissionRef effective = home.effectiveCurrentUserPermission();
    ASSERT_TRUE(effective);
    EXPECT_TRUE(effective->isEffectivePermission());
    EXPECT_EQ(home.effectiveCurrentUserPermission(), effective);  // kept
    EXPECT_EQ(home.description().find("> Lake House (Weekends) (46.500000, 8.250000) - H-1"), home.description().find('>'));
}

TEST_F(ConfigMetadata, AnEntryWithoutOwnerIsOwnedByThisUser) {
    const TovrinConfigMetadata home =
        TovrinConfigMetadata::configMetadataWithDictionary(json(R"({"config": {"name": "Flat"}, "permissions": {"is_owner": 1}})"));
    ASSERT_EQ(home.permissions()->size(), 1u);
    // Without an owner part no owner permission is made, and the home then counts as this user's
    // own.
    EXPECT_TRUE(home.isOwnedByCurrentUser());
    EXPECT_FALSE(home.ownerPermission());
    EXPECT_TRUE(home.currentUserPermission()->isOwner());
    EXPECT_EQ(home.configLatitude(), 0.0);  // no "location"
    EXPECT_EQ(home.configLongitude(), 0.0);
}

TEST_F(ConfigMetadata, MistypedFieldsReadAsNothingWithALogLine) {
    LogCapture log;
    // The fields fail one by one here too: the latitude given as text falls back to 0.0 while the
    // longitude 8 is kept, and the description survives beside a mistyped name.
    const TovrinConfigMetadata home = TovrinConfigMetadata::configMetadataWithDictionary(
        json(R"({"config": {"name": 5, "description": "ok", "uuid": ["H"], "location": {"latitude": "46.5", "longitude": 8}},
                 "permissions": "rw", "owner": "someone"})"));
    EXPECT_FALSE(home.configName());
    EXPECT_EQ(home.configDescription(), "ok");
    EXPECT_FALSE(home.configUUID());
    EXPECT_EQ(home.configLatitude(), 0.0);
    EXPECT_EQ(home.configLongitude(), 8.0);
    // A permission for the current user is made even from unusable data, but it grants nothing. An
    // unreadable owner counts as no owner, so the home is taken as this user's own.
    ASSERT_EQ(home.permissions()->size(), 1u);
    EXPECT_FALSE(home.currentUserPermission()->canRead());
    EXPECT_TRUE(home.isOwnedByCurrentUser());
    EXPECT_TRUE(log.logged("TovrinConfigMetadata: ignoring latitude of unexpected type: 46.5"));
    EXPECT_TRUE(log.logged("TovrinConfigMetadata: ignoring owner of unexpected type: someone"));

    // An empty value, a text and an array all give a home without fields. It still counts as
    // registered and still lists one permission, so a caller can rely on both for whatever the
    // cloud sent.
    for (const Value& entry : {Value(), Value("config"), Value(Array::make({1}))}) {
        const TovrinConfigMetadata empty = TovrinConfigMetadata::configMetadataWithDictionary(entry);
        EXPECT_FALSE(empty.configName());
        EXPECT_TRUE(empty.registeredWithServer());
        EXPECT_EQ(empty.permissions()->size(), 1u);
    }
}

// Builds a list entry through the same JSON path as the cloud's data. It returns a shared
// reference so that a test can check which entry was picked and change that entry later.
TovrinConfigPermissionRef user(const char* customerId, bool owner) {
    auto permission = std::make_shared<TovrinConfigPermission>(
        TovrinConfigPermission::permissionWithJSONDictionary(Dictionary::make({{"is_owner", owner}}), Dictionary::make({{"customer_id", customerId}})));
    return permission;
}

TEST_F(ConfigMetadata, UpdatingPermissionsPicksTheLastOwnerAndTheLastCurrentUser) {
    // The entry for the current user is found by this customer id, so C-2 makes the second user
    // below the current one.
    TovrinConfiguration::setGroupSetting(Value("C-2"), TovrinSettingCustomerId);
    TovrinConfigMetadata home = TovrinConfigMetadata::configMetadataWithDictionary(json(kSharedHomeEntry));
    // Fetched before the update so that a kept copy exists, which the update then has to drop.
    const TovrinConfigPermissionRef firstEffective = home.effectiveCurrentUserPermission();

    // C-1 and C-3 are both owners and the later one, at index 2, is picked. The null entry at the
    // end must be passed over and must not clear what was found before it.
    auto users = std::make_shared<std::vector<TovrinConfigPermissionRef>>(
        std::vector<TovrinConfigPermissionRef>{user("C-1", true), user("C-2", false), user("C-3", true), nullptr});
    home.updatePermissions(users);
    // The home takes over the shared list itself and not a copy, so the caller's later changes to
    // its elements show up in the home.
    EXPECT_EQ(home.permissions(), users);
    EXPECT_EQ(home.ownerPermission(), users->at(2));
    EXPECT_EQ(home.currentUserPermission(), users->at(1));
    EXPECT_NE(home.effectiveCurrentUserPermission(), firstEffective);  // made anew
    EXPECT_EQ(home.effectiveCurrentUserPermission()->customerId(), "C-2");

    // The same list again: nothing is picked anew, even though its elements changed.
    users->at(0)->setIsCurrentUser(true);
    users->at(2)->setIsOwner(false);
    // A fresh pick would now choose index 0 as the owner, because index 2 has lost its flag. Index
    // 2 stays, so whoever edits entries in place has to pass a different list to have the roles
    // picked again.
    home.updatePermissions(users);
    EXPECT_EQ(home.ownerPermission(), users->at(2));
    EXPECT_EQ(home.currentUserPermission(), users->at(1));

    // A new list without this user and without an owner.
    home.updatePermissions(std::make_shared<std::vector<TovrinConfigPermissionRef>>(std::vector{user("C-5", false)}));
    // C-5 does not match the stored C-2, so the earlier choice is cleared instead of kept, and the
    // effective permission disappears with it. Having no owner again means owned by the current
    // user.
    EXPECT_FALSE(home.currentUserPermission());
    EXPECT_FALSE(home.ownerPermission());
    EXPECT_TRUE(home.isOwnedByCurrentUser());
    EXPECT_FALSE(home.effectiveCurrentUserPermission());
}

TEST_F(ConfigMetadata, TheLoadedHomeCarriesItsFieldsAndTheStoredPermission) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
    // This and the installed configuration are reset at the end of the test, since the fixture's
    // TearDown covers only the account, the customer id and the two sharing settings.
    TovrinGranule::setPairStateForTesting(0);
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.setHomeName(std::string("Flat"));
    configuration.setHomeDescription(std::string("Berlin"));
    // The order is latitude, then longitude, as the checks on 52.5 and 13.4 below confirm.
    configuration.setHomeMapCoordinates(Array::make({Value(52.5), Value(13.4)}));
    // Taken from the loaded data because the test does not choose this identifier itself.
    const std::optional<std::string> homeUUID = configuration.tovrinData().stringForKey("home");

    TovrinConfigMetadata local = TovrinConfigMetadata::configMetadataForCurrentConfig();
    EXPECT_EQ(local.configName(), "Flat");
    EXPECT_EQ(local.configDescription(), "Berlin");
    EXPECT_EQ(local.configUUID(), homeUUID);
    EXPECT_EQ(local.configLatitude(), 52.5);
    EXPECT_EQ(local.configLongitude(), 13.4);
    EXPECT_FALSE(local.registeredWithServer());
    ASSERT_EQ(local.permissions()->size(), 1u);
    EXPECT_EQ(local.ownerPermission(), local.currentUserPermission());  // a home never shared is this user's own
    EXPECT_EQ(local.currentUserPermission()->email(), "ada@example.org");

    // With the shared flag set and a stored permission that lacks the owner flag, the home counts
    // as registered and names no owner. Write access now comes from the stored flags. The metadata
    // is built anew because the first object was made before these settings.
    TovrinConfigManager::setCurrentConfigIsShared(true);
    TovrinConfigManager::setCurrentConfigPermission(prefs(true, true, false));
    TovrinConfigMetadata shared = TovrinConfigMetadata::configMetadataForCurrentConfig();
    EXPECT_TRUE(shared.registeredWithServer());
    EXPECT_FALSE(shared.ownerPermission());
    EXPECT_TRUE(shared.currentUserPermission()->canWrite());

    TovrinGranule::setPairStateForTesting(std::nullopt);
    configuration.setCurrentTovrinData(Value());
}

TEST(ConfigMetadataByName, HoldsOnlyNameAndIdentifier) {
    const TovrinConfigMetadata home = TovrinConfigMetadata::configMetadataWithName(std::string("Flat"), std::string("H-2"));
    EXPECT_EQ(home.configName(), "Flat");
    EXPECT_EQ(home.configUUID(), "H-2");
    EXPECT_FALSE(home.registeredWithServer());
    // The list is present but empty, so it can be read without a null check. There is no
    // permission for the current user either, yet the home counts as owned by them because no
    // owner is known.
    EXPECT_TRUE(home.permissions()->empty());
    EXPECT_TRUE(home.isOwnedByCurrentUser());
    EXPECT_FALSE(home.currentUserPermission());
}

}  // namespace

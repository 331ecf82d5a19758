/*
 * Builds the record of one home from a cloud list entry, from a bare name and identifier, or from
 * the loaded configuration. Each record holds a list of shared permission objects and separate
 * pointers to the owner's and the current user's. The first and last of these builders fill list
 * and pointers together; later updatePermissions() takes over a new list and picks both pointers
 * again. The effective permission is a marked copy of the current user's, made when first asked
 * for and dropped by such an update.
 */
#include "config/TovrinConfigMetadata.h"

#include "config/CloudEntryFields.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kMetadataReader = "TovrinConfigMetadata";

Value metadataPart(const Value& dictionary, std::string_view key) {
    return typedCloudValue(kMetadataReader, dictionary, key, ValueFamily::Dictionary);
}

}  // namespace

TovrinConfigMetadata TovrinConfigMetadata::configMetadataWithDictionary(const Value& entry) {
    const Value config = metadataPart(entry, "config");
    const Value permissions = metadataPart(entry, "permissions");
    const Value owner = metadataPart(entry, "owner");

    TovrinConfigMetadata metadata;
    metadata.configName_ = cloudTextForKey(kMetadataReader, config, "name");
    const Value location = metadataPart(config, "location");
    metadata.configLatitude_ = cloudDoubleForKey(kMetadataReader, location, "latitude");
    metadata.configLongitude_ = cloudDoubleForKey(kMetadataReader, location, "longitude");
    metadata.configDescription_ = cloudTextForKey(kMetadataReader, config, "description");
    metadata.configUUID_ = cloudTextForKey(kMetadataReader, config, "uuid");
    // Being in the cloud's list already shows that the cloud knows the home, so no field is read
    // for this.
    metadata.registeredWithServer_ = true;

    metadata.currentUserPermission_ =
        std::make_shared<TovrinConfigPermission>(TovrinConfigPermission::currentUserPermissionWithJSONDictionary(permissions));
    // The list and the pointer share one object, so a change made through either is seen through
    // both.
    metadata.permissions_->push_back(metadata.currentUserPermission_);
    // With an owner part the list holds two records, this user's and then the owner's. Without one
    // ownerPermission_ stays null, which is what isOwnedByCurrentUser() tests.
    if (owner) {
        metadata.ownerPermission_ = std::make_shared<TovrinConfigPermission>(TovrinConfigPermission::ownerPermissionWithJSONUser(owner));
        metadata.permissions_->push_back(metadata.ownerPermission_);
    }
    return metadata;
}

// The result is unregistered, at position 0.0, with an empty but existing permission list and no
// current user.
TovrinConfigMetadata TovrinConfigMetadata::configMetadataWithName(std::optional<std::string> name, std::optional<std::string> uuid) {
    TovrinConfigMetadata metadata;
    metadata.configName_ = std::move(name);
    metadata.configUUID_ = std::move(uuid);
    return metadata;
}

TovrinConfigMetadata TovrinConfigMetadata::configMetadataForCurrentConfig() {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    TovrinConfigMetadata metadata;
    metadata.configName_ = configuration.homeName();
    metadata.configUUID_ = configuration.tovrinData().stringForKey("home");
    metadata.configDescription_ = configuration.homeDescription();
    // Latitude comes first. Fewer than two elements leave both at 0, and an element that is no
    // number reads as 0.
    if (const std::optional<Array> coordinates = configuration.homeMapCoordinates(); coordinates && coordinates->count() >= 2) {
        metadata.configLatitude_ = coordinates->objectAtIndex(0).asDouble().value_or(0);
        metadata.configLongitude_ = coordinates->objectAtIndex(1).asDouble().value_or(0);
    }
    metadata.registeredWithServer_ = TovrinConfigManager::isCurrentConfigShared();

    metadata.currentUserPermission_ = std::make_shared<TovrinConfigPermission>(TovrinConfigManager::currentConfigPermission());
    metadata.permissions_->push_back(metadata.currentUserPermission_);
    if (metadata.currentUserPermission_->isOwner()) metadata.ownerPermission_ = metadata.currentUserPermission_;
    return metadata;
}

void TovrinConfigMetadata::updatePermissions(const TovrinConfigPermissionList& permissions) {
    if (permissions == permissions_) return;
    // The picks are collected in locals that start empty, so a null list, or one without an owner
    // or current user, clears the old picks. For owner A, current user B, owner C the result is C
    // and B.
    TovrinConfigPermissionRef owner;
    TovrinConfigPermissionRef currentUser;
    if (permissions) {
        for (const TovrinConfigPermissionRef& permission : *permissions) {
            if (!permission) continue;
            if (permission->isOwner()) owner = permission;
            if (permission->isCurrentUser()) currentUser = permission;
        }
    }
    ownerPermission_ = std::move(owner);
    currentUserPermission_ = std::move(currentUser);
    // The cached copy came from the previous current user and would otherwise still be handed out.
    effectiveCurrentUserPermission_.reset();
    permissions_ = permissions;
}

TovrinConfigPermissionRef TovrinConfigMetadata::effectiveCurrentUserPermission() {
    if (!effectiveCurrentUserPermission_ && currentUserPermission_) {
        // This is a separate object: flags changed later on the source do not reach it.
        effectiveCurrentUserPermission_ =
            std::make_shared<TovrinConfigPermission>(TovrinConfigPermission::effectivePermissionWithSourcePermission(*currentUserPermission_));
    }
    return effectiveCurrentUserPermission_;
}

TovrinConfigPermissionRef TovrinConfigMetadata::userWithCustomerId(const std::string& customerId) const {
    if (!permissions_) return nullptr;
    for (const TovrinConfigPermissionRef& permission : *permissions_) {
        // A record without a customer id matches nothing here, not even an empty customerId.
        if (permission && permission->customerId() == customerId) return permission;
    }
    return nullptr;
}

std::string TovrinConfigMetadata::description() const {
    return stringWithFormat("<%@: %p> %@ (%@) (%f, %f) - %@", "TovrinConfigMetadata", static_cast<const void*>(this), configName_,
                            configDescription_, configLatitude_, configLongitude_, configUUID_);
}

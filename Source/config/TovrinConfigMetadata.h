#pragma once
// TovrinConfigMetadata: one home as the cloud lists it, or as the hub knows the loaded one: name,
// description, map position, identifier, whether the cloud knows it, and who may use it.
//   TovrinConfigMetadata home = TovrinConfigMetadata::configMetadataWithDictionary(listEntry);
//   TovrinConfigMetadata loaded = TovrinConfigMetadata::configMetadataForCurrentConfig();
//   home.updatePermissions(usersOfTheHome);   // picks the owner's and the current user's
//   if (home.isOwnedByCurrentUser()) ...
//
// A list entry with missing or mistyped fields still gives a home: texts read as nothing and the
// position as 0.0, each mistyped value with a log line. Permissions are shared objects, as the
// cloud client hands them around: updatePermissions() of the very list it already holds does
// nothing, even when its elements were changed since.
//
// Threads: an object of the thread that made it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinConfigPermission.h"
#include "platform/Value.h"

using TovrinConfigPermissionRef = std::shared_ptr<TovrinConfigPermission>;
using TovrinConfigPermissionList = std::shared_ptr<std::vector<TovrinConfigPermissionRef>>;

class TovrinConfigMetadata {
public:
    // One element of the cloud's list of available homes: "config" ("name", "description", "uuid",
    // "location" {"latitude", "longitude"}), "permissions" (this user's flags) and the optional
    // "owner" (the owner's user part).
    static TovrinConfigMetadata configMetadataWithDictionary(const Value& entry);
    static TovrinConfigMetadata configMetadataWithName(std::optional<std::string> name, std::optional<std::string> uuid);
    // The loaded home of the shared configuration, with the stored permission of this user.
    static TovrinConfigMetadata configMetadataForCurrentConfig();

    // Replaces the permissions; the last owner and the last current user in it are picked.
    void updatePermissions(const TovrinConfigPermissionList& permissions);
    // The current user's permission marked effective; made on first read, kept until the next
    // updatePermissions(); nothing without a current user.
    TovrinConfigPermissionRef effectiveCurrentUserPermission();
    TovrinConfigPermissionRef userWithCustomerId(const std::string& customerId) const;
    bool isOwnedByCurrentUser() const { return !ownerPermission_; }
    std::string description() const;

    const std::optional<std::string>& configName() const { return configName_; }
    void setConfigName(std::optional<std::string> name) { configName_ = std::move(name); }
    const std::optional<std::string>& configDescription() const { return configDescription_; }
    void setConfigDescription(std::optional<std::string> description) { configDescription_ = std::move(description); }
    double configLatitude() const { return configLatitude_; }
    void setConfigLatitude(double latitude) { configLatitude_ = latitude; }
    double configLongitude() const { return configLongitude_; }
    void setConfigLongitude(double longitude) { configLongitude_ = longitude; }
    const std::optional<std::string>& configUUID() const { return configUUID_; }
    void setConfigUUID(std::optional<std::string> uuid) { configUUID_ = std::move(uuid); }
    bool registeredWithServer() const { return registeredWithServer_; }
    void setRegisteredWithServer(bool registered) { registeredWithServer_ = registered; }
    // Setting the list directly picks no owner or current user.
    const TovrinConfigPermissionList& permissions() const { return permissions_; }
    void setPermissions(TovrinConfigPermissionList permissions) { permissions_ = std::move(permissions); }
    const TovrinConfigPermissionRef& ownerPermission() const { return ownerPermission_; }
    void setOwnerPermission(TovrinConfigPermissionRef permission) { ownerPermission_ = std::move(permission); }
    const TovrinConfigPermissionRef& currentUserPermission() const { return currentUserPermission_; }
    void setCurrentUserPermission(TovrinConfigPermissionRef permission) { currentUserPermission_ = std::move(permission); }

private:
    std::optional<std::string> configName_;
    std::optional<std::string> configDescription_;
    double configLatitude_ = 0;
    double configLongitude_ = 0;
    std::optional<std::string> configUUID_;
    bool registeredWithServer_ = false;
    TovrinConfigPermissionList permissions_ = std::make_shared<std::vector<TovrinConfigPermissionRef>>();
    TovrinConfigPermissionRef ownerPermission_;
    TovrinConfigPermissionRef currentUserPermission_;
    TovrinConfigPermissionRef effectiveCurrentUserPermission_;
};

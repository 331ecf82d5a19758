#pragma once
// TovrinCloudPersistentConnectionManager: the hub's persistent connection to the cloud service.
//
// Only the object exists in this build (TovrinApplication::shared().cloudConnectionManager());
// no connection is opened yet.

class TovrinCloudPersistentConnectionManager {
public:
    TovrinCloudPersistentConnectionManager();
    TovrinCloudPersistentConnectionManager(const TovrinCloudPersistentConnectionManager&) = delete;
    TovrinCloudPersistentConnectionManager& operator=(const TovrinCloudPersistentConnectionManager&) = delete;
};

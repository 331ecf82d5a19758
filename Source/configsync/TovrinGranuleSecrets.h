#pragma once
// TovrinGranuleSecrets: granules and the device secrets (config/DeviceSecrets.h) that the document
// no longer holds. A handset may still post a device with its password, or a token entry with its
// tokens; the hub keeps those in the keychain and passes the change on without them.
//
//   Applying (TovrinGranuleApplying, under the configuration lock, inside the granule's edit):
//     TovrinGranuleSecrets::clearSecretsDeletedBy(granule);   // before it changes the document
//     ...the granule is applied...
//     TovrinGranuleSecrets::moveSecretsToStore(granule);      // after
//   Passing on (to the other handsets and peers):
//     Array shown = TovrinGranuleSecrets::itemGranulesWithoutSecrets(granules);
//
// A granule that sets a stored key by its path ("tovrin{rooms}[0]{devices}[1]{auth2}", a token
// entry's "{atoken}") passes on as the deletion of that key, so a peer drops its own copy and its
// device connection is made again with the new secret; a value holding stored keys at any depth (a
// device record, a room, the whole document) passes on without them. Granules without secrets pass
// on as they are (the same array when none has one).
//
// A deletion of "auth2" by path, or of a token entry or one of its tokens, clears the kept secret;
// a whole device record without "auth2" leaves the kept password as it is (a handset never had it).

#include "platform/Value.h"

class TovrinGranuleSecrets {
public:
    // The kept secrets a deletion names are cleared (before it is applied: the device is found by
    // its place in the document); call with the configuration lock held.
    static void clearSecretsDeletedBy(const Value& granule);
    // After the granule is applied: whatever it brought into the open edit goes to the keychain.
    static void moveSecretsToStore(const Value& granule);
    static Array itemGranulesWithoutSecrets(const Array& granules);
};

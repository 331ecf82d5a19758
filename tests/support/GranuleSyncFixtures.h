#pragma once
// The granule layer between tests, for test programs from configsync up.

// The granule layer's sync state between tests: the last sync id and hash set are forgotten and
// the offline queue emptied.
void forgetGranuleSyncState();
// Back to a handset of the default class with no pairing, no sync transport and no document.
void resetGranuleSyncTestRole();

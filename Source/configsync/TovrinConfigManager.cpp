/*
 * Answers from the boolean group setting sharedConfig, read anew on each call.
 */
#include "configsync/TovrinConfigManager.h"

#include "config/TovrinConfiguration.h"

bool TovrinConfigManager::isCurrentConfigShared() { return TovrinConfiguration::boolSettingForKey(TovrinSettingSharedConfig); }

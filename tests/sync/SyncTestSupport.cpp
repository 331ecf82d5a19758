#include "SyncTestSupport.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"

std::vector<std::string> RecordingSyncDelegate::kinds() const {
    std::vector<std::string> result;
    for (const RecordedSyncCall& call : calls) result.push_back(call.kind);
    return result;
}

std::vector<std::string> RecordingSyncDelegate::localUpdateCommands() const {
    std::vector<std::string> result;
    for (const Dictionary& update : localUpdates) result.push_back(update.stringForKey("command").value_or(""));
    return result;
}

Bytes datagramOf(const Dictionary& message) {
    return PropertyListSerialization::dataWithPropertyList(message, PropertyListFormat::Binary).value();
}

MutableDictionary peerMessage(std::string_view command, std::string_view sender) {
    return MutableDictionary::make({{"version", 5},
                                    {"command", command},
                                    {"home", "H-1"},
                                    {"name", "Kitchen handset"},
                                    {"sender", sender},
                                    {"sync", 10},
                                    {"locked", false},
                                    {"room", ""}});
}

void SyncTest::SetUp() {
    TovrinGranule::setPairStateForTesting(0);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
}

void SyncTest::TearDown() {
    TovrinGranule::setPairStateForTesting(std::nullopt);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
    TovrinConfiguration::shared().waitForSaves();
}

void SyncTest::becomeHub(bool masterMode) {
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(masterMode, "mastermode");
    TovrinGranule::setPairStateForTesting(masterMode ? 1 : 0);
}

void SyncTest::becomeHandset() {
    TovrinApplication::shared().setTovrinAgent(false);
    TovrinGranule::setPairStateForTesting(0);
}

/*
 * Reads back what the recording delegate collected, builds the messages the sync tests send, and
 * moves the process between roles. Agent flag, "mastermode" and pair state are process-wide, so
 * SetUp and TearDown both reset them and a test picks its role after SetUp.
 */
#include "SyncTestSupport.h"

#include <cstdlib>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/NetworkNamespace.h"

std::vector<std::string> RecordingSyncDelegate::kinds() const {
    std::vector<std::string> result;
    for (const RecordedSyncCall& call : calls) result.push_back(call.kind);
    return result;
}

std::vector<std::string> RecordingSyncDelegate::localUpdateCommands() const {
    std::vector<std::string> result;
    // An update without a "command" string still adds an entry, "", so positions match those in
    // localUpdates.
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

std::int64_t udpDatagramsDelivered(const NetworkNamespace& ns) {
    const std::string text = ns.exec({"cat", "/proc/net/snmp"}).output;
    // "Udp: InDatagrams NoPorts ..." then "Udp: <values>".
    const std::size_t header = text.find("Udp: InDatagrams");
    // Starting at header + 1 skips the "Udp: " of the header line itself, so the match is the line
    // of values.
    const std::size_t values = header == std::string::npos ? std::string::npos : text.find("Udp: ", header + 1);
    if (values == std::string::npos) return -1;
    // The 5 steps over "Udp: ", and atoll stops at the next space: "Udp: 120 3 0" gives 120, the
    // InDatagrams column.
    return std::atoll(text.c_str() + values + 5);
}

void SyncTest::SetUp() {
    TovrinGranule::setPairStateForTesting(0);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
}

void SyncTest::TearDown() {
    // The empty optional, unlike SetUp's 0, leaves no test value behind.
    TovrinGranule::setPairStateForTesting(std::nullopt);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
    TovrinConfiguration::shared().waitForSaves();
}

void SyncTest::becomeHub(bool masterMode) {
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(masterMode, "mastermode");
    // Without master mode a hub has the handset's pair state, 0; only the agent flag then tells
    // them apart.
    TovrinGranule::setPairStateForTesting(masterMode ? 1 : 0);
}

// Leaves "mastermode" as it was, so after becomeHub(true) it still reads true.
void SyncTest::becomeHandset() {
    TovrinApplication::shared().setTovrinAgent(false);
    TovrinGranule::setPairStateForTesting(0);
}

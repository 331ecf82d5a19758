// What remote access tells the shell about pairing this computer with a hub.

#include <cctype>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Checks what remote access decides while this computer pairs with a hub: whether to push this
// home's configuration, whether an identifier is the current hub's, and how a request that cannot
// start is reported. The push decision weighs the sync value in the hub's announcement against the
// local counter, so every case resets the shared configuration before setting up its side. The
// last test goes through the shared service and collects the callback's two flags.
struct PushCase {
    const char* name;
    Value hubSync;       // nil: the announcement has none
    bool localCounting;  // this node's change counter is above 0
    bool pushes;
};

TEST(PairingWithAHub, ThisHomeIsPushedToAHubWhoseCounterShowsNoHomeYet) {
    // The border lies between 4 and 5: a hub at 4 or below still gets the push. The text "3" would
    // be low enough, but only a number counts.
    const PushCase cases[] = {
        {"hub at 4, local 10", Value(4), true, true},
        {"hub at 0, local 10", Value(0), true, true},
        {"hub at 5", Value(5), true, false},
        {"no counter", Value(), true, false},
        {"counter as text", Value("3"), true, false},
        {"local at 0", Value(4), false, false},
    };
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, because a configuration left by the previous case would keep the local
        // counter above 0 and spoil "local at 0".
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        if (c.localCounting) installHubConfiguration(MutableArray::make());
        MutableDictionary announcement = MutableDictionary::make({{"command", "announce"}, {"agent", true}});
        if (!c.hubSync.isNil()) announcement.setObject(c.hubSync, "sync");
        EXPECT_EQ(TovrinRemoteAccessUtils::pairingShouldPushConfigToAgent(announcement), c.pushes);
    }
}

TEST(PairingWithAHub, OnlyTheCurrentHubsIdentifierIsTheAgent) {
    installHubConfiguration(MutableArray::make());
    const std::string self = TovrinApplication::shared().localSenderID();
    EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(self)) << "no agent record";

    TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName("Studio", "10.0.0.9");
    EXPECT_TRUE(TovrinRemoteAccessUtils::isDeviceAgent(self));
    EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(std::nullopt));
    EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(""));
    std::string lower = self;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An identifier without letters is its own lower-case form and would rightly match, so the
    // check is made only when the two differ.
    if (lower != self) {
        EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(lower)) << "exact text only";
    }

    // The stored identifier is now empty too, and two empty texts must still not count as a match.
    installHubConfiguration(MutableArray::make(), {{"remoteAccess", Dictionary::make({{"agent", Dictionary::make({{"agent", ""}})}})}});
    EXPECT_FALSE(TovrinRemoteAccessUtils::isDeviceAgent(""));
}

TEST(PairingWithAHub, WithoutAWebClientARequestFailsAtOnceAndSaysWhy) {
    LogCapture log;
    std::vector<std::pair<bool, bool>> results;
    // No run loop is turned before the results are compared, so the callback has to run within the
    // call, once, reporting a failure that is not a cancellation.
    RemoteAccessService::sharedService().pairWithAgent("10.0.0.9", std::nullopt,
                                                       [&](bool success, bool cancelled) { results.emplace_back(success, cancelled); });
    EXPECT_EQ(results, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_TRUE(log.logged("Failed to initiate pairing: no web client")) << log.text();
    EXPECT_FALSE(RemoteAccessService::sharedService().isPairing());

    RemoteAccessService::sharedService().pairWithAgent("", std::nullopt, [&](bool success, bool cancelled) {
        results.emplace_back(success, cancelled);
    });
    EXPECT_EQ(results.size(), 1u) << "no address: nothing to answer";
}

}  // namespace

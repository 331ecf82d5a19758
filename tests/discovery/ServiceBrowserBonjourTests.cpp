// DNS-SD browsing and resolution in the discovery browser, driven through a fake DNS-SD: what a
// found service becomes, what a lost one takes away, and how resolution completes records and
// removes the duplicates one box or computer advertises. (Avahi itself: ServiceBrowserAvahiTests.)
// Each test runs in a network namespace of its own: resolved records may be contacted.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeDNSSD.h"
#include "support/NetworkNamespace.h"

namespace {

// A browser whose DNS-SD browsers all run, over a fake.
struct BrowsingWithFakeDNSSD {
    // The fake is handed over before the two start calls, so the searches they open reach it and
    // not a real DNS-SD. Both groups start here, which is why a test begins with 18 searches
    // already recorded.
    BrowsingWithFakeDNSSD() {
        browser.setDNSSD(dnssd);
        browser.startBonjourListeners();
        browser.startMediaRemoteListener();
    }
    // Declared before browser, so it is destroyed after it: the browser's own teardown can still
    // reach the fake.
    std::shared_ptr<FakeDNSSD> dnssd = std::make_shared<FakeDNSSD>();
    // Bound to the run loop of the thread that builds the struct, so build it on the thread that
    // runs the test.
    ServiceBrowser browser{RunLoop::current()};
};

// Holds one browser that is already searching. Tests that walk a table build a local
// BrowsingWithFakeDNSSD per row instead, so a record left by one row cannot be counted in the
// next.
class ServiceBrowserBonjour : public ::testing::Test {
protected:

    // Relies on every listed record being a dictionary, since the pointer from asDictionary() is
    // dereferenced unchecked.
    std::vector<Dictionary> records() const {
        std::vector<Dictionary> all;
        for (const Value& record : browser_.services()) all.push_back(*record.asDictionary());
        return all;
    }
    // Filters the copies made by records() and keeps their order. The types are the numbers of the
    // first test's table, for example 11 for the three library sharing services.
    std::vector<Dictionary> recordsOfType(std::int64_t type) const {
        std::vector<Dictionary> found;
        for (const Dictionary& record : records()) {
            if (record.integerForKey("type") == type) found.push_back(record);
        }
        return found;
    }
    // The fake announces the service to the browser as part of find(), so its record is listed,
    // without an address, when this returns. The returned handle is what a test uses to supply
    // addresses and finish the resolution.
    std::shared_ptr<FakeNetService> foundUnresolved(const std::string& type, const std::string& name) { return dnssd_->find(type, name); }

    // Must stay ahead of the two references below: they bind to its members, and members are
    // initialised in the order of declaration.
    BrowsingWithFakeDNSSD browsing_;
    std::shared_ptr<FakeDNSSD>& dnssd_ = browsing_.dnssd;
    ServiceBrowser& browser_ = browsing_.browser;
};

}  // namespace

// Checks the record made at the moment a service is found, before any resolution step. The service
// is passed to the browser's callback by hand because it has to carry its address already, which
// foundUnresolved() would not give it.
TEST_F(ServiceBrowserBonjour, FoundServicesBecomeRecordsOfTheirType) {
    RUN_INSIDE_OWN_NETWORK();
    struct Row {
        const char* type;
        const char* name;
        // A subset, not the whole record: the test walks these keys and ignores others that the
        // record holds.
        Dictionary expected;  // empty: no record
    };
    // The ports are the ones a record gets from its service type: each service below is given port
    // 1234, yet the Plex Media Server row expects 32400. Rows that share a type show that the name
    // decides too: "XBMC HTTP API on den" gives a record and "Kodi on den" none, and of the
    // _http._tcp. names "Printer" is ignored.
    const std::vector<Row> rows = {
        {"_xbmc-web._tcp.", "XBMC HTTP API on den", Dictionary::make({{"type", 6}, {"dtype", 13}, {"port", 3000}, {"brand", "Plex"}})},
        {"_xbmc-web._tcp.", "Kodi on den", Dictionary::make()},
        {"_plexmediasvr._tcp.", "Plex", Dictionary::make({{"type", 6}, {"dtype", 1}, {"port", 32400}, {"brand", "Plex"}, {"model", "Media Server"}})},
        {"_xbmc-jsonrpc-h._tcp.", "Kodi", Dictionary::make({{"type", 6}, {"dtype", 13}, {"port", 80}, {"brand", "Kodi"}, {"csuuid", kCodeSetXBMC}})},
        {"_lg_bd_remote._tcp.", "BD", Dictionary::make({{"type", 4}, {"dtype", 2}, {"port", 9740}, {"brand", "LG"}, {"model", "BD Series All Models"}})},
        {"_lutron._tcp.", "Lutron Status", Dictionary::make({{"type", 8}, {"dtype", 12}, {"port", 23}, {"brand", "Lutron"}, {"model", "Caséta"}})},
        {"_googlecast._tcp.", "Kitchen speaker", Dictionary::make({{"type", 20}, {"dtype", 13}, {"port", 8090}, {"brand", "Google"}, {"model", "Kitchen speaker"}})},
        {"_amzn-wplay._tcp.", "Stick", Dictionary::make({{"type", 18}, {"dtype", 13}, {"port", 5555}, {"brand", "Amazon"}, {"model", "FireTV"}})},
        {"_viziocast._tcp.", "TV", Dictionary::make({{"type", 6}, {"dtype", 23}, {"port", 7345}, {"brand", "Vizio"}})},
        {"_androidtvremote._tcp.", "SHIELD Android TV", Dictionary::make({{"type", 18}, {"dtype", 13}, {"port", 5555}, {"brand", "nVidia"}})},
        {"_androidtvremote._tcp.", "Living Room TV", Dictionary::make()},
        {"_soundtouch._tcp.", "Bose", Dictionary::make({{"type", 6}, {"dtype", 13}, {"port", 8090}, {"brand", "Bose"}, {"model", "SoundTouch"}})},
        {"_dacp._tcp.", "iTunes_Ctrl_1", Dictionary::make({{"type", 11}, {"port", 3689}, {"brand", "Apple"}, {"model", "iTunes"}, {"pairingStatus", "checking"}, {"DACP-priority", 3}})},
        {"_daap._tcp.", "Library", Dictionary::make({{"type", 11}, {"DACP-priority", 2}})},
        {"_touch-able._tcp.", "Library", Dictionary::make({{"type", 11}, {"DACP-priority", 1}})},
        {"_mediaremotetv._tcp.", "Den", Dictionary::make({{"type", 20}, {"dtype", 13}, {"port", 49153}, {"brand", "Apple"}, {"model", "Apple TV"}})},
        {"_http._tcp.", "Indigo 7", Dictionary::make({{"type", 6}, {"dtype", 12}, {"port", 8176}, {"brand", "Indigo"}})},
        {"_http._tcp.", "AJAX Remote", Dictionary::make({{"type", 6}, {"dtype", 13}, {"port", 8888}, {"brand", "iospirit"}})},
        {"_http._tcp.", "Printer", Dictionary::make()},
        {"_tivo-mindrpc._tcp.", "Box", Dictionary::make({{"type", 9}, {"port", 1413}, {"brand", "TiVo"}})},
        {"_tivo-remote._tcp.", "Box", Dictionary::make({{"type", 7}, {"port", 31339}, {"brand", "TiVo"}})},
        {"_tivo-videos._tcp.", "Box", Dictionary::make({{"type", 10}, {"port", 31339}, {"brand", "TiVo"}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.name);
        // A fresh browser per row, so the count of 0 or 1 below speaks for this row alone.
        BrowsingWithFakeDNSSD browsing;
        ServiceBrowser& browser = browsing.browser;
        auto service = std::make_shared<FakeNetService>(row.name, row.type, "local.");
        // The address is set before the browser hears of the service. That is the difference from
        // a service announced by the fake's find(), which starts without one.
        service->setResolved("192.168.1.30", 1234, {});
        browser.netServiceBrowserDidFindService(row.type, service);
        // An empty expectation means the name or type is not wanted, so there is no record to look
        // into and the row ends here.
        if (row.expected.empty()) {
            EXPECT_EQ(browser.services().count(), 0u);
            continue;
        }
        ASSERT_EQ(browser.services().count(), 1u);
        // Safe to take index 0 because the ASSERT above stops the test when the list does not hold
        // exactly one record.
        const Dictionary record = *browser.services().objectAtIndex(0).asDictionary();
        for (const auto& [key, value] : row.expected) EXPECT_EQ(record.objectForKey(key), value) << key;
        EXPECT_EQ(record.stringForKey("address"), "192.168.1.30");
        // The record keeps an entry for the service it came from, compared here with the one the
        // service gives for itself.
        EXPECT_EQ(record.objectForKey("netservice"), Value(service->recordEntry()));
        // No resolution was asked for, since the address was known from the start. An unresolved
        // service gets one request, as
        // AServiceFoundWithoutAddressesIsListedAndResolvedWithoutTimeOut shows.
        EXPECT_TRUE(service->resolveTimeouts.empty());
    }
}

TEST_F(ServiceBrowserBonjour, SeventeenBrowsersStartOnceAndTheMediaRemoteBrowserIsSeparate) {
    RUN_INSIDE_OWN_NETWORK();
    // 17 searches from startBonjourListeners() and one from startMediaRemoteListener(), both
    // called in the fixture's constructor.
    EXPECT_EQ(dnssd_->searches.size(), 18u);
    EXPECT_EQ(dnssd_->searches.front().type, "_tivo-remote._tcp.");
    EXPECT_EQ(dnssd_->searches.front().domain, "");
    // Index 16 is the seventeenth search, the last one of the Bonjour group, because that group is
    // started first. It names the domain "local." where the first search passes an empty domain.
    EXPECT_EQ(dnssd_->searches[16].type, "_androidtvremote._tcp.");
    EXPECT_EQ(dnssd_->searches[16].domain, "local.");
    // Starting again while running must open nothing: the count stays 18 and does not become 36.
    browser_.startBonjourListeners();
    browser_.startMediaRemoteListener();
    EXPECT_EQ(dnssd_->searches.size(), 18u);

    // Announces a library so that a record exists when the browsers stop; the check on the count
    // further down depends on it.
    foundUnresolved("_daap._tcp.", "Library")->setResolved("192.168.1.30", 3689, {});
    // The result tells whether there was something to stop: true the first time, false once the
    // group is already stopped.
    EXPECT_TRUE(browser_.stopBonjourListeners());
    EXPECT_FALSE(browser_.stopBonjourListeners());
    EXPECT_FALSE(dnssd_->searching("_daap._tcp."));
    // The media remote search is not part of the group just stopped and goes on until its own stop
    // call.
    EXPECT_TRUE(dnssd_->searching("_mediaremotetv._tcp."));
    EXPECT_EQ(browser_.services().count(), 1u);  // records stay
    browser_.stopMediaRemoteListener();
    EXPECT_FALSE(dnssd_->searching("_mediaremotetv._tcp."));
}

TEST_F(ServiceBrowserBonjour, AServiceFoundWithoutAddressesIsListedAndResolvedWithoutTimeOut) {
    RUN_INSIDE_OWN_NETWORK();
    const auto service = foundUnresolved("_daap._tcp.", "Library");
    ASSERT_EQ(browser_.services().count(), 1u);
    // The record is listed at once, with no address key, rather than held back until resolution
    // ends.
    EXPECT_TRUE(browser_.services().objectAtIndex(0).objectForKey("address").isNil());
    // Exactly one request, with a time-out of 0.0, which for this interface means no limit: the
    // resolution stays open until an answer comes.
    EXPECT_EQ(service->resolveTimeouts, std::vector<double>{0.0});

    // Sets address, port and TXT entries and then reports the resolution as finished. CtlN
    // supplies the record's name, while "Machine Name" is copied under its own key with "R-" in
    // front.
    service->resolveAs("192.168.1.30", 3689, {"CtlN=Den Mac", "Machine Name=den"});
    const Dictionary record = *browser_.services().objectAtIndex(0).asDictionary();
    EXPECT_EQ(record.stringForKey("address"), "192.168.1.30");
    EXPECT_EQ(record.stringForKey("name"), "Den Mac");
    EXPECT_EQ(record.stringForKey("R-Machine Name"), "den");
    // Both TXT entries are counted, including CtlN, which was also used for the name.
    EXPECT_EQ(ServiceBrowser::serviceAttributesFromService(record)->count(), 2u);
    // A record that never had TXT data gives no value at all, which callers must tell apart from
    // an empty set of attributes.
    EXPECT_FALSE(ServiceBrowser::serviceAttributesFromService(Dictionary::make({{"brand", "Apple"}})).has_value());
}

TEST_F(ServiceBrowserBonjour, ALostServiceTakesItsRecordAway) {
    RUN_INSIDE_OWN_NETWORK();
    // The two services need different addresses: sharing services at one address are reduced to a
    // single record, and the test would then start with one instead of two.
    foundUnresolved("_dacp._tcp.", "iTunes_Ctrl_1")->resolveAs("192.168.1.30", 3689, {});
    foundUnresolved("_dacp._tcp.", "iTunes_Ctrl_2")->resolveAs("192.168.1.31", 3689, {});
    ASSERT_EQ(browser_.services().count(), 2u);
    // The loss of a name that was never found has to leave both records in place.
    dnssd_->lose("_dacp._tcp.", "iTunes_Ctrl_9");
    EXPECT_EQ(browser_.services().count(), 2u);
    dnssd_->lose("_dacp._tcp.", "iTunes_Ctrl_1");
    ASSERT_EQ(browser_.services().count(), 1u);
    // The survivor is the one at .31, so the loss was matched by name and not by type or position.
    EXPECT_EQ(browser_.services().objectAtIndex(0).objectForKey("address"), Value("192.168.1.31"));
}

TEST_F(ServiceBrowserBonjour, OneTiVoRecordPerBoxWhateverTheOrderOfResolution) {
    RUN_INSIDE_OWN_NETWORK();
    std::array<std::string, 3> order = {"_tivo-remote._tcp.", "_tivo-mindrpc._tcp.", "_tivo-videos._tcp."};
    // next_permutation() returns false after the last arrangement in sorted order, so the loop
    // covers all 3! = 6 orders only when it starts from the sorted one.
    std::sort(order.begin(), order.end());
    do {
        SCOPED_TRACE(order[0] + " " + order[1] + " " + order[2]);
        BrowsingWithFakeDNSSD browsing;
        ServiceBrowser& browser = browsing.browser;
        std::vector<std::shared_ptr<FakeNetService>> services;
        // All three services are found before the first is resolved, so three records without
        // addresses exist when the duplicates start to show.
        for (const std::string& type : order) services.push_back(browsing.dnssd->find(type, "Box"));
        // The same address and TSN for all three is what marks them as one box. They resolve in
        // the order under test.
        for (const auto& service : services) service->resolveAs("192.168.1.30", 1413, {"TSN=8490001900ABCDE", "platform=tcd/Series5"});
        ASSERT_EQ(browser.services().count(), 1u);
        // 9 is the type of the _tivo-mindrpc._tcp. record in the first test's table, so that
        // record survives whether it resolves first, second or last.
        EXPECT_EQ(browser.services().objectAtIndex(0).objectForKey("type"), Value(9));
        EXPECT_EQ(browser.services().objectAtIndex(0).objectForKey("model"), Value("Bolt/Roamio"));
    } while (std::next_permutation(order.begin(), order.end()));
}

// The record with the lowest DACP-priority wins: _dacp has 3, _daap 2 and _touch-able 1. The
// services resolve from the weakest to the strongest, so the survivor changes with each step.
TEST_F(ServiceBrowserBonjour, OneSharingRecordPerComputerTheTouchableOne) {
    RUN_INSIDE_OWN_NETWORK();
    const auto dacp = foundUnresolved("_dacp._tcp.", "iTunes_Ctrl_1");
    const auto daap = foundUnresolved("_daap._tcp.", "Library");
    const auto touchable = foundUnresolved("_touch-able._tcp.", "8A2C44D3E76AF109");
    // Nothing is dropped yet, because without addresses the three cannot be recognised as one
    // computer.
    EXPECT_EQ(recordsOfType(11).size(), 3u);
    dacp->resolveAs("192.168.1.30", 3689, {});
    daap->resolveAs("192.168.1.30", 3689, {});
    // The DACP record gave way to the DAAP one; the touch-able one has no address yet.
    ASSERT_EQ(recordsOfType(11).size(), 2u);
    // Two records are left: the one without an address must be the touch-able one (1), and the one
    // with an address must be the DAAP one (2). Finding a 3 here would mean the DACP record had
    // survived.
    for (const Dictionary& record : recordsOfType(11)) {
        EXPECT_EQ(record.integerForKey("DACP-priority"), record.objectForKey("address").isNil() ? 1 : 2);
    }
    // With its address known, the touch-able record is now at the same computer as the DAAP one
    // and replaces it.
    touchable->resolveAs("192.168.1.30", 3689, {});
    ASSERT_EQ(recordsOfType(11).size(), 1u);
    EXPECT_EQ(recordsOfType(11)[0].integerForKey("DACP-priority"), 1);
    // The surviving library's pairing is checked; stopping the browsers ends the check.
    EXPECT_TRUE(browser_.verifyingAddress("192.168.1.30"));
    browser_.stopBonjourListeners();
    EXPECT_FALSE(browser_.verifyingAddress("192.168.1.30"));
}

TEST_F(ServiceBrowserBonjour, AnAcceptedAppleTVMovesConfiguredAppleTVsAtItsAddressToTheMediaRemotePlugIn) {
    RUN_INSIDE_OWN_NETWORK();
    // The device has to be configured at the very address the Apple TV will resolve to, since the
    // address is what links the two. It starts with the DACP method, a login and port 3689, all of
    // which the move should replace or remove.
    installHubConfiguration(MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"},
         {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"},
                                                                  {"address", "192.168.1.30"},
                                                                  {"codesetuuid", kCodeSetAppleTVDACP},
                                                                  {"method", "dacp"},
                                                                  {"login", "0x0000000000000001"},
                                                                  {"port", 3689}})})}})}));
    // AllowPairing=YES matters: with NO the record is removed, as the closed Apple TV in
    // ResolutionRulesByBrand shows, and no move would be expected.
    dnssd_->find("_mediaremotetv._tcp.", "Den")->resolveAs("192.168.1.30", 49152, {"UniqueIdentifier=4D2A", "AllowPairing=YES"});
    // The change is awaited on the run loop, for 5 seconds at most. The result is not checked
    // here, because the expectations below fail in more detail when the move did not happen.
    RunLoop::current()->runUntil([] { return TovrinConfiguration::shared().deviceByUUID("D-1").objectForKey("method") == Value("plugin"); }, 5);
    const Value device = TovrinConfiguration::shared().deviceByUUID("D-1");
    EXPECT_EQ(device.objectForKey("codesetuuid"), Value(kCodeSetAppleTVMediaRemote));
    EXPECT_EQ(device.objectForKey("method"), Value("plugin"));
    // The persistent key is the UniqueIdentifier from the TXT record, and the port is the resolved
    // 49152 in place of 3689.
    EXPECT_EQ(device.objectForKey("persistent"), Value("4D2A"));
    EXPECT_EQ(device.objectForKey("port"), Value(49152));
    EXPECT_EQ(device.objectForKey("name"), Value("Den"));
    // The login belonged to the DACP method, so it must be gone and not merely unused.
    EXPECT_TRUE(device.objectForKey("login").isNil());
}

// Covers what happens after a service is found: finishing its resolution can refine the record, as
// with a brand, model, name or port, or take it away again.
TEST_F(ServiceBrowserBonjour, ResolutionRulesByBrand) {
    RUN_INSIDE_OWN_NETWORK();
    struct Case {
        const char* what;
        const char* type;
        const char* name;
        // The port the service resolves to. The record may end with another one, when a TXT entry
        // names it.
        int port;
        std::vector<std::string> txt;
        Dictionary expected;  // empty: the record is removed
    };
    // Several cases come in pairs that differ in one value. DvTy=AppleTV keeps the record while
    // AppleTV3,2 removes it; Kodi at port 3005 turns into Plex Home Theater while at 8080 it stays
    // Kodi. For the Vizio TV hsp=9000 replaces the resolved port 7345.
    const std::vector<Case> cases = {
        {"an Apple TV sharing its library", "_daap._tcp.", "Den", 3689, {"DvTy=AppleTV"}, Dictionary::make({{"model", "Apple TV"}})},
        {"a newer Apple TV sharing its library", "_daap._tcp.", "Den", 3689, {"DvTy=AppleTV3,2"}, Dictionary::make()},
        {"an Apple TV open for pairing", "_mediaremotetv._tcp.", "Den", 49152, {"UniqueIdentifier=4D2A", "AllowPairing=YES"},
         Dictionary::make({{"persistent", "4D2A"}, {"csuuid", kCodeSetAppleTVMediaRemote}, {"port", 49152}, {"name", "Den"}})},
        {"an Apple TV closed for pairing", "_mediaremotetv._tcp.", "Den", 49152, {"UniqueIdentifier=4D2A", "AllowPairing=NO"}, Dictionary::make()},
        {"the simulator", "_mediaremotetv._tcp.", "Den", 49152,
         {"UniqueIdentifier=4D2A", "AllowPairing=YES", "ModelName=Mac", "Name=iOS Simulator"}, Dictionary::make()},
        {"Kodi on the Plex player's port", "_xbmc-jsonrpc-h._tcp.", "Kodi", 3005, {},
         Dictionary::make({{"brand", "Plex"}, {"model", "Home Theater"}, {"port", 3005}, {"csuuid", kCodeSetPlexHomeTheater}})},
        {"Kodi on its own port", "_xbmc-jsonrpc-h._tcp.", "Kodi", 8080, {}, Dictionary::make({{"brand", "Kodi"}, {"port", 8080}})},
        {"a Vizio TV", "_viziocast._tcp.", "TV", 7345, {"name=Living Room", "mdl=P65-F1", "hsp=9000"},
         Dictionary::make({{"name", "Living Room"}, {"model", "P65-F1"}, {"port", 9000}})},
        {"a cast device", "_googlecast._tcp.", "Kitchen", 8009, {"md=Chromecast Audio"}, Dictionary::make({{"model", "Chromecast Audio"}})},
        {"a Fire TV", "_amzn-wplay._tcp.", "x", 5555, {"n=Bedroom"}, Dictionary::make({{"name", "Bedroom"}})},
        {"a TiVo Mini", "_tivo-remote._tcp.", "Mini", 31339, {"TSN=A92000000000000"}, Dictionary::make({{"model", "Mini"}})},
        {"a TiVo series box", "_tivo-remote._tcp.", "Box", 31339, {"platform=tcd/Series4"}, Dictionary::make({{"model", "Series4"}})},
        {"a Virgin box", "_tivo-remote._tcp.", "Box", 31339, {"platform=tcd/VM8"}, Dictionary::make({{"model", "Virgin"}})},
        {"a Virgin box's mind RPC", "_tivo-mindrpc._tcp.", "Box", 1413, {"platform=tcd/VM8"}, Dictionary::make()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BrowsingWithFakeDNSSD browsing;
        ServiceBrowser& browser = browsing.browser;
        // Found first without an address, then resolved, so the rules for resolution run and not
        // just those for finding.
        browsing.dnssd->find(c.type, c.name)->resolveAs("192.168.1.30", c.port, c.txt);
        // A count of 0 is the outcome of resolution, not of the search: the name had to pass the
        // finding stage for a rule here to remove its record.
        if (c.expected.empty()) {
            EXPECT_EQ(browser.services().count(), 0u);
            continue;
        }
        ASSERT_EQ(browser.services().count(), 1u);
        const Dictionary record = *browser.services().objectAtIndex(0).asDictionary();
        // Compares just the keys that the case names, so a new key in the record does not break
        // the table.
        for (const auto& [key, value] : c.expected) EXPECT_EQ(record.objectForKey(key), value) << key;
    }
}

TEST_F(ServiceBrowserBonjour, WhatResolutionLeavesAlone) {
    RUN_INSIDE_OWN_NETWORK();
    const auto service = foundUnresolved("_daap._tcp.", "Library");
    // Only an IPv6 address: the record stays as it was.
    service->setRawResolved({Bytes(28, 0)}, 3689, FakeNetService::txtRecord({"CtlN=x"}));
    // The CtlN entry would have set the name if it had been read. That the name is missing as well
    // as the address shows that the whole answer was passed over, TXT data included.
    service->finishResolution();
    EXPECT_TRUE(browser_.services().objectAtIndex(0).objectForKey("address").isNil());
    EXPECT_TRUE(browser_.services().objectAtIndex(0).objectForKey("name").isNil());

    // TXT values that are not UTF-8, empty ones and those past the cap are not copied.
    Bytes txt = FakeNetService::txtRecord({"good=yes", "empty=", "=nokey"});
    // A TXT entry is a length byte followed by that many bytes: here 5 for "bad=" and 0xFF, a byte
    // that cannot occur in valid UTF-8. It is appended by hand to get raw bytes into the record.
    txt.insert(txt.end(), {5, 'b', 'a', 'd', '=', 0xFF});
    // 100 more valid entries, well past the cap of 64. They come after "good=yes", so that entry
    // is taken before the cap is reached.
    for (int i = 0; i < 100; ++i) {
        const std::string entry = "k" + std::to_string(i) + "=v";
        // The length has to fit in one byte; the longest entry, such as "k99=v", has 5 characters.
        txt.push_back(static_cast<std::uint8_t>(entry.size()));
        txt.insert(txt.end(), entry.begin(), entry.end());
    }
    // The same service finishes a second resolution, now with an IPv4 address, so the earlier
    // answer did not close the record to later ones.
    service->setRawResolved({FakeNetService::socketAddress("192.168.1.30", 3689)}, 3689, txt);
    service->finishResolution();
    const Dictionary record = *browser_.services().objectAtIndex(0).asDictionary();
    EXPECT_EQ(record.stringForKey("R-good"), "yes");
    EXPECT_TRUE(record.objectForKey("R-empty").isNil());
    EXPECT_TRUE(record.objectForKey("R-bad").isNil());
    // 64 is the cap: "good" and 63 of the generated entries, out of the 101 usable ones.
    EXPECT_EQ(ServiceBrowser::serviceAttributesFromService(record)->count(), 64u);
}

TEST_F(ServiceBrowserBonjour, HostLookupRunsOnceInTheLifeOfTheBrowser) {
    RUN_INSIDE_OWN_NETWORK();
    // Set before the lookup starts, because the fake answers from this table.
    dnssd_->hostAddresses = {{"kaleidescape.local", "192.168.1.40"}, {"casatunes.local", "192.168.1.41"}};
    browser_.startBonjourLookup();
    // The second call must do nothing. The exact list below would show four names if it looked the
    // hosts up again.
    browser_.startBonjourLookup();
    EXPECT_EQ(dnssd_->hostLookups, (std::vector<std::string>{"kaleidescape.local", "casatunes.local"}));
    ASSERT_EQ(browser_.services().count(), 2u);
    // Keyed by brand so that the checks do not depend on the order in which the browser lists the
    // two hosts.
    std::map<std::string, Dictionary> byBrand;
    // Needs a brand string in each record, as asString() is dereferenced unchecked. Two records of
    // one brand would leave one entry, and at() would then throw for the other brand.
    for (const Value& record : browser_.services()) byBrand.emplace(*record.objectForKey("brand").asString(), *record.asDictionary());
    EXPECT_EQ(byBrand.at("Kaleidescape").stringForKey("address"), "192.168.1.40");
    EXPECT_EQ(byBrand.at("Kaleidescape").integerForKey("port"), 10000);
    EXPECT_EQ(byBrand.at("Kaleidescape").integerForKey("type"), 7);
    EXPECT_EQ(byBrand.at("CasaTunes").stringForKey("address"), "192.168.1.41");
    EXPECT_EQ(byBrand.at("CasaTunes").integerForKey("port"), 8735);
    EXPECT_EQ(byBrand.at("CasaTunes").integerForKey("type"), 6);
}

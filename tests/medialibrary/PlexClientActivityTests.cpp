// A Plex client's activity as the hub runs it: the activity controller a handset opens takes the
// media server for its guide device from the installed media-server integration, and its guide
// browses that server (the fake server of the Plex tests, on loopback) over the hub's connections
// with the token the owner's account keeps.
#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/MediaServerGuideDevices.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "guide/GuideDelegate.h"
#include "guide/PlexGuide.h"
#include "guide/PlexGuideMediaLibrary.h"
#include "integrations/PlexCloud.h"
#include "integrations/PlexServerDevice.h"
#include "medialibrary/PlexGuideLibrary.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/PlexServerFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/RecordingGuideView.h"
#include "support/TestFiles.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kOwner = "owner@example.com";
constexpr const char* kOwnerPassword = "owner-secret";

Value codeSet(const char* uuid, std::initializer_list<std::pair<const char*, const char*>> codes, const Dictionary& metadata = Dictionary::make()) {
    MutableDictionary table = MutableDictionary::make();
    for (const auto& [name, code] : codes) table.setObject(Value(code), name);
    return Value(Dictionary::make({{"uuid", uuid}, {"brand", "Plex"}, {"cat", "Media"}, {"type", 13}, {"method", "http"},
                                   {"codes", Value(table.copy())}, {"codeSetMetadata", Value(metadata)}}));
}

// The code sets of the home: the server's (it browses, and its guide has lists) and the clients'.
void installClientCodeSets() {
    const Dictionary guideHasLists = Dictionary::make({{"deviceConfiguration", Dictionary::make({{"hasPlaylists", true}})}});
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
        codeSet(kCodeSetPlexMediaServer,
                {{".BROWSER PLAYLIST STATUS", "GET /library/sections"},
                 {".BROWSER PLAYLISTS STATUS", "GET /playlists"},
                 {".BROWSER ITEMS STATUS", "GET /library/sections/##/$$"},
                 {".BROWSER SUBITEMS STATUS", "GET /library/metadata/##/$$"},
                 {".BROWSER PLAYLISTS SUBITEMS STATUS", "GET /playlists/##/$$"},
                 {".BROWSER SERVER STATUS", "GET /servers"},
                 {".PLAYQUEUE CREATE INTERNAL", "POST /playQueues?##"}},
                guideHasLists),
        codeSet(kCodeSetPlexMediaPlayer, {{".PLAYLIST ITEM SET", "GET /player/playback/playMedia?##&commandID=1"}}),
        codeSet(kCodeSetPlexHomeTheater, {{"PLAY", "GET /play"}}),
        codeSet(kCodeSetAppleTVMediaRemote, {{"PLAY", "PLAY"}}),
    }))));
    TovrinApplication::shared().closeAllControllers();
}

Dictionary client(const char* uuid, const char* codeSet, std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"type", 13}, {"method", "http"}, {"brand", "Plex"}, {"codesetuuid", codeSet},
                                                        {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()},
                                                        {"persistent", "player-client-1"}});
    for (const auto& [key, value] : extra) record.setObject(value, key);
    return record.copy();
}

// A server as the home's media-server entries keep it: reached at its outside address.
Dictionary serverDescription(const char* machine, std::int64_t port) {
    return Dictionary::make({{"Name", std::string("Server ") + machine}, {"Address", "127.0.0.1"}, {"RemotePort", port}, {"MachineIdentifier", machine}});
}

// The home: one room with the devices, one activity per client, and the media-server entries.
void installClientHome(const std::vector<Dictionary>& devices, const std::vector<Dictionary>& activities, const Dictionary& entries) {
    MutableArray deviceList = MutableArray::make(), activityList = MutableArray::make();
    for (const Dictionary& device : devices) deviceList.addObject(Value(device.mutableCopy()));
    for (const Dictionary& activity : activities) activityList.addObject(Value(activity.mutableCopy()));
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", deviceList}, {"sources", activityList}})}),
                            {{"state", Value(Dictionary::make({{"pms", entries}}))}});
}

Dictionary activityOpening(const char* uuid, const char* device, std::optional<const char*> pmsUUID = std::nullopt) {
    MutableDictionary activity = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"open", device}});
    if (pmsUUID) activity.setObject(Value(*pmsUUID), "pmsUUID");
    return activity.copy();
}

// The integration the agent installs at start-up, the owner's account on loopback only, and the
// controllers of the test's handset connection; all undone at the end.
struct InstalledIntegration {
    InstalledIntegration() {
        PlexMediaServerLibrary::install();
        PlexGuideLibrary::installIntoLowerLayers();
        PlexCloud::installIntoLowerLayers();
        PlexServerDevice::installIntoLowerLayers();
        // A token the account does not hold would be asked for here; the port refuses.
        PlexCloud::setAccountBaseURL("https://127.0.0.1:" + std::to_string(mediaLibraryRefusingPort()));
    }
    ~InstalledIntegration() {
        ActivityControllerManager::shared().removeActivityControllerForConnection("handset-1");
        TovrinApplication::shared().closeAllControllers();
        installMediaServerGuideDevices(nullptr);
        MediaServerAccount::installFactory(nullptr);
        installPlexGuideMediaLibrary(nullptr);
        installVLCGuideMediaLibrary(nullptr);
        PlexServerReplies::install(nullptr);
        PlexCloud::clearCache();
        PlexCloud::setAccountBaseURL(PlexCloud::defaultAccountBaseURL);
    }
    // The controller the manager runs for the activity a handset opened.
    std::shared_ptr<ActivityController> open(const char* activityUUID) {
        ActivityControllerManager& manager = ActivityControllerManager::shared();
        manager.addActivityControllerForActivity(activityUUID, "handset-1");
        for (const auto& controller : manager.activityControllers())
            if (controller->activity().objectForKey("uuid") == Value(activityUUID)) return controller;
        ADD_FAILURE() << "no controller for " << activityUUID;
        return nullptr;
    }
};

bool listed(const ActivityController& controller, const Value& uuid) {
    for (const Value& device : controller.devices())
        if (device.objectForKey("uuid") == uuid) return true;
    return false;
}

}  // namespace

// Which server a client's activity takes as its guide device, and what the record carries.
TEST(PlexClientActivity, TheGuideDeviceIsTheServerOfTheActivitysEntryElseAnyKnownServer) {
    InstalledIntegration integration;
    installClientCodeSets();
    // Nothing listens on the servers' ports: nothing is asked of them here.
    const std::int64_t portA = mediaLibraryRefusingPort(), portB = mediaLibraryRefusingPort();
    const Dictionary entries = Dictionary::make({{"IDX-A", Dictionary::make({{"d", serverDescription("M-A", portA)}, {"u", "PMS-A"}})},
                                                 {"IDX-B", Dictionary::make({{"d", serverDescription("M-B", portB)}, {"u", "PMS-B"}})}});
    const auto owned = std::initializer_list<std::pair<std::string_view, Value>>{{"auth1", Value(kOwner)}, {"auth2", Value(kOwnerPassword)}};
    installClientHome({client("D-PMP", kCodeSetPlexMediaPlayer, owned), client("D-PHT", kCodeSetPlexHomeTheater),
                       // The Apple TV plug-in takes the owner of the media-player record at its address.
                       client("D-ATV", kCodeSetAppleTVMediaRemote), client("D-OTHER", "OTHER-CS")},
                      {activityOpening("A-NAMED", "D-PMP", "IDX-B"), activityOpening("A-ANY", "D-PHT"), activityOpening("A-GONE", "D-PHT", "IDX-GONE"),
                       activityOpening("A-ATV", "D-ATV", "IDX-A"), activityOpening("A-OTHER", "D-OTHER", "IDX-A")},
                      entries);
    struct Case {
        const char* activity;
        Value guideUUID;  // nil: no guide device
        std::int64_t port;
        Value owner;
    };
    const Case cases[] = {
        {"A-NAMED", Value("PMS-B"), portB, Value(kOwner)},
        {"A-ANY", Value("PMS-A"), portA, Value()},   // the first entry
        {"A-GONE", Value("PMS-A"), portA, Value()},  // an entry no longer there: any server
        {"A-ATV", Value("PMS-A"), portA, Value(kOwner)},
        {"A-OTHER", Value(), 0, Value()},  // not a media-server client
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.activity);
        const auto controller = integration.open(c.activity);
        ASSERT_TRUE(controller);
        const Value guide = controller->guideDevice();
        EXPECT_EQ(guide.objectForKey("uuid"), c.guideUUID);
        if (!c.guideUUID.isNil()) {
            EXPECT_EQ(guide.objectForKey("codesetuuid"), Value(kCodeSetPlexMediaServer));
            EXPECT_EQ(guide.objectForKey("address"), Value("127.0.0.1"));
            EXPECT_EQ(guide.objectForKey("port"), Value(c.port));
            EXPECT_EQ(guide.objectForKey("auth1"), c.owner);
            // The password stays in the secret store: the server's connection signs in with it.
            EXPECT_TRUE(guide.objectForKey("auth2").isNil());
            EXPECT_TRUE(listed(*controller, c.guideUUID));
        }
        ActivityControllerManager::shared().removeActivityControllerForConnection("handset-1");
    }
    EXPECT_EQ(PlexCloud::storedPassword(kOwner), std::optional<std::string>(kOwnerPassword));

    // Without entries no server is known: the activity has no guide device.
    installClientHome({client("D-PHT", kCodeSetPlexHomeTheater)}, {activityOpening("A-ANY", "D-PHT")}, Dictionary::make());
    const auto alone = integration.open("A-ANY");
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->guideDevice().isNil());
}

// The guide of a client's activity browses the server of its entry: sections, a section's movies,
// a show's seasons and episodes, an artist's albums and tracks, and plays a track on the client.
// Every request reaches the server with the token of the owner's account, none with the password.
TEST(PlexClientActivity, TheGuideBrowsesTheServerWithTheAccountsToken) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto fakeServer = FakePlexServer::start("client-activity-plex-server", &whyNot);
    ASSERT_TRUE(fakeServer) << whyNot;
    const std::int64_t port = fakeServer->port;

    InstalledIntegration integration;
    installClientCodeSets();
    // The owner's account as a sign-in left it: the server with its access token.
    const auto account = PlexCloud::initWithOwnerUsername(kOwner, kOwnerPassword);
    ASSERT_TRUE(account);
    MutableDictionary listedServer = serverDescription("own-machine", port).mutableCopy();
    listedServer.setObject(Value("server-token"), "AccessToken");
    account->cacheServers(Array::make({Value(listedServer.copy())}));
    const Dictionary player = client("D-PMP", kCodeSetPlexMediaPlayer, {{"auth1", Value(kOwner)}, {"auth2", Value(kOwnerPassword)}});
    installClientHome({player}, {activityOpening("A-PLEX", "D-PMP", "IDX-1")},
                      Dictionary::make({{"IDX-1", Dictionary::make({{"d", serverDescription("own-machine", port)}, {"u", "PMS-1"}})}}));

    const auto controller = integration.open("A-PLEX");
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->guideDevice().objectForKey("uuid"), Value("PMS-1"));
    GuideDelegate& guide = *controller->guideDelegate();
    const auto view = std::make_shared<RecordingGuideView>();
    guide.setGuideView(view);
    const auto showsRows = [&](const Lines& rows) { return RunLoop::current()->runUntil([&] { return view->titles() == rows; }, 15.0); };
    // Rows other than those on show now.
    const auto showsOthers = [&] {
        const Lines before = view->titles();
        return RunLoop::current()->runUntil([&] { return !view->titles().empty() && view->titles() != before; }, 15.0);
    };
    const auto select = [&](const std::string& title) {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(title)) return guide.guideViewControllerSelectedPlaylist(view.get(), row, 0);
        ADD_FAILURE() << "no row " << title << " in " << testing::PrintToString(view->titles());
        return false;
    };

    // The top level: sections, their category rows, then the playlists row.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    ASSERT_TRUE(showsRows({"Movies", "TV Shows", "Music", "Movies by Category", "TV Shows by Category", "Playlists"}))
        << testing::PrintToString(view->titles());

    // A movie section: its movies, sorted without the article.
    select("Movies");
    ASSERT_TRUE(showsRows({"Half Seen", "The Long Film"})) << testing::PrintToString(view->titles());
    EXPECT_EQ(guide.playlistObject("playlistStringId"), Value("1"));

    // A show's seasons and a season's episodes.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(PlexGuide::plexTVShowForTVShow(Value(Dictionary::make({{"id", 9}})), nullptr)), 0);
    ASSERT_TRUE(showsOthers());
    EXPECT_EQ(guide.playlistObject("display"), Value(40u));
    select("Season 1");
    ASSERT_TRUE(showsOthers());
    EXPECT_EQ(view->titles().front(), "1. Pilot");

    // An artist's albums, an album's tracks, and play the first on the client.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(PlexGuide::plexArtistForArtist(Value(Dictionary::make({{"id", 5}})), nullptr)), 0);
    ASSERT_TRUE(showsOthers());
    select("First Album");
    ASSERT_TRUE(showsOthers());
    PlexMediaServerLibrary::fetchServerStatus(*controller->commandParser());
    const Value guideDevice = controller->guideDevice();
    ASSERT_TRUE(RunLoop::current()->runUntil(
        [&] { return !DeviceStatus::shared().statusObjectForDevice(guideDevice, "plexMediaServers").isNil(); }, 10.0));
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({view->favoritesObj().objectAtIndex(0)}), 0);
    const auto toPlayer = [&] {
        Lines sent;
        for (const Value& entry : TovrinApplication::shared().controllerForDevice(Value(player))->outputArray()) {
            std::string text = entry.objectForKey("name").asString().value_or("?");
            for (const char* key : {"param", "param2"})
                if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
            sent.push_back(text);
        }
        return sent;
    };
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !toPlayer().empty(); }, 10.0));
    EXPECT_NE(toPlayer()[0].find(".PLAYLIST ITEM SET param="), std::string::npos) << toPlayer()[0];
    EXPECT_NE(toPlayer()[0].find("machineIdentifier=own-machine"), std::string::npos) << toPlayer()[0];
    EXPECT_NE(toPlayer()[0].find("param2=player-client-1"), std::string::npos) << toPlayer()[0];

    // What the server received: the account's token on every request, never a password.
    const std::string log = readText(fakeServer->requests);
    std::size_t seen = 0;
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        const Value request = JSONSerialization::JSONObjectWithData(bytesFromString(log.substr(start, end - start)), 0, nullptr);
        const Value headers = request.objectForKey("headers");
        EXPECT_EQ(headers.objectForKey("X-Plex-Token"), Value("server-token")) << request.objectForKey("path").description();
        EXPECT_TRUE(headers.objectForKey("Authorization").isNil()) << request.objectForKey("path").description();
        EXPECT_EQ(log.find(kOwnerPassword), std::string::npos);
        ++seen;
    }
    EXPECT_GE(seen, 8u);
}

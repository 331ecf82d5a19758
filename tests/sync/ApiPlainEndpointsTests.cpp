// The API's plain endpoints against a hub on loopback: configuration (HEAD, GET with and without
// the right to see device secrets, POST reporting its activation), activity and device lists,
// running an activity, cached URL responses, settings, diagnostics and the voice assistant.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "net/FileCache.h"
#include "net/TovrinNetwork.h"
#include "platform/Compression.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "webservice/HubApiFixture.h"
#include "webservice/TovrinWebServiceAPI.h"

namespace {

// Notifications of one name, as posted (observed on the posting thread).
class NotificationRecorder {
public:
    // The callback captures this, so the recorder has to stay at one address while it is
    // registered. Posts made before construction are not seen, which lets a test leave out earlier
    // changes by creating the recorder late.
    explicit NotificationRecorder(const char* name) {
        token_ = NotificationCenter::defaultCenter().addObserverForName(name, nullptr, nullptr, [this](const Notification& note) {
            std::lock_guard lock(mutex_);
            userInfos_.push_back(note.userInfo);
        });
    }
    // Unregistering comes before the members are destroyed; a later post would otherwise reach a
    // dead mutex and vector.
    ~NotificationRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }
    // Hands out a copy taken under the lock, so a test can walk through it while another thread is
    // still posting.
    std::vector<Dictionary> userInfos() const {
        std::lock_guard lock(mutex_);
        return userInfos_;
    }

private:
    ObserverToken token_;
    mutable std::mutex mutex_;
    std::vector<Dictionary> userInfos_;
};

// Reverses what the configuration endpoint sends: gunzip, then parse the property list. Data that
// does not unpack, or whose root is no dictionary, gives an empty dictionary, so a check that a
// key is absent means something only next to one that finds a value.
Dictionary packageOf(const std::string& gzipped) {
    const auto plist = gzipDecompress(Bytes(gzipped.begin(), gzipped.end()));
    if (!plist) return Dictionary::make();
    return PropertyListSerialization::propertyListWithData(*plist).asDictionary().value_or(Dictionary::make());
}

// Searches config, rooms, devices and returns the first record with this uuid. A missing level
// counts as an empty list, and no match gives an empty Value, which tests as false.
Value deviceOfPackage(const Dictionary& package, const char* uuid) {
    for (const Value& room : package.objectForKey("config").objectForKey("rooms").asArray().value_or(Array::make())) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            if (device.objectForKey("uuid").asString() == uuid) return device;
        }
    }
    return Value();
}

}  // namespace

// Adds secrets in two separate places to the base home: in the camera's own record and in the
// document's state. Tests on stripping and on posting back have to cover both.
class ApiPlainEndpointsTest : public HubApiTest {
protected:
    void SetUp() override {
        HubApiTest::SetUp();
        // A camera with credentials and a session, a toggle activity, a device token in the state.
        installHome({Value(MutableDictionary::make({{"uuid", "D-CAM"}, {"name", "Camera"}, {"address", "192.168.1.50"},
                                                    {"auth1", "admin"}, {"auth2", "hunter2"}, {"cookie", "SESSION=abc"},
                                                    {"pin", "4711"}, {"ringToken", "rt-secret"}}))},
                    {Value(MutableDictionary::make({{"uuid", "A-T"}, {"name", "Lights"}, {"toggle", true}}))});
        // The access token lies outside the device record, at state, token, D-CAM, atoken, so
        // removing keys from the record alone would not hide it.
        setDocumentValue(Value(Dictionary::make({{"token", Dictionary::make({{"D-CAM", Dictionary::make({{"atoken", "access-secret"}})}})}})),
                         "state");
        // Clears both flags so that each test starts with them unset; the "0" headers of the HEAD
        // test depend on it, and other tests here switch them on.
        UserDefaults::standardUserDefaults().removeObjectForKey("autopair");
        UserDefaults::standardUserDefaults().removeObjectForKey("extcontrol");
    }
};

TEST_F(ApiPlainEndpointsTest, HeadConfigCarriesStatusAndSettingsHeaders) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // With -I curl sends HEAD, so the headers alone have to carry everything a client wants to
    // know.
    const Reply reply = curl({"-I", url("/api/v1/config", false)});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.header("X-Tovrin-Home-UUID"), "H-1");
    EXPECT_EQ(reply.header("X-Tovrin-Home-Sync-Rev"), "10");
    EXPECT_EQ(reply.header("X-Tovrin-External-Control"), "0");
    EXPECT_EQ(reply.header("X-Tovrin-Auto-Approve-Pairing-Requests"), "0");
    // SetUp leaves the diagnostics setting as it is, so only the presence of this header can be
    // checked, not its value.
    EXPECT_TRUE(reply.header("X-Tovrin-Diagnostics"));
    // Compared with what the configuration reports, which keeps the test independent of the zone
    // of the computer it runs on.
    EXPECT_EQ(reply.header("X-Tovrin-Time-Zone"), TovrinConfiguration::timeZone());
}

// Fetches the same package twice, with the cookie header as the only difference, so whatever
// differs between the two copies is due to the cookie.
TEST_F(ApiPlainEndpointsTest, GetConfigShowsDeviceSecretsOnlyWithTheCookie) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const Reply anonymous = curl({url("/api/v1/config", false)});
    ASSERT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.header("Content-Type"), "application/x-plist");
    EXPECT_EQ(anonymous.header("Content-Encoding"), "gzip");
    EXPECT_EQ(anonymous.header("Content-Disposition"), "inline; filename=config.plist");
    const Dictionary stripped = packageOf(anonymous.body);
    const Value camera = deviceOfPackage(stripped, "D-CAM");
    ASSERT_TRUE(camera) << Value(stripped).description();
    EXPECT_EQ(camera.objectForKey("address"), Value("192.168.1.50"));  // the rest of the record stays
    EXPECT_EQ(camera.objectForKey("name"), Value("Camera"));
    for (const char* key : {"auth1", "auth2", "cookie", "pin", "ringToken"}) EXPECT_FALSE(camera.objectForKey(key)) << key;
    // The second hiding place: the token branch of the state must be gone as well, while the rest
    // of the config, such as the home below, stays.
    EXPECT_FALSE(stripped.objectForKey("config").objectForKey("state").objectForKey("token"));
    EXPECT_EQ(stripped.objectForKey("config").objectForKey("home"), Value("H-1"));
    EXPECT_TRUE(deviceOfPackage(stripped, "D-TV"));

    const Reply trusted = curl({"-H", cookieHeader(), url("/api/v1/config", false)});
    ASSERT_EQ(trusted.status, 200);
    const Dictionary full = packageOf(trusted.body);
    EXPECT_EQ(deviceOfPackage(full, "D-CAM").objectForKey("auth2"), Value("hunter2"));
    EXPECT_EQ(deviceOfPackage(full, "D-CAM").objectForKey("cookie"), Value("SESSION=abc"));
    EXPECT_EQ(full.objectForKey("config").objectForKey("state").objectForKey("token").objectForKey("D-CAM").objectForKey("atoken"),
              Value("access-secret"));

    // A forged or stale cookie is no cookie.
    EXPECT_FALSE(deviceOfPackage(packageOf(call("GET", "/api/v1/config", "", {"Cookie: ra=0123"}).body), "D-CAM").objectForKey("auth1"));
}

// Sends four bodies in turn: none, garbage, the hub's own package, and the same package with the
// activation replaced by a probe. The probe comes last because the first three need the real
// activation path.
TEST_F(ApiPlainEndpointsTest, PostConfigAnswersAfterTheActivationWithItsOutcome) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // A missing body is a mistake of the sender and gives 400, unlike the garbage below, which
    // gets as far as the activation and gives 500. The JSON is compared as text, so the order of
    // its keys counts too.
    const Reply empty = curl({"-X", "POST", url("/api/v1/config", false)});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"data":"BadParams","code":400,"status":"fail","message":"Missing gzipped configuration data"})");

    // The hub builds this package itself, so the successful posts below do not depend on a
    // handwritten document.
    const std::optional<Bytes> package = TovrinConfiguration::configurationDataShouldIncludeImages(false);
    ASSERT_TRUE(package);
    const std::string file = LocalServers::makeDirectory("post-config") + "/package.gz";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(package->data()), static_cast<std::streamsize>(package->size()));

    // A body that is no package: the sender hears that it failed, and the home is untouched.
    const std::string garbage = LocalServers::makeDirectory("post-config-garbage") + "/garbage.gz";
    std::ofstream(garbage, std::ios::binary) << "not a compressed package";
    const Reply refused = curl({"--data-binary", "@" + garbage, url("/api/v1/config", false)});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json.objectForKey("message").asString(), "Failed to activate the configuration data");
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-1"));

    // The hub's own package activates for real.
    const Reply activated = curl({"--data-binary", "@" + file, url("/api/v1/config", false)});
    EXPECT_EQ(activated.status, 200);
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-1"));

    // An activation that works: it has run, on the main thread, with the body, before the reply.
    std::atomic<bool> ran{false};
    // Atomic because the probe may run on another thread than this one if the rule under test is
    // broken; the test must then fail cleanly rather than race.
    std::atomic<bool> onMain{false};
    std::size_t received = 0;
    // The test body itself runs on the main thread, so its own id serves as the reference.
    const std::thread::id mainThread = std::this_thread::get_id();
    // Stands in for the real activation and notes what it was given. Setting ran last means that a
    // reader who sees it true also sees the size and the thread result.
    TovrinWebServiceAPI::setConfigurationActivationForTesting([&](const Bytes& body) {
        received = body.size();
        onMain = std::this_thread::get_id() == mainThread;
        ran = true;
        return true;
    });
    const Reply accepted = curl({"--data-binary", "@" + file, url("/api/v1/config", false)});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_TRUE(accepted.body.empty());
    // Read at once, without runUntil: the reply may only follow a finished activation, so the flag
    // has to be set by the time curl returns.
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(onMain.load());
    // Equal sizes show that the activation gets the body still compressed, as it was sent, and not
    // the unpacked property list.
    EXPECT_EQ(received, package->size());
}

// The copy fetched without the cookie, sent back without it, loses none of the secrets it left out:
// those the home's file holds stay there, those it moves go to the keychain. A sender with the
// cookie was shown them all, so a key its copy drops is deleted.
TEST_F(ApiPlainEndpointsTest, AStrippedCopyPostedBackLosesNoSecretAFullOneDeletesWhatItDrops) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Goes through a file because a gzip package can contain zero bytes, which a command line
    // argument cannot carry; --data-binary then sends the bytes unchanged, without dropping line
    // breaks. The cookie is the only thing that differs between the two ways of sending.
    const auto post = [&](const Bytes& package, bool withCookie) {
        const std::string file = LocalServers::makeDirectory("post-back") + "/package.gz";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
        std::vector<std::string> arguments = {"--data-binary", "@" + file, url("/api/v1/config", false)};
        if (withCookie) arguments.insert(arguments.begin(), {"-H", cookieHeader()});
        return curl(arguments);
    };
    const Reply anonymous = curl({url("/api/v1/config", false)});
    ASSERT_EQ(anonymous.status, 200);
    // Makes sure that the copy really lacks the secrets. If it still held them, posting it back
    // would prove nothing about keeping them.
    ASSERT_FALSE(deviceOfPackage(packageOf(anonymous.body), "D-CAM").objectForKey("auth1"));
    ASSERT_EQ(post(Bytes(anonymous.body.begin(), anonymous.body.end()), false).status, 200);

    const Value camera = TovrinConfiguration::shared().deviceByUUID("D-CAM");
    EXPECT_EQ(camera.objectForKey("auth1"), Value("admin"));
    EXPECT_EQ(camera.objectForKey("pin"), Value("4711"));
    EXPECT_EQ(camera.objectForKey("ringToken"), Value("rt-secret"));
    // From here the values are asked for through DeviceSecrets instead of being read from the
    // record: password, session cookie and access token are the ones that move, while auth1, pin
    // and ringToken above stay in the file.
    EXPECT_EQ(DeviceSecrets::passwordForDevice(camera), "hunter2");
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, "D-CAM"), "SESSION=abc");
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("D-CAM"), Value("access-secret"));

    // With the cookie: the copy held "auth1" and "pin"; dropping them deletes them.
    const Reply trusted = curl({"-H", cookieHeader(), url("/api/v1/config", false)});
    ASSERT_EQ(trusted.status, 200);
    // The keys are removed through device but package is what gets serialized, so device has to be
    // the record inside package and not a separate copy. The deep mutable copy makes the nested
    // records editable in place.
    MutableDictionary package = *Value(packageOf(trusted.body)).deepMutableCopy().asMutableDictionary();
    MutableDictionary device = *deviceOfPackage(package, "D-CAM").asMutableDictionary();
    // The sender must have been shown auth1 before leaving it out can count as a deletion.
    ASSERT_EQ(device.objectForKey("auth1"), Value("admin"));
    device.removeObjectForKey("auth1");
    device.removeObjectForKey("pin");
    // The reverse of packageOf: property list first, then gzip, since the endpoint takes only a
    // compressed package.
    const auto plist = PropertyListSerialization::dataWithPropertyList(Value(package), PropertyListFormat::Binary);
    ASSERT_TRUE(plist);
    ASSERT_EQ(post(*gzipCompress(*plist), true).status, 200);
    const Value edited = TovrinConfiguration::shared().deviceByUUID("D-CAM");
    EXPECT_FALSE(edited.objectForKey("auth1"));
    EXPECT_FALSE(edited.objectForKey("pin"));
    // This key was still in the posted copy, so it stays; only the two keys left out are deleted.
    EXPECT_EQ(edited.objectForKey("ringToken"), Value("rt-secret"));
    EXPECT_EQ(DeviceSecrets::passwordForDevice(edited), "hunter2");  // the keychain's are not the copy's to drop
}

TEST_F(ApiPlainEndpointsTest, ActivityAndDeviceListsAsEnvelopesWithCORS) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const Reply activities = curl({url("/api/v1/activities", false)});
    EXPECT_EQ(activities.status, 200);
    EXPECT_EQ(activities.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(activities.json.objectForKey("code"), Value(200));
    // Looks for A-1 anywhere in the list, because neither its position nor the number of
    // activities is part of this test.
    bool watchTV = false;
    for (const Value& activity : activities.json.objectForKey("data").asArray().value_or(Array::make())) {
        watchTV |= activity.objectForKey("uuid") == Value("A-1");
    }
    EXPECT_TRUE(watchTV) << activities.body;

    const Reply devices = curl({url("/api/v1/devices", false)});
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.header("Access-Control-Allow-Origin"), "*");
    const auto list = devices.json.objectForKey("data").asArray().value_or(Array::make());
    EXPECT_EQ(list.count(), 3u) << devices.body;
    for (const Value& device : list) {
        EXPECT_FALSE(device.objectForKey("auth2")) << devices.body;
    }
    // Searches the raw text as well: the loop above looks only for auth2 at the top of each record
    // and would miss the password under another key or deeper down.
    EXPECT_EQ(devices.body.find("hunter2"), std::string::npos);
}

// The list's body is kept between requests: a published change of the rooms still shows at once.
TEST_F(ApiPlainEndpointsTest, ActivityListFollowsEveryPublishedChangeOfTheRooms) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Makes a fresh request on each call and keeps the order of the list, so two results can be
    // compared directly. An entry without a uuid shows up as an empty string instead of being
    // skipped.
    const auto uuids = [this] {
        std::vector<std::string> listed;
        const Reply reply = curl({url("/api/v1/activities", false)});
        EXPECT_EQ(reply.status, 200);
        for (const Value& activity : reply.json.objectForKey("data").asArray().value_or(Array::make()))
            listed.push_back(activity.objectForKey("uuid").asString().value_or(""));
        return listed;
    };
    const std::vector<std::string> before = uuids();
    ASSERT_NE(std::find(before.begin(), before.end(), "A-1"), before.end());
    // Nothing was published between the two requests, so the answer that may come from the kept
    // body has to equal the first one.
    EXPECT_EQ(uuids(), before);

    const Value cinema(Dictionary::make({{"uuid", "A-NEW"}, {"name", "Cinema"}}));
    // Activities of a room are stored under its "sources" key.
    const Value den(Dictionary::make({{"uuid", "R-9"}, {"name", "Den"}, {"sources", Value(Array::make({cinema}))}}));
    // Replaces all rooms, not just one, so A-1 has to vanish and A-NEW is the only entry left. An
    // outdated body would still list A-1.
    setDocumentValue(Value(Array::make({den})), "rooms");
    EXPECT_EQ(uuids(), std::vector<std::string>{"A-NEW"});
}

TEST_F(ApiPlainEndpointsTest, RunActivityFailureRows) {
    // One row for each refusal: the body sent, then the expected data and message. Rows about
    // toggle_state and delay name the existing A-1, so the parameter in question is the only thing
    // wrong with them.
    struct Case {
        std::string body;
        std::string data;
        std::string message;
    } cases[] = {
        {"{}", "MissingParams", "Missing activity_uuid parameter"},
        {R"({"activity_uuid": 5})", "MissingParams", "Missing activity_uuid parameter"},  // a number is no identifier
        {R"(["A-1"])", "MissingParams", "Missing activity_uuid parameter"},                // not an object
        {"not json", "MissingParams", "Missing activity_uuid parameter"},
        {R"({"activity_uuid": "A-1", "toggle_state": "maybe"})", "BadParams", "Bad value maybe for parameter: toggle_state"},
        {R"({"activity_uuid": "A-1", "delay": 0.5})", "BadParams", "Delay value 0.5 must be >= 1"},
        {R"({"activity_uuid": "A-1", "delay": -3})", "BadParams", "Delay value -3 must be >= 1"},
        {R"({"activity_uuid": "NOPE"})", "BadParams", "Activity does not exist: NOPE"},
        // Without a toggle state the "+" stays part of the identifier.
        {R"({"activity_uuid": "A-T+"})", "BadParams", "Activity does not exist: A-T+"},
    };
    // Refusals are checked for the CORS header too, because a browser would otherwise keep the
    // error text from the page that asked.
    for (const Case& c : cases) {
        const Reply reply = call("POST", "/api/v1/runactivity", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.json.objectForKey("data").asString(), c.data) << c.body;
        EXPECT_EQ(reply.json.objectForKey("message").asString(), c.message) << c.body;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << c.body;
    }
    // Some rows carried a delay; a refused request must not leave a trigger behind.
    EXPECT_FALSE(TovrinConfiguration::shared().triggersArray());
}

// Walks one toggle activity through off, on, on again and off. Each step relies on the state left
// by the one before, so the steps cannot be reordered.
TEST_F(ApiPlainEndpointsTest, RunActivityTogglesOnlyWhenTheModeDiffers) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Looks the activity up again on every call, so the result reflects the current stored state
    // and not an earlier record.
    const auto toggleState = [&] { return configuration.activityToggleState(configuration.activityByUUID("A-T")); };
    ASSERT_FALSE(toggleState());
    // Stored off, asked off: nothing runs.
    EXPECT_EQ(call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-T-", "toggle_state": "off"})").status, 200);
    // That nothing happens can only be shown by giving the run loop time: a toggle started by
    // mistake would get its chance to show up here.
    runFor(0.2);
    EXPECT_FALSE(toggleState());
    // "+" names the on half; a string delay is no delay.
    const Reply on = call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-T+", "toggle_state": "on", "delay": "5"})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.body, R"({"data":{},"code":200,"status":"success"})");
    // The reply may arrive before the state has changed, so the test waits. Had the string "5"
    // been taken as a delay, the activity would have become a stored trigger instead of running
    // now.
    EXPECT_TRUE(runUntil([&] { return toggleState(); }));
    // Already on: asking on again changes nothing; without a toggle state the mode asked is off.
    call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-T", "toggle_state": "on"})");
    runFor(0.2);
    EXPECT_TRUE(toggleState());
    call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-T"})");
    // The stored state is on and the mode asked for is off, so this time they differ and the
    // activity runs.
    EXPECT_TRUE(runUntil([&] { return !toggleState(); }));
}

// A numeric delay turns the request into a trigger that is stored for later, so the test looks at
// the trigger's fields and not at a running activity.
TEST_F(ApiPlainEndpointsTest, RunActivityWithDelayStoresAOneShotTrigger) {
    const Reply reply = call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-1", "delay": 5, "toggle_state": "on"})");
    EXPECT_EQ(reply.status, 200);
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ASSERT_TRUE(runUntil([&] { return configuration.triggersArray().count() == 1; }));
    const Value trigger = configuration.triggersArray().objectAtIndex(0);
    EXPECT_EQ(trigger.objectForKey("runuuid"), Value("A-1"));
    // The "on" of the request is kept as a boolean, true here, along with the activity's uuid.
    EXPECT_EQ(trigger.objectForKey("runmode"), Value(true));
    EXPECT_EQ(trigger.objectForKey("once"), Value(true));
    // The date was set to five seconds ahead when the request was handled, so the rest can only be
    // 5.0 or less. The lower bound of 3.0 leaves a slow computer two seconds to get here.
    const double inSeconds = trigger.objectForKey("date").asDate()->timeIntervalSinceNow();
    EXPECT_GT(inSeconds, 3.0);
    EXPECT_LE(inSeconds, 5.0);
    EXPECT_FALSE(configuration.currentActivityForRoomUUID("R-1"));  // nothing ran yet
    // Storing the trigger also has to be announced, and exactly once.
    EXPECT_TRUE(runUntil([&] { return announcementsMentioning("runuuid") == 1; }));
}

TEST_F(ApiPlainEndpointsTest, RunActivityStartsTheActivity) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Giving curl a body makes it send POST, so no -X is needed.
    const Reply reply = curl({"--data-binary", R"({"activity_uuid": "A-1"})", url("/api/v1/runactivity", false)});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    // Starting goes on after the reply, so the room's current activity is polled until it is A-1.
    EXPECT_TRUE(runUntil([] { return TovrinConfiguration::shared().currentActivityForRoomUUID("R-1").objectForKey("uuid") == Value("A-1"); }));
}

TEST_F(ApiPlainEndpointsTest, CachedURLResponse) {
    const std::shared_ptr<FileCache> cache = FileCache::shared();
    ASSERT_TRUE(cache);
    // The zero byte and 0xff, which is not valid UTF-8, make sure that the body survives only if
    // it is treated as binary; JSON text could not carry it directly.
    const Bytes body = {'<', 'x', '/', '>', 0, 0xff};
    const Dictionary headers = Dictionary::make({{"Content-Type", "text/xml"}, {"Server", "Device/1.0"}});
    cache->addURLResponse(body, headers, "http://192.168.1.50/status.xml");
    // A second entry with the same body but fewer headers: if the lookup returned the wrong entry,
    // the header comparison below would show it.
    cache->addURLResponse(body, Dictionary::make({{"Content-Type", "text/xml"}}), "http://192.168.1.50/other.xml");

    const Reply found = call("POST", "/api/v1/urlresponse", R"({"url_string": "http://192.168.1.50/status.xml"})", {cookieHeader()}, homePeer(), tls);
    ASSERT_EQ(found.status, 200) << found.body;
    const Value data = found.json.objectForKey("data");
    // Both parts travel as strings inside the JSON and are decoded before comparing: the body from
    // Base64, the headers from an archived dictionary.
    EXPECT_EQ(dataWithBase64String(data.objectForKey("http_body_data").asString().value_or("")), body);
    EXPECT_EQ(dictionaryWithArchivedString(data.objectForKey("http_headers").asString().value_or("")), headers);

    // Missing, empty or wrongly typed parameters get the same bare 404 as an address that was
    // never stored, unlike runactivity, which answers 400 with a message.
    struct Case {
        std::string body;
        int status;
    } misses[] = {
        {R"({"url_string": "http://192.168.1.50/never.xml"})", 404},
        {R"({"url_string": ""})", 404},
        {R"({"url_string": 7})", 404},
        {"{}", 404},
        {"[]", 404},
    };
    for (const Case& c : misses) {
        const Reply reply = call("POST", "/api/v1/urlresponse", c.body, {cookieHeader()}, homePeer(), tls);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.empty()) << c.body;
    }
    // The same request as the successful one, only without the cookie, so the 401 can be put down
    // to the cookie alone.
    EXPECT_EQ(call("POST", "/api/v1/urlresponse", R"({"url_string": "http://192.168.1.50/status.xml"})", {}, homePeer(), tls).status, 401);
}

TEST_F(ApiPlainEndpointsTest, SettingsAutoApproveNeedsTheHubOrTheCookie) {
    // A request counts as the hub's own by its address, so without one the accepted case below
    // could not be staged.
    if (!TovrinNetwork::getIPAddress()) GTEST_SKIP() << "this computer has no primary address, so no request comes from the hub";
    NotificationRecorder changes("settingChanged");
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // Another device without cookie: refused as a whole, the other header included.
    const Reply refused = call("POST", "/api/v1/settings", "",
                               {"X-Tovrin-Auto-Approve-Pairing-Requests: 1", "X-Tovrin-External-Control: 1"});
    // X-Tovrin-External-Control alone is accepted from such a sender, as the next test shows. Here
    // it has to be dropped too, because it came together with a header that needs more rights.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json.objectForKey("data").asString(), "Unauthorized");
    EXPECT_FALSE(defaults.boolForKey("autopair"));
    EXPECT_FALSE(defaults.boolForKey("extcontrol"));
    EXPECT_TRUE(changes.userInfos().empty());

    const Reply fromHub = call("POST", "/api/v1/settings", "", {"X-Tovrin-Auto-Approve-Pairing-Requests: YES"}, selfPeer());
    EXPECT_EQ(fromHub.status, 200);
    EXPECT_TRUE(defaults.boolForKey("autopair"));
    // The answer reports the stored flag as 1, not the YES that was sent.
    EXPECT_EQ(fromHub.header("X-Tovrin-Auto-Approve-Pairing-Requests"), "1");
    // Exactly one also confirms that the refused request before it posted nothing.
    ASSERT_EQ(changes.userInfos().size(), 1u);
    EXPECT_EQ(changes.userInfos()[0].objectForKey("settingName"), Value("autopair"));

    // No selfPeer() here: the cookie alone is enough for a sender that is not the hub.
    const Reply withCookie = call("POST", "/api/v1/settings", "", {"X-Tovrin-Auto-Approve-Pairing-Requests: no", cookieHeader()});
    EXPECT_EQ(withCookie.status, 200);
    EXPECT_FALSE(defaults.boolForKey("autopair"));
}

TEST_F(ApiPlainEndpointsTest, SettingsHeadersReadAsFlagsInTableOrder) {
    // The rows fix how loosely a value is read: "+007" gets past its sign and zeros to the 7 and
    // is true, a single "t" is enough, "-0" holds no other digit than zero, and "x1" is false
    // although a 1 follows. An empty value is false as well.
    struct Case {
        const char* value;
        bool flag;
    } cases[] = {{"1", true}, {"YES", true}, {"true", true}, {" +007", true}, {"t", true},
                 {"0", false}, {"no", false}, {"", false},    {"-0", false},  {"x1", false}};
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    for (const Case& c : cases) {
        const Reply reply = call("POST", "/api/v1/settings", "", {std::string("X-Tovrin-External-Control: ") + c.value});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(defaults.boolForKey("extcontrol"), c.flag) << "'" << c.value << "'";
        EXPECT_EQ(reply.header("X-Tovrin-External-Control"), c.flag ? "1" : "0") << "'" << c.value << "'";
    }

    // Created after the loop, so the changes made by the ten rows are not in its list and counting
    // starts at zero.
    NotificationRecorder changes("settingChanged");
    const Reply timeZone = call("POST", "/api/v1/settings", "", {"X-Tovrin-Time-Zone: Europe/Berlin"});
    EXPECT_EQ(timeZone.status, 200);
    EXPECT_TRUE(timeZone.header("X-Tovrin-Time-Zone"));
    ASSERT_EQ(changes.userInfos().size(), 1u);
    EXPECT_EQ(changes.userInfos()[0].objectForKey("settingName"), Value("timeZone"));

    // Sent in the order time zone, diagnostics, external control, which is deliberately not the
    // order expected of the notifications below.
    const Reply both = call("POST", "/api/v1/settings", "", {"X-Tovrin-Time-Zone: UTC", "X-Tovrin-Diagnostics: 0", "X-Tovrin-External-Control: 1"});
    EXPECT_EQ(both.status, 200);
    const auto names = changes.userInfos();
    // One notification from the time zone request before plus three from this one; the new ones
    // therefore start at index 1.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[1].objectForKey("settingName"), Value("extcontrol"));
    EXPECT_EQ(names[2].objectForKey("settingName"), Value("diagnostics"));
    EXPECT_EQ(names[3].objectForKey("settingName"), Value("timeZone"));
    EXPECT_EQ(both.header("X-Tovrin-Diagnostics"), "0");
}

TEST_F(ApiPlainEndpointsTest, DiagnosticsAndVoiceAssistant) {
    NotificationRecorder actions("performAction");
    const Reply diagnostics = call("POST", "/api/v1/senddiagnostics");
    EXPECT_EQ(diagnostics.status, 200);
    EXPECT_TRUE(diagnostics.body.empty());
    // Checked without waiting, so the action has to be posted by the time the call returns.
    ASSERT_EQ(actions.userInfos().size(), 1u);
    EXPECT_EQ(actions.userInfos()[0].objectForKey("action"), Value("sendDiagnostics"));

    const Reply voice = call("POST", "/api/v1/alexa", R"({"request": {"type": "LaunchRequest"}})");
    // A well-formed request still gets 503 with a readable message, since no assistant runs in
    // this setup.
    EXPECT_EQ(voice.status, 503);
    EXPECT_EQ(voice.json.objectForKey("message").asString(), "The voice assistant is not running on this hub");
}

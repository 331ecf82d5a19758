// Pandora and radio-directory replies through a Sonos player's activity, and the Pandora requests.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "SonosTestFixtures.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "protocols/SonosFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

// Replies are fed to a parser bound to one companion, a Pandora account or a radio directory,
// while a separate player is the activity's main device. The tests then look at the delegate's
// recorded feedback, the login data in the parser's family state, and the requests queued per
// device. Login takes two replies: the partner reply yields a token that goes into the login
// request, and the login reply yields the user token and id that station, search, create and thumb
// requests carry. The shared device status outlives a harness, so status values have to be set
// after one is built.
const Dictionary kPlayer = Dictionary::make({{"uuid", "SONOS-1"}, {"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetSonos},
                                            {"address", "127.0.0.1"}, {"port", 2}, {"name", "Kitchen"}});

// A null password leaves auth2 out of the device altogether, so the key is missing rather than
// present with a null value.
Dictionary pandoraAccount(const Value& password) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "PANDORA-1"}, {"type", 1}, {"method", "http"},
                                                        {"codesetuuid", kCodeSetSonosPandora}, {"address", "127.0.0.1"}, {"port", 1},
                                                        {"auth1", "listener@example.org"}});
    if (password) device.setObject(password, "auth2");
    return device.copy();
}

// Unlike the account this companion has no auth1, and its code set differs; type, method, address
// and port are the same.
const Dictionary kDirectory = Dictionary::make({{"uuid", "RADIO-1"}, {"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetSonosRadioDirectory},
                                               {"address", "127.0.0.1"}, {"port", 1}});

// The companion replies; the player is the activity's main and progress device.
struct ServicesHarness : ReceiverFamilyHarness {
    // The base harness gets the companion, so delivered replies are read as coming from it, and
    // the activity is then pointed at the player instead. Both devices stay in the activity's
    // device list. The reset comes last and clears what an earlier test left in the shared status,
    // which is why a test that needs a transport URI or track id sets it after this constructor.
    explicit ServicesHarness(const Dictionary& companion) : ReceiverFamilyHarness(companion) {
        installSonosTestCodeSets();
        activity->setDevice(Value(kPlayer));
        activity->setProgressDevice(Value(kPlayer));
        activity->setDevices(Array::make({Value(kPlayer), Value(companion)}));
        DeviceStatus::shared().resetForTesting();
    }
    // This is a reference into the parser's own state: what loggedIn() writes is used by later
    // requests, and what a reply stored can be read back.
    SonosFeedback::State& state() { return parser->familyState<SonosFeedback::State>(); }
    // Takes the place of the two login replies by writing their result directly. The ampersand in
    // the token shows which escaping a request applied: U%26TOKEN is percent-escaped and
    // U&amp;TOKEN is escaped for XML.
    void loggedIn() {
        state().sonosPandoraUserToken = "U&TOKEN";
        state().sonosPandoraUserID = "42";
    }
};

// Both texts go in unescaped, so a caller that wants a special character in a value passes it
// escaped already, as the login test does with UT&amp;9.
std::string member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

// An empty song or score leaves the member out instead of writing an empty one, which is how a
// test gets an artist entry. The score is written by hand because its value sits inside an int
// element, which member() does not produce.
std::string searchStruct(const std::string& artist, const std::string& token, const std::string& song, const std::string& score) {
    std::string text = "<value><struct>" + member("artistName", artist) + member("musicToken", token);
    if (!song.empty()) text += member("songName", song);
    if (!score.empty()) text += "<member><name>score</name><value><int>" + score + "</int></value></member>";
    return text + "</struct></value>";
}

// An empty name leaves out the stationName member, giving a station that has an id only.
std::string stationStruct(const std::string& id, const std::string& name) {
    std::string text = "<value><struct>" + member("stationId", id);
    if (!name.empty()) text += member("stationName", name);
    return text + "</struct></value>";
}

}  // namespace

// Songs and artists arrive in the same list and are told apart by songName. With a song, the song
// is the title and the artist the creator; without one, the artist becomes the title, the creator
// is an empty string and the image is the artist one.
TEST(SonosServices, SearchResultsSongsAndArtists) {
    ServicesHarness h(pandoraAccount(Value("secret")));
    const std::string reply = "<methodResponse><params><param><value><struct><member><name>songs</name><value><array><data>" +
                              searchStruct("The Band", "S123", "Rock &amp; Roll", "95") + searchStruct("Other Band", "R456", "", "") +
                              "</data></array></value></member></struct></value></param></params></methodResponse>";
    h.deliver(reply, ".SEARCH STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    const RecordedFeedback& list = h.delegate.feedback[0];
    EXPECT_EQ(list.code, FeedbackBrowserSonosPage);
    // The command name reaches the delegate although the delivered parameters were an empty
    // dictionary.
    EXPECT_EQ(list.params.objectForKey("command"), Value(".SEARCH STATUS"));
    EXPECT_EQ(list.value.objectForKey("itemType"), Value(0));
    // The reply states no total; 2 is the number of entries found in it.
    EXPECT_EQ(list.value.objectForKey("total"), Value(2));
    // Entities are decoded on the way, so Rock &amp; Roll in the reply is Rock & Roll here. The
    // score stays text although the reply marks it as an int, and an entry without one has no
    // score key.
    EXPECT_EQ(list.value.objectForKey("items"),
              Value(Array::make({Value(Dictionary::make({{"dc:title", "Rock & Roll"}, {"dc:creator", "The Band"}, {"id", "S123"},
                                                          {"image", "guide-song36"}, {"score", "95"}})),
                                 Value(Dictionary::make({{"dc:title", "Other Band"}, {"dc:creator", ""}, {"id", "R456"}, {"image", "guide-artist36"}}))})));
}

// Station 12 has no stationName and drops out, while 11 and 13 keep their reply order. The list is
// marked with itemType 1, where search results have 0.
TEST(SonosServices, StationListLeavesOutStationsWithoutAName) {
    ServicesHarness h(pandoraAccount(Value("secret")));
    // The struct sits directly below methodResponse, without the params and param wrappers of the
    // search reply, and has to be read all the same.
    h.deliver("<methodResponse><struct><member><name>stations</name><value><array><data>" + stationStruct("11", "Jazz") + stationStruct("12", "") +
                  stationStruct("13", "Blues") + "</data></array></value></member></struct></methodResponse>",
              ".STATION STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("itemType"), Value(1));
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("items"),
              Value(Array::make({Value(Dictionary::make({{"dc:title", "Jazz"}, {"id", "11"}, {"image", "guide-station36"}})),
                                 Value(Dictionary::make({{"dc:title", "Blues"}, {"id", "13"}, {"image", "guide-station36"}}))})));
}

// Five elements go in and four items come out: streams s1 to s3 at indexes 0 to 2, then the
// collection at index 3. The last element, with an empty id, yields no item.
TEST(SonosServices, DirectoryEntriesThenCollections) {
    ServicesHarness h(kDirectory);
    std::string reply = "<s:Envelope><s:Body><getMetadataResponse><getMetadataResult><count>4</count>";
    for (const char* id : {"s1", "s2", "s3"})
        reply += std::string("<mediaMetadata><id>") + id + "</id><itemType>stream</itemType><title>Station " + id + "</title></mediaMetadata>";
    reply += "<mediaCollection><id>c1</id><itemType>container</itemType><title>Genres</title></mediaCollection>";
    reply += "<mediaMetadata><id></id><title>no id</title></mediaMetadata></getMetadataResult></getMetadataResponse></s:Body></s:Envelope>";
    h.deliver(reply, ".BROWSE STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    const Value items = h.delegate.feedback[0].value.objectForKey("items");
    // The assertion ends the test here if the list is short, before index 3 is read.
    ASSERT_EQ(items.count(), 4u);
    EXPECT_EQ(items.objectAtIndex(0), Value(Dictionary::make({{"dc:title", "Station s1"}, {"id", "s1"}, {"image", "guide-station36"}})));
    // Only the collection carries the container key. Whole dictionaries are compared, so an extra
    // container key on the stream at index 0 would fail the check above.
    EXPECT_EQ(items.objectAtIndex(3),
              Value(Dictionary::make({{"dc:title", "Genres"}, {"id", "c1"}, {"image", "guide-station36"}, {"container", true}})));
    // Directory lists have no itemType at all, unlike the search and station lists.
    EXPECT_FALSE(h.delegate.feedback[0].value.objectForKey("itemType"));
}

// A partner reply is answered with the login request. The token arrives as PT&amp;1, is decoded,
// and goes out twice: escaped for XML in the request text and as PT%261 in param. The code set's
// login text holds just RPASS, which is replaced by both the password and the token members. A
// password that itself reads RTOKEN must come out unchanged, so inserted text may not be searched
// for placeholders again.
TEST(SonosServices, PartnerLoginSendsTheEscapedPasswordAndNeverAPlaceholder) {
    struct Case {
        const char* name;
        // Null and empty are separate cases with one outcome: no request is queued and the log
        // says why.
        Value password;
        const char* loginText;  // nullptr: nothing sent
    };
    const Case cases[] = {
        {"password with markup", Value("p<&>\"'"),
         "POST /login <methodCall><struct><member><name>password</name><value><string>p&lt;&amp;&gt;&quot;&#x27;</string></value></member>"
         "<member><name>partnerAuthToken</name><value><string>PT&amp;1</string></value></member></struct></methodCall>"},
        {"password holding the token placeholder", Value("RTOKEN"),
         "POST /login <methodCall><struct><member><name>password</name><value><string>RTOKEN</string></value></member>"
         "<member><name>partnerAuthToken</name><value><string>PT&amp;1</string></value></member></struct></methodCall>"},
        {"no password", Value(), nullptr},
        {"empty password", Value(""), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ServicesHarness h(pandoraAccount(c.password));
        h.deliver("<methodResponse><struct><member><name>partnerAuthToken</name><value>PT&amp;1</value></member></struct></methodResponse>",
                  ".PARTNER STATUS", Dictionary::make());
        const Array queued = h.controller->outputArray();
        if (!c.loginText) {
            EXPECT_EQ(queued.count(), 0u);
            EXPECT_TRUE(log.contains("sonos: Pandora account has no password, not logging in"));
            // The checks below read entry 0 of the queue, which is empty in these cases.
            continue;
        }
        ASSERT_EQ(queued.count(), 1u);
        const Value login = queued.objectAtIndex(0);
        // The text comes from the code set's .LOGIN STATUS entry, but the request is queued as
        // .PANDORA LOGIN, the name under which the next test delivers its answer.
        EXPECT_EQ(login.objectForKey("name"), Value(".PANDORA LOGIN"));
        // In the first case five password characters are escaped: four become named entities and
        // the apostrophe becomes the numeric &#x27;.
        EXPECT_EQ(login.objectForKey("command"), Value(c.loginText));
        EXPECT_EQ(login.objectForKey("param"), Value("PT%261"));
        EXPECT_EQ(login.objectForKey("param2"), Value("listener@example.org"));
        // The token is a credential, so neither its decoded nor its percent-escaped form may
        // appear in the log.
        EXPECT_FALSE(log.contains("PT&1")) << log.text();
        EXPECT_FALSE(log.contains("PT%261")) << log.text();
    }
}

// A login reply does two things: it stores the decoded token with the user id, and it queues a
// station request without a further call. Before that reply, a reload has no token to send and
// queues nothing.
TEST(SonosServices, UserLoginStoresTheTokenAndAsksForStations) {
    LogCapture log;
    ServicesHarness h(pandoraAccount(Value("secret")));
    sonosReloadPandoraStations(*h.parser);  // before any login: nothing
    EXPECT_TRUE(queuedRequests(h.device).empty());
    h.deliver("<methodResponse><struct>" + member("userAuthToken", "UT&amp;9") + member("userId", "77") + "</struct></methodResponse>",
              ".PANDORA LOGIN", Dictionary::make());
    EXPECT_EQ(h.state().sonosPandoraUserToken, "UT&9");
    EXPECT_EQ(h.state().sonosPandoraUserID, "77");
    // The same token travels in two forms, percent-escaped in param and XML-escaped in param3.
    EXPECT_EQ(queuedRequests(h.device), (Lines{".STATION STATUS param=UT%269 param2=77 param3=UT&amp;9"}));
    // The user token must stay out of the log in both forms, while the user id is logged on
    // purpose, as the check after these expects.
    EXPECT_FALSE(log.contains("UT&9")) << log.text();
    EXPECT_FALSE(log.contains("UT%269")) << log.text();
    EXPECT_TRUE(log.contains("sonos userLogin: userID = 77"));

    // A login answer without a user id changes nothing.
    ServicesHarness other(pandoraAccount(Value("secret")));
    // The token in this reply is discarded too, so token and id are stored together or not at all.
    other.deliver("<methodResponse><struct>" + member("userAuthToken", "UT") + "</struct></methodResponse>", ".PANDORA LOGIN", Dictionary::make());
    EXPECT_TRUE(other.state().sonosPandoraUserToken.empty());
}

// An empty methodResponse is enough to count as created: one feedback with a null value goes out
// and the station list is requested again. loggedIn() has to come first, because a reload without
// a token queues nothing.
TEST(SonosServices, CreatedStationResetsTheSearchAndReloads) {
    ServicesHarness h(pandoraAccount(Value("secret")));
    h.loggedIn();
    h.deliver("<methodResponse/>", ".CREATE STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (Lines{"32037=(null)"}));
    EXPECT_EQ(queuedRequests(h.device), (Lines{".STATION STATUS param=U%26TOKEN param2=42 param3=U&amp;TOKEN"}));
}

// A reply in the player's own format, delivered here without a command name, is read as player
// feedback even though the companion sent it.
TEST(SonosServices, OtherCompanionRepliesReachThePlayerReading) {
    ServicesHarness h(pandoraAccount(Value("secret")));
    h.deliver("<s:Envelope><s:Body><u:GetVolumeResponse><CurrentVolume>12</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>");
    EXPECT_EQ(h.delegate.summaries(), (Lines{"4=12@0"}));
}

// Without a login, search and thumb fall back to the partner request that starts one, whereas
// create sends nothing. Tuning needs no user token: it goes to the player's queue with the account
// name in param3.
TEST(SonosServices, PandoraRequests) {
    struct Case {
        const char* name;
        bool loggedIn;
        std::function<void(CommandParser&)> call;
        // Both queues are compared in each case, so a request sent to the wrong device fails as
        // surely as a missing one. An empty list means that nothing may be queued there.
        Lines toPandora, toPlayer;
    };
    const Case cases[] = {
        {"search without login starts it", false, [](CommandParser& p) { sonosSearchPandoraStation(p, "jazz"); }, {".PARTNER STATUS"}, {}},
        {"search", true, [](CommandParser& p) { sonosSearchPandoraStation(p, "R&B <live>"); },
         {".SEARCH STATUS param=U%26TOKEN param2=42 param3=R&amp;B &lt;live&gt; usertoken=U&amp;TOKEN"}, {}},
        {"create", true, [](CommandParser& p) { sonosCreatePandoraStation(p, Value(Dictionary::make({{"id", "S123"}}))); },
         {".CREATE STATUS param=U%26TOKEN param2=42 param3=S123 usertoken=U&amp;TOKEN"}, {}},
        {"create without login", false, [](CommandParser& p) { sonosCreatePandoraStation(p, Value(Dictionary::make({{"id", "S123"}}))); }, {}, {}},
        {"tune", false, [](CommandParser& p) { sonosTunePandora(p, Value(Dictionary::make({{"id", "11"}, {"dc:title", "Jazz"}}))); },
         {}, {".PANDORA SET param=11 param2=Jazz param3=listener@example.org"}},
        {"thumb up", true, [](CommandParser& p) { sonosPandoraThumbCommand(p, true); },
         {".THUMBS UP param=U%26TOKEN param2=42 param3=U&amp;TOKEN param4=5551 param5=T77"}, {}},
        {"thumb without login", false, [](CommandParser& p) { sonosPandoraThumbCommand(p, false); }, {".PARTNER STATUS"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServicesHarness h(pandoraAccount(Value("secret")));
        if (c.loggedIn) h.loggedIn();
        // Both values are stored under the player's uuid, not the account's. The thumb request
        // takes its param4 and param5 from them: 5551 is the station number they share, and T77 is
        // the m value in sonosID.
        DeviceStatus::shared().setStatusObject(Value("pndrradio:5551"), "SONOS-1", "sonosAVTransportURI");
        DeviceStatus::shared().setStatusObject(Value("pndrradio:5551?x=1&m=T77&s=2"), "SONOS-1", "sonosID");
        c.call(*h.parser);
        EXPECT_EQ(queuedRequests(h.device), c.toPandora);
        EXPECT_EQ(queuedRequests(kPlayer), c.toPlayer);
        // The name is a char pointer, so it is compared through std::string; comparing two
        // pointers would compare addresses and not text.
        if (c.name == std::string("tune")) {
            EXPECT_EQ(h.state().sonosCommandState, 5);
        }
    }
}

// The harness is logged in, so just the status values can hold the request back. In the first case
// the track has an m value but the transport is not pndrradio; in the second the transport fits
// but the track has no m value.
TEST(SonosServices, ThumbNeedsAPandoraTrack) {
    const std::pair<const char*, const char*> cases[] = {
        {"x-sonosapi-stream:s1", "pndrradio:1?m=T"},
        {"pndrradio:5551", "pndrradio:5551?x=1"},
    };
    for (const auto& [transport, track] : cases) {
        ServicesHarness h(pandoraAccount(Value("secret")));
        h.loggedIn();
        DeviceStatus::shared().setStatusObject(Value(transport), "SONOS-1", "sonosAVTransportURI");
        DeviceStatus::shared().setStatusObject(Value(track), "SONOS-1", "sonosID");
        sonosPandoraThumbCommand(*h.parser, true);
        EXPECT_TRUE(queuedRequests(h.device).empty()) << transport << " " << track;
    }
}

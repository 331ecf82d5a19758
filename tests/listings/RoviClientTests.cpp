// The listings client against a fake listings service on loopback (https, SOAP 1.2 and gzipped
// REST): request bodies and URLs, results, caches, queueing, failures and back-off.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeListingsService.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/StringEscaping.h"
#include "listings/TovrinGuides.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Writes every callback into events as one line of text and keeps the payloads in results, so a
// test can compare the order of calls as a list of strings. The fixture below starts a scripted
// service, then makes a client that reports to this recorder and reads its time from the fixture.
// A test sets the client up, asks for something, waits until an event has occurred often enough,
// and then looks at the recorded payloads and at the requests the service received. The start must
// succeed first, because the client is made there.
class RecordingRoviDelegate : public RoviDelegate {
public:
    std::vector<std::string> events;
    std::vector<Value> results;  // of the REST kinds and the grid, in order

    void willUpdateProviders() override { events.push_back("willUpdateProviders"); }
    void didUpdateProviders() override { events.push_back("didUpdateProviders"); }
    void willUpdateListings() override { events.push_back("willUpdateListings"); }
    void didUpdateListings() override { events.push_back("didUpdateListings"); }
    // The suffix makes the plain and the verbose step different events, so waiting for one is not
    // satisfied by the other.
    void willUpdateProgramDetailsForID(const std::string& id, bool verbose) override {
        events.push_back("willUpdateProgramDetails " + id + (verbose ? " verbose" : ""));
    }
    void didUpdateProgramDetailsForID(const std::string& id, bool verbose) override {
        events.push_back("didUpdateProgramDetails " + id + (verbose ? " verbose" : ""));
    }
    // Numbers are written without padding: part 2 of 5 March 2014 reads "2014-3-5/2".
    void willUpdateGuideGridPartForYear(std::uint64_t y, std::uint64_t m, std::uint64_t d, std::int32_t part) override {
        events.push_back("willUpdateGuideGridPart " + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + "/" +
                         std::to_string(part));
    }
    void didUpdateGuideGrid(const Value& grid) override {
        // A null payload gets its own event text, so waiting for success does not end on a
        // failure. The null is still stored, which keeps results in step with the events that
        // carry a payload.
        events.push_back(grid ? "didUpdateGuideGrid" : "didUpdateGuideGrid nil");
        results.push_back(grid);
    }
    void favoritesNeedValidating() override { events.push_back("favoritesNeedValidating"); }
    void initialGuideGrid(const Value& grid) override {
        events.push_back("initialGuideGrid");
        results.push_back(grid);
    }
    void didExpireGuideGrid(const Value& grid) override {
        events.push_back("didExpireGuideGrid");
        results.push_back(grid);
    }
    void willSearchForFilter(const std::optional<std::string>& filter) override { events.push_back("willSearch " + filter.value_or("-")); }
    void searchResults(const Value& results, const std::optional<std::string>& filter) override {
        events.push_back(std::string(results ? "searchResults " : "searchResults nil ") + filter.value_or("-"));
        // The parameter hides the member of the same name, so the member needs this->.
        this->results.push_back(results);
    }
    void programDetails(const Value& details, std::uint64_t cosmoID, bool) override {
        events.push_back(std::string(details ? "programDetails " : "programDetails nil ") + std::to_string(cosmoID));
        results.push_back(details);
    }
    // The season is unsigned, so a request for -1 is recorded as 18446744073709551615.
    void seasonInfo(const Value& info, std::uint64_t cosmoID, std::uint64_t season) override {
        events.push_back(std::string(info ? "seasonInfo " : "seasonInfo nil ") + std::to_string(cosmoID) + "/" + std::to_string(season));
        results.push_back(info);
    }
    void episodeInfo(const Value& info, std::uint64_t cosmoID) override {
        events.push_back(std::string(info ? "episodeInfo " : "episodeInfo nil ") + std::to_string(cosmoID));
        results.push_back(info);
    }

    // Compares whole strings and counts everything since the list was last cleared, not just what
    // is new since the previous wait.
    std::size_t count(const std::string& event) const { return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)); }
};

// Numbers the channels from 1 in the order given: {"S1", "S2"} get channels "1" and "2". The id
// doubles as the channel name.
Favorites favouritesWithIDs(std::initializer_list<const char*> ids) {
    Favorites favorites(0);
    int number = 1;
    for (const char* id : ids) {
        favorites.addFavorite(Value(Dictionary::make({{"id", id}, {"channel", std::to_string(number++)}, {"chname", id}})));
    }
    return favorites;
}

// The parsed result is dereferenced unchecked, so the text must be a valid time.
Date utcDate(const char* text) { return *Rovi::convertRFC3339Time(text, true); }

class RoviClientTest : public ::testing::Test {
protected:
    // python3 is one of the project's packages: a service that does not start is a failure.
    [[nodiscard]] bool start(const std::string& script) {
        Rovi::resetPersistentCaches();  // the suite shares one home
        std::string whyNot;
        service = FakeListingsService::start(script, &whyNot);
        if (!service) {
            ADD_FAILURE() << whyNot;
            return false;
        }
        rovi = makeClient();
        return true;
    }

    // Each call gives a new client with the same service, recorder and clock, which lets a test
    // imitate a restart by making a second one. Events of both clients land in the same list.
    std::shared_ptr<Rovi> makeClient() {
        auto client = Rovi::make();
        client->setAccount(service->account());
        client->setDelegate(&delegate);
        // Captures the fixture, not the time, so a test moves the client's clock just by assigning
        // now.
        client->setClock([this] { return now; });
        client->setLanguageCode("en");
        client->setCountryCode("US");
        client->setPostalCode("94105");
        return client;
    }

    // The number of times is a total. To wait for a second answer to the same question, pass 2,
    // because the first is still in the list. Returns false when the limit of 20 runs out, so
    // callers assert on it.
    bool waitForEvent(const std::string& event, std::size_t times = 1) {
        return waitFor([&] { return delegate.count(event) >= times; }, 20);
    }

    // Grid parts follow local time, so grid tests fix the zone before the client works out any
    // part. tzset makes the C library take up the changed variable.
    void useTimeZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Runs after a failed assertion too, so a zone chosen by one test does not reach the next.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the client before the
    // recorder it reports to and the service it talks to.
    std::unique_ptr<FakeListingsService> service;
    RecordingRoviDelegate delegate;
    std::shared_ptr<Rovi> rovi;
    Date now = Date::now();
};

}  // namespace

TEST_F(RoviClientTest, ProvidersRequestCarriesTheRegionAndEscapedAccount) {
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml"}]})"));
    // Replaces the US region set by makeClient. The full code "SW1A 1AA" must reach the service
    // only in its short form, "SW1A".
    rovi->setCountryCode("GB");
    rovi->setPostalCode("SW1A 1AA");
    rovi->updateProviders();
    ASSERT_TRUE(waitForEvent("didUpdateProviders"));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"willUpdateProviders", "didUpdateProviders"}));

    std::vector<std::string> names;
    // The "-" stands in for a missing name, so a gap shows up in the comparison instead of
    // shortening the list.
    for (const Value& provider : rovi->providers()) names.push_back(provider.objectForKey("Name").asString().value_or("-"));
    // Ordered without regard to case.
    EXPECT_EQ(names, (std::vector<std::string>{"Antenna", "comcast Bay Area", "DirecTV"}));

    const std::vector<Dictionary> requests = service->requests();
    // Asserted because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].stringForKey("method"), "POST");
    EXPECT_EQ(requests[0].stringForKey("target"), "/v9/listingsservice.asmx?apikey=k3y");
    EXPECT_EQ(requests[0].objectForKey("headers").objectForKey("content-type"), Value("application/soap+xml; charset=utf-8"));
    const std::string body = requests[0].stringForKey("body").value_or("");
    // The account holds characters that have a meaning in XML, so they must arrive as entities.
    // The last fragment stops before the port, which keeps the check independent of it.
    for (const char* expected : {"<Locale>en-GB</Locale>", "<CountryCode>GB</CountryCode>", "<PostalCode>SW1A</PostalCode>",
                                 "<UserName>u&amp;ser</UserName>", "<Password>p&lt;w&gt;</Password>", "<GetServices xmlns=\"http://127.0.0.1:"}) {
        EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    }
}

TEST_F(RoviClientTest, PostalCodeWithoutServiceFormIsLeftOut) {
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml"}]})"));
    rovi->setPostalCode("9410");  // not a complete US code
    rovi->updateProviders();
    ASSERT_TRUE(waitForEvent("didUpdateProviders"));
    const std::string body = service->requests().at(0).stringForKey("body").value_or("");
    // Searching for the bare word also catches an empty element, not only a filled one. The next
    // check catches a placeholder left in the template.
    EXPECT_EQ(body.find("PostalCode"), std::string::npos) << body;
    EXPECT_EQ(body.find("##"), std::string::npos) << body;
}

TEST_F(RoviClientTest, ChannelsAreOrderedAndValuesCannotAddMarkupOrPlaceholders) {
    ASSERT_TRUE(start(R"({"GetServiceDetails": [{"file": "{FIXTURES}/channels.xml"}]})"));
    // The value contains a closing tag, a new element and a run of "#". The markup must arrive as
    // text inside the one ServiceId element, and the "#" characters must come through unchanged.
    rovi->setServiceID("20442</ServiceId><Evil>######");
    rovi->updateChannels();
    ASSERT_TRUE(waitForEvent("didUpdateListings"));
    std::vector<std::string> numbers;
    for (const Value& channel : rovi->channels()) numbers.push_back(channel.objectForKey("Channel").asString().value_or("-"));
    // The order is numeric: compared as text, "704" would come before "9".
    EXPECT_EQ(numbers, (std::vector<std::string>{"2", "3", "4", "9", "704"}));

    const std::string body = service->requests().at(0).stringForKey("body").value_or("");
    EXPECT_NE(body.find("<ServiceId>20442&lt;/ServiceId&gt;&lt;Evil&gt;######</ServiceId>"), std::string::npos) << body;
    EXPECT_NE(body.find("<IncludeChannelImages>true</IncludeChannelImages>"), std::string::npos);
}

TEST_F(RoviClientTest, OneRequestAtATimeAndWaitingWorkFollows) {
    // The delay keeps the providers request in flight while the calls below are made, so they have
    // to wait or be merged.
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml", "delay": 0.3}],
              "GetServiceDetails": [{"file": "{FIXTURES}/channels.xml"}],
              "GetGridSchedule": [{"file": "{FIXTURES}/grid.xml"}],
              "/data/v1/video/info": [{"file": "{FIXTURES}/episode_info.json"}]})"));
    rovi->setServiceID("20442");
    rovi->updateProviders();
    rovi->updateProviders();  // the request in flight is itself a providers request
    rovi->updateChannels();
    rovi->episodeInfoForCosmoID(88);
    rovi->episodeInfoForCosmoID(88);
    EXPECT_TRUE(rovi->isBusy());
    // The episode was asked for last, so its arrival means that the work queued before it is done.
    ASSERT_TRUE(waitForEvent("episodeInfo 88"));
    std::vector<std::string> order;
    for (const Dictionary& request : service->requests()) {
        const std::string target = request.stringForKey("target").value_or("");
        // Both SOAP requests go to the same path, so the body has to tell them apart. The query is
        // cut off, which leaves only the path to compare.
        order.push_back(target.substr(0, target.find('?')) + (request.stringForKey("body").value_or("").find("GetServiceDetails") != std::string::npos ? " channels" : ""));
    }
    // Five calls make three requests: the second providers call joins the one in flight, and the
    // two equal episode calls become one.
    EXPECT_EQ(order, (std::vector<std::string>{"/v9/listingsservice.asmx", "/v9/listingsservice.asmx channels", "/data/v1/video/info"}));
    EXPECT_EQ(delegate.count("didUpdateProviders"), 1u);
}

TEST_F(RoviClientTest, NextConnectionGoesOnPastWorkThatNeedsNoRequest) {
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml", "delay": 0.3}],
              "/data/v1/video/info": [{"file": "{FIXTURES}/episode_info.json"}]})"));
    rovi->updateProviders();
    // Waiting: a grid part the client cannot fetch (no baseline), then an episode.
    rovi->updateGuideGridForGridKey(RoviGridKey("20442", 2014, 3, 5, 2));
    rovi->episodeInfoForCosmoID(88);
    // If the queue stopped at the grid part, which starts no request, the episode would never be
    // asked for and this wait would run out.
    ASSERT_TRUE(waitForEvent("episodeInfo 88"));
    EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(RoviClientTest, GuideGridWindowRequestMergeAndCachesAcrossARestart) {
    useTimeZone("Europe/London");
    ASSERT_TRUE(start(R"({"GetGridSchedule": [{"file": "{FIXTURES}/grid.xml"}]})"));
    // A part lasts four hours, so part 2 starts at 2 x 4 = 08:00. London is at UTC in early March,
    // which makes local time and the time given here the same.
    now = utcDate("2014-03-05T09:30:00Z");  // part 2 (08:00) of 5 March
    rovi->setServiceID("20442");
    const Favorites favorites = favouritesWithIDs({"S1", "S2", "S3"});
    rovi->setFavorites(favorites);
    // The return value says whether work was started. Without a baseline there are no channels to
    // ask for.
    EXPECT_FALSE(rovi->guideGridForYear(2014, 3, 5, 2));  // no baseline yet
    rovi->setGuideGridBaseline(favorites);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"initialGuideGrid"}));
    // The first grid has an entry for each favourite before anything has been fetched.
    EXPECT_EQ(delegate.results.back().count(), 3u);

    EXPECT_TRUE(rovi->guideGridForYear(2014, 3, 5, 2));
    ASSERT_TRUE(waitForEvent("didUpdateGuideGrid"));
    // Asking for validation of the favourites comes last, after the merged grid has been handed
    // over.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"initialGuideGrid", "willUpdateGuideGridPart 2014-3-5/2", "didUpdateGuideGrid",
                                                         "favoritesNeedValidating"}));
    const std::string body = service->requests().at(0).stringForKey("body").value_or("");
    // The request starts at the beginning of the part, 08:00, not at the current time of 09:30.
    EXPECT_NE(body.find("<StartDate>2014-03-05T08:00:00+00:00</StartDate>"), std::string::npos) << body;
    const std::size_t s1 = body.find("<SourceId>S1</SourceId>"), s2 = body.find("<SourceId>S2</SourceId>"),
                      s3 = body.find("<SourceId>S3</SourceId>");
    EXPECT_TRUE(s1 < s2 && s2 < s3) << body;

    // The merged grid: airings sorted by time, the part's unknown channel ignored.
    const Value grid = rovi->guideGrid();
    ASSERT_EQ(grid.count(), 3u);
    const Value airings = grid.objectAtIndex(0).objectForKey("airings");
    ASSERT_EQ(airings.count(), 3u);
    // An airing without a time sorts ahead of those that have one, so the titles checked below
    // begin at index 1.
    EXPECT_FALSE(airings.objectAtIndex(0).objectForKey("AiringTime"));
    EXPECT_EQ(airings.objectAtIndex(1).objectForKey("Title"), Value("Morning News"));
    EXPECT_EQ(airings.objectAtIndex(2).objectForKey("Title"), Value("Late News"));
    EXPECT_TRUE(rovi->guideGridIsCachedForYear(2014, 3, 5, 2));
    // False has two meanings: refused, as before the baseline was set, or already cached, as here.
    // guideGridIsCachedForYear tells them apart.
    EXPECT_FALSE(rovi->guideGridForYear(2014, 3, 5, 2));  // cached: nothing started
    EXPECT_FALSE(rovi->isBusy());

    // Another client of the same service finds the caches on disk, the baseline unchanged.
    delegate.events.clear();
    auto restarted = makeClient();
    restarted->setServiceID("20442");
    restarted->setGuideGridBaseline(favorites);
    // Setting the same baseline again must not announce a new initial grid, because that would
    // mean the stored one had been thrown away.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{}));
    EXPECT_TRUE(restarted->guideGridIsCachedForYear(2014, 3, 5, 2));
    EXPECT_EQ(restarted->guideGrid(), grid);
    for (const std::string& file : {Rovi::guideGridBaselineCacheFile(), Rovi::guideGridPartsCacheFile(), Rovi::guideGridCacheFile()}) {
        EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
    }
}

TEST_F(RoviClientTest, GridWindowEdges) {
    // In New York 17:00 UTC is 12:00 on 1 March, and 12 / 4 gives part 3. The window then runs
    // from part 2 of that day to part 3 of 15 March, both included.
    useTimeZone("America/New_York");
    ASSERT_TRUE(start(R"({})"));
    now = utcDate("2014-03-01T17:00:00Z");  // 12:00 local: part 3
    rovi->setServiceID("20442");
    rovi->setGuideGridBaseline(favouritesWithIDs({"S1"}));
    EXPECT_FALSE(rovi->guideGridForYear(2014, 3, 1, 1));   // two parts back
    // True means the part was accepted, not answered. The next call returns true as well, without
    // this one having been waited for.
    EXPECT_TRUE(rovi->guideGridForYear(2014, 3, 1, 2));    // the previous part
    EXPECT_TRUE(rovi->guideGridForYear(2014, 3, 15, 3));   // 14 days ahead, across the change to summer time
    EXPECT_FALSE(rovi->guideGridForYear(2014, 3, 15, 4));  // one part beyond
    EXPECT_FALSE(rovi->guideGridForYear(2014, 4, 31, 0));  // no such day
}

TEST_F(RoviClientTest, EmptyGridCachesAreStoredAsArchivesAndReadBack) {
    ASSERT_TRUE(start(R"({})"));
    rovi->setServiceID("20442");
    const Favorites favorites = favouritesWithIDs({"S1"});
    rovi->setGuideGridBaseline(favorites);
    ASSERT_EQ(delegate.count("initialGuideGrid"), 1u);
    // No grid yet: an empty grid dictionary, which must not become a file that reads as damaged
    // (and so start every cache over, baseline included).
    for (const std::string& file : {Rovi::guideGridBaselineCacheFile(), Rovi::guideGridPartsCacheFile(), Rovi::guideGridCacheFile()}) {
        EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
    }
    auto restarted = makeClient();
    restarted->setServiceID("20442");
    restarted->setGuideGridBaseline(favorites);
    // Both clients report to the same recorder, so a count still at 1 shows that the second one
    // recognised the stored baseline. Caches started over would have announced it again.
    EXPECT_EQ(delegate.count("initialGuideGrid"), 1u);
}

TEST_F(RoviClientTest, GridPartWithoutAiringsChangesNothing) {
    useTimeZone("Europe/London");
    ASSERT_TRUE(start(R"({"GetGridSchedule": [{"file": "{FIXTURES}/grid_without_airings.xml"}]})"));
    now = utcDate("2014-03-05T09:30:00Z");
    rovi->setServiceID("20442");
    rovi->setGuideGridBaseline(favouritesWithIDs({"S1", "S2"}));
    // Created before the request, so that it catches what the client logs while it reads the
    // reply.
    LogCapture log;
    ASSERT_TRUE(rovi->guideGridForYear(2014, 3, 5, 2));
    ASSERT_TRUE(waitForEvent("didUpdateGuideGrid nil") || delegate.count("didUpdateGuideGrid") > 0);
    EXPECT_EQ(delegate.count("favoritesNeedValidating"), 0u);
    // The part is not marked as cached, so a later call can ask for it again.
    EXPECT_FALSE(rovi->guideGridIsCachedForYear(2014, 3, 5, 2));
    EXPECT_TRUE(log.logged("rovi: error: no channels have airings"));
    EXPECT_TRUE(log.logged("rovi: error: no airings with actual data"));
}

TEST_F(RoviClientTest, ExpiryDropsStalePartsAndPastAirings) {
    useTimeZone("Europe/London");
    ASSERT_TRUE(start(R"({"GetGridSchedule": [{"file": "{FIXTURES}/grid.xml"}]})"));
    now = utcDate("2014-03-05T09:30:00Z");
    rovi->setServiceID("20442");
    rovi->setGuideGridBaseline(favouritesWithIDs({"S1", "S2", "S3"}));
    ASSERT_TRUE(rovi->guideGridForYear(2014, 3, 5, 2));
    ASSERT_TRUE(waitForEvent("didUpdateGuideGrid"));
    // The clock has not moved, so nothing is due and the call reports no change.
    EXPECT_FALSE(rovi->handleGuideGridExpiration());

    // A day and a part later: the part is stale and starts before the previous part.
    now = utcDate("2014-03-06T13:30:00Z");
    EXPECT_TRUE(rovi->handleGuideGridExpiration());
    // Dropping the part also clears its cached mark, so the record of fetched parts agrees with
    // the grid, which has lost its two timed airings.
    EXPECT_FALSE(rovi->guideGridIsCachedForYear(2014, 3, 5, 2));
    const Value airings = rovi->guideGrid().objectAtIndex(0).objectForKey("airings");
    ASSERT_EQ(airings.count(), 1u);  // only the airing without a time stays
    EXPECT_FALSE(airings.objectAtIndex(0).objectForKey("AiringTime"));
}

TEST_F(RoviClientTest, SignedSearchEscapesItsFilterAndIsAnsweredFromTheCacheAfterwards) {
    ASSERT_TRUE(start(R"({"/search/v2.1/video/search": [{"file": "{FIXTURES}/search.json"}]})"));
    // The signature depends on the time, so the clock must stand still for the expected value to
    // be computed here.
    now = Date::dateWithTimeIntervalSince1970(1394006400);
    rovi->searchWithFilter("Harbour #1 & co/x", 2, 0);
    ASSERT_TRUE(waitForEvent("searchResults Harbour #1 & co/x"));
    const std::vector<Dictionary> requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The signature is the MD5 of the key, the shared secret and the clock's whole seconds, joined
    // without separators.
    const std::string signature = md5String(std::string("k3ys3cret") + "1394006400");
    // The whole target is compared, so the order of the parameters counts too. In the filter the
    // blank becomes %20, "#" %23, "&" %26 and "/" %2F. Unescaped, "&" would end the query value
    // and "#" would start a fragment.
    EXPECT_EQ(requests[0].stringForKey("target"),
              "/search/v2.1/video/search?apikey=k3y&sig=" + signature +
                  "&format=json&entitytype=movie&size=20&include=synopsis&query=Harbour%20%231%20%26%20co%2Fx");
    EXPECT_EQ(requests[0].objectForKey("headers").objectForKey("accept-encoding"), Value("gzip"));

    const Value results = delegate.results.back();
    // The results are grouped by kind. The season count is a number while the year stays text, and
    // code that reads them relies on those types.
    EXPECT_EQ(results.objectForKey("tvseries").objectAtIndex(0).objectForKey("seasonCount"), Value(2));
    EXPECT_EQ(results.objectForKey("tvseries").objectAtIndex(0).objectForKey("year"), Value("2005"));
    EXPECT_EQ(results.objectForKey("movie").objectAtIndex(0).objectForKey("id"), Value("77"));
    EXPECT_EQ(results.objectForKey("episode").count(), 1u);
    EXPECT_FALSE(results.objectForKey("album"));

    // The last argument is now 20 instead of 0, and the stored answer still serves: no second
    // request goes out.
    rovi->searchWithFilter("Harbour #1 & co/x", 2, 20);
    ASSERT_TRUE(waitForEvent("searchResults Harbour #1 & co/x", 2));
    EXPECT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(delegate.results.back(), results);
}

TEST_F(RoviClientTest, CachedDeliveryDoesNotCancelALaterRequest) {
    ASSERT_TRUE(start(R"({"/data/v1/video/info": [{"file": "{FIXTURES}/episode_info.json"}],
              "GetServices": [{"file": "{FIXTURES}/providers.xml"}]})"));
    rovi->episodeInfoForCosmoID(88);
    ASSERT_TRUE(waitForEvent("episodeInfo 88"));
    rovi->episodeInfoForCosmoID(88);  // from the cache, on the next turn of the loop
    // This request starts while the cached answer is still waiting to be delivered. That delivery
    // must not tidy away the connection as if it were its own.
    rovi->updateProviders();          // asked for before that turn
    ASSERT_TRUE(waitForEvent("didUpdateProviders"));
    ASSERT_TRUE(waitForEvent("episodeInfo 88", 2));
    // Three providers show that the reply was really used. The single request below shows that it
    // was not cut off and sent again.
    EXPECT_EQ(rovi->providers().count(), 3u);
    EXPECT_EQ(delegate.count("episodeInfo nil 88"), 0u);
    EXPECT_EQ(service->requestsFor("GetServices").size(), 1u);
}

TEST_F(RoviClientTest, RefusalsAndFaultsAreFailures) {
    // The providers reply has a usable body but status 500, so the status alone must make it a
    // failure. The other reply is a SOAP fault.
    ASSERT_TRUE(start(R"({"GetServices": [{"status": 500, "file": "{FIXTURES}/providers.xml"}],
              "GetServiceDetails": [{"file": "{FIXTURES}/fault.xml"}]})"));
    rovi->setServiceID("20442");
    rovi->updateProviders();
    // Tried again from the queue, and dropped after the last allowed failure.
    ASSERT_TRUE(waitForEvent("didUpdateProviders", Rovi::kMaximumItemFailures));
    // Lets the loop run on, so that one attempt too many would be seen by the count below.
    RunLoop::main().runForInterval(0.3);
    EXPECT_EQ(service->requestsFor("GetServices").size(), Rovi::kMaximumItemFailures);
    EXPECT_EQ(rovi->providers().count(), 0u);
    // Each failed attempt adds one to the error count, and nothing in between sets it back.
    EXPECT_EQ(rovi->urlErrors(), static_cast<std::int64_t>(Rovi::kMaximumItemFailures));

    rovi->updateChannels();
    ASSERT_TRUE(waitForEvent("didUpdateListings"));
    RunLoop::main().runForInterval(0.2);
    EXPECT_EQ(rovi->channels().count(), 0u);
    EXPECT_EQ(service->requestsFor("GetServiceDetails").size(), 1u);  // not tried again
    // A fault ends the item but is an answer from the service, so it clears the errors left by the
    // providers request.
    EXPECT_EQ(rovi->urlErrors(), 0);  // a body arrived
}

TEST_F(RoviClientTest, BackOffDropsNewWorkAndSaysSo) {
    // One path answers with an error status and the other with a body that is not JSON. Both kinds
    // of failure count towards the back-off.
    ASSERT_TRUE(start(R"({"/data/v1/video/info": [{"status": 503, "body": "{}"}], "/data/v1/video/season/1/info": [{"body": "not json"}]})"));
    rovi->seasonInfoForShowWithCosmoID(7, 1);
    // The season item uses up its allowed failures and is dropped. The episode item then supplies
    // the errors still missing before the back-off.
    ASSERT_TRUE(waitForEvent("seasonInfo nil 7/1", Rovi::kMaximumItemFailures));
    rovi->episodeInfoForCosmoID(1);
    ASSERT_TRUE(waitFor([&] { return rovi->urlErrors() >= Rovi::maximumErrorsBeforeBackOff; }, 20));
    RunLoop::main().runForInterval(0.2);
    EXPECT_TRUE(rovi->isErrorTimerRunning());
    const std::size_t sent = service->requests().size();
    // Each request sent so far failed and was counted, so the two totals agree. The number is kept
    // to show below that nothing more goes out.
    EXPECT_EQ(sent, static_cast<std::size_t>(Rovi::maximumErrorsBeforeBackOff));

    // Asked for while backing off: nothing is sent, and the delegate hears it ended.
    rovi->updateProviders();
    // The end is announced during the call itself, with no turn of the loop, so whoever waits for
    // the answer is not left waiting.
    EXPECT_EQ(delegate.count("didUpdateProviders"), 1u);
    EXPECT_FALSE(rovi->updateProgramDetailsForID("P7", false));
    EXPECT_EQ(delegate.count("didUpdateProgramDetails P7"), 1u);
    rovi->searchWithFilter("x", 0, 5);
    EXPECT_EQ(delegate.count("searchResults nil x"), 1u);
    EXPECT_FALSE(rovi->isBusy());
    EXPECT_EQ(service->requests().size(), sent);
}

TEST_F(RoviClientTest, SettingsChangeInterruptsOnlyWhatDependsOnIt) {
    // The delay keeps the request open while the settings below change.
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml", "delay": 0.5}],
              "/data/v1/video/info": [{"file": "{FIXTURES}/episode_info.json"}]})"));
    rovi->updateProviders();
    rovi->setServiceID("20442");  // providers do not depend on the service
    EXPECT_TRUE(rovi->isBusy());
    rovi->episodeInfoForCosmoID(88);
    rovi->setPostalCode("10001");
    // Checked without running the loop: the change of postal code ends the providers request at
    // once and says so.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"willUpdateProviders", "didUpdateProviders"}));
    EXPECT_FALSE(rovi->isBusy());
    // Waits longer than the reply's delay of 0.5, so a reply that was still being listened for
    // would have arrived by now.
    RunLoop::main().runForInterval(0.8);
    EXPECT_EQ(delegate.count("episodeInfo 88"), 0u);  // the queue went with the interruption
    // An interruption by the client itself is not counted as a failure.
    EXPECT_EQ(rovi->urlErrors(), 0);
}

TEST_F(RoviClientTest, ProgramDetailsComeInTwoSteps) {
    ASSERT_TRUE(start(R"({"GetProgramDetails": [{"file": "{FIXTURES}/program_details.xml"}]})"));
    rovi->setServiceID("20442");
    rovi->setFavorites(favouritesWithIDs({"S1", "S2"}));
    EXPECT_TRUE(rovi->updateProgramDetailsForID("P7", true));  // nothing cached: the plain one first
    ASSERT_TRUE(waitForEvent("didUpdateProgramDetails P7"));
    EXPECT_EQ(rovi->programDetailsForID("P7").objectForKey("verbose"), Value(false));
    // With the plain record cached, the next call fetches the verbose one although false is
    // passed. What is already held decides the step here, not the flag.
    EXPECT_TRUE(rovi->updateProgramDetailsForID("P7", false));
    ASSERT_TRUE(waitForEvent("didUpdateProgramDetails P7 verbose"));
    EXPECT_FALSE(rovi->updateProgramDetailsForID("P7", false));  // fresh and verbose

    const std::vector<Dictionary> requests = service->requestsFor("GetProgramDetails");
    ASSERT_EQ(requests.size(), 2u);
    // Only the verbose request carries the source filter with the favourites' ids.
    EXPECT_EQ(requests[0].stringForKey("body").value_or("").find("SourceFilter"), std::string::npos);
    const std::string verbose = requests[1].stringForKey("body").value_or("");
    EXPECT_NE(verbose.find("<SourceId>S1</SourceId>"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("<Duration>20160</Duration>"), std::string::npos);
    EXPECT_EQ(rovi->programDetailsForID("P7").objectForKey("verbose"), Value(true));
    // An unknown id gives an empty dictionary, so callers can look up keys without testing for
    // null first.
    EXPECT_EQ(rovi->programDetailsForID("unknown"), Dictionary::make());
}

TEST_F(RoviClientTest, RESTRecords) {
    ASSERT_TRUE(start(R"({"/TVlistings/v9/listings/programdetails/20442/5544/info": [{"file": "{FIXTURES}/program_details.json"}],
              "/data/v1/video/season/1/info": [{"file": "{FIXTURES}/season_info.json"}],
              "/data/v1/video/season/0/info": [{"body": "{\"code\": 200, \"season\": {\"episodes\": [{\"title\": \"A\", \"ids\": {\"cosmoId\": \"1\"}}, {\"title\": \"B\", \"ids\": {\"cosmoId\": \"2\"}}]}}"}],
              "/data/v1/video/info": [{"file": "{FIXTURES}/episode_info.json"}]})"));
    rovi->setServiceID("20442");
    rovi->setFavorites(favouritesWithIDs({"S1", "S 2"}));
    rovi->programDetailsForCosmoID(5544, true);
    rovi->seasonInfoForShowWithCosmoID(5544, 1);
    // Passed on as an unsigned number, -1 becomes 2^64 - 1, which is the season shown in the
    // recorded event. The reply scripted for season 0 answers it.
    rovi->seasonInfoForShowWithCosmoID(5544, -1);
    rovi->seasonInfoForShowWithCosmoID(5544, 0);  // unusable: nothing
    rovi->episodeInfoForCosmoID(88);
    ASSERT_TRUE(waitForEvent("episodeInfo 88"));
    // The calls are answered in the order they were made, and the call for season 0 leaves no
    // event. The indexes into results below rely on this: program, season 1, the negative season,
    // episode.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"programDetails 5544", "seasonInfo 5544/1", "seasonInfo 5544/18446744073709551615",
                                                         "episodeInfo 88"}));

    const std::string programTarget = service->requests().at(0).stringForKey("target").value_or("");
    EXPECT_NE(programTarget.find("&locale=en-US&"), std::string::npos) << programTarget;
    // The commas between the ids stay as they are, while a blank inside an id is escaped: "S1" and
    // "S 2" become "S1,S%202".
    EXPECT_NE(programTarget.find("&sourceid=S1,S%202&"), std::string::npos) << programTarget;

    const Value program = delegate.results[0];
    // The id was passed as a number and comes back as text, as does the duration, while seriesID
    // is a number. The comparisons fix these types.
    EXPECT_EQ(program.objectForKey("cosmoID"), Value("5544"));
    EXPECT_EQ(program.objectForKey("Title"), Value("Harbour Lights"));
    EXPECT_EQ(program.objectForKey("Duration"), Value("60"));
    EXPECT_EQ(program.objectForKey("StarRating"), Value("3.5"));
    EXPECT_EQ(program.objectForKey("seriesID"), Value(778));
    EXPECT_FALSE(program.objectForKey("CopyText"));
    EXPECT_EQ(program.objectForKey("EpisodeNumber"), Value(""));
    EXPECT_EQ(program.objectForKey("ImageUrl"), Value());  // a resolution given as text
    EXPECT_EQ(program.objectForKey("ProgramCredit").count(), 2u);
    EXPECT_EQ(program.objectForKey("ProgramCredit").objectAtIndex(1).objectForKey("IsTovrinCastMember"), Value("true"));
    EXPECT_FALSE(program.objectForKey("ProgramCredit").objectAtIndex(1).objectForKey("ImageUrl"));  // resolutions as numbers
    EXPECT_EQ(program.objectForKey("ListingsAiring").count(), 1u);
    std::vector<std::int64_t> seasons;
    // The number is read without a check, so each season in the list must carry an integer. The
    // order is compared as well.
    for (const Value& season : *program.objectForKey("seasons").asArray()) seasons.push_back(*season.objectForKey("seasonNumber").asInteger());
    EXPECT_EQ(seasons, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(program.objectForKey("endYear"), Value(2009));
    EXPECT_EQ(program.objectForKey("unsequencedEpisodeCount"), Value(7));

    const Value season = delegate.results[1];
    EXPECT_EQ(season.objectForKey("name"), Value("Season 1"));
    EXPECT_EQ(season.objectForKey("start"), Value("2005"));
    EXPECT_EQ(season.objectForKey("seriesName"), Value("Harbour Lights"));
    std::vector<std::string> names;
    for (const Value& episode : *season.objectForKey("episodes").asArray()) names.push_back(*episode.objectForKey("episodeName").asString());
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Third"}));

    // A negative season reads the reply itself, which holds no episodes here.
    EXPECT_EQ(delegate.results[2].objectForKey("name"), Value("Other Episodes"));

    const Value episode = delegate.results[3];
    EXPECT_EQ(episode.objectForKey("seriesCosmoID"), Value(5544));
    EXPECT_EQ(episode.objectForKey("seasonNumber"), Value(0));
    EXPECT_EQ(episode.objectForKey("episodeNumber"), Value(1));
    EXPECT_EQ(episode.objectForKey("synopsis"), Value("It begins."));
}

TEST_F(RoviClientTest, SecretsNeverReachTheLog) {
    ASSERT_TRUE(start(R"({"GetServices": [{"file": "{FIXTURES}/providers.xml"}], "/data/v1/video/info": [{"status": 500, "body": "x"}]})"));
    // Capturing starts before the first request, so the lines about sending are included.
    LogCapture log;
    // Fixes the time so that the request's signature can be computed again for the search below.
    now = Date::dateWithTimeIntervalSince1970(1394006400);
    rovi->updateProviders();
    rovi->episodeInfoForCosmoID(88);
    // Waits for the last allowed failure, so what is logged about failed attempts is part of the
    // text too.
    ASSERT_TRUE(waitForEvent("episodeInfo nil 88", Rovi::kMaximumItemFailures));
    const std::string text = log.text();
    // Shows that the client's lines were captured at all. With an empty log the loop below would
    // pass without proving anything.
    EXPECT_NE(text.find("rovi: updateProviders"), std::string::npos);
    // The password is looked for both raw and as escaped for XML, and the signature is included
    // because it is derived from the secret.
    for (const std::string& secret : {std::string("p<w>"), std::string("p&lt;w&gt;"), std::string("s3cret"), std::string("apikey=k3y"),
                                     md5String(std::string("k3ys3cret") + "1394006400")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(RoviAccountTest, KeychainSettingsWithBuiltInDefaults) {
    // Read before anything is stored, so these are the built-in values. The comparison with the
    // shared secret further down needs them.
    const RoviAccount defaults = RoviAccount::current();
    EXPECT_EQ(defaults.host, "api.rovicorp.com");
    EXPECT_EQ(defaults.apiKey.size(), 24u);
    EXPECT_EQ(defaults.userName.size(), 31u);
    EXPECT_EQ(defaults.password.size(), 36u);
    EXPECT_FALSE(defaults.sharedSecret.empty());

    // The host comes from the user defaults and the key from the Keychain, so each store is given
    // one setting.
    UserDefaults::standardUserDefaults().setObject(Value("listings.test:8443"), RoviAccount::hostDefaultsKey);
    ASSERT_EQ(Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                       {Keychain::attrService, RoviAccount::apiKeyService},
                                                       {Keychain::valueData, Value(bytesFromString("from-keychain"))}})),
              errSecSuccess);
    const RoviAccount stored = RoviAccount::current();
    EXPECT_EQ(stored.host, "listings.test:8443");
    EXPECT_EQ(stored.apiKey, "from-keychain");
    // A stored setting replaces only its own field: the secret was not stored and keeps its
    // default.
    EXPECT_EQ(stored.sharedSecret, defaults.sharedSecret);
    // Both stores outlive this test, so what was put there is removed again and later readers get
    // the defaults.
    UserDefaults::standardUserDefaults().removeObjectForKey(RoviAccount::hostDefaultsKey);
    Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                     {Keychain::attrService, RoviAccount::apiKeyService}}));
}

TEST(RoviCacheFilesTest, TheConfigurationResetDeletesThem) {
    // Done first, because the reset below is called through the configuration layer's interface
    // and not on the listings client.
    TovrinGuides::installIntoLowerLayers();
    const std::vector<std::string> files = {Rovi::channelCacheFile(), Rovi::guideGridBaselineCacheFile(), Rovi::guideGridPartsCacheFile(),
                                            Rovi::guideGridCacheFile()};
    // An ofstream does not create directories. Only the first file's directory is made, so the
    // four files must share it.
    std::filesystem::create_directories(std::filesystem::path(files[0]).parent_path());
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before the reset runs.
    for (const std::string& file : files) std::ofstream(file) << "x";
    ConfigurationGuides::current().resetPersistentCaches();
    for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    ConfigurationGuides::current().resetPersistentCaches();  // nothing to delete is no failure
}

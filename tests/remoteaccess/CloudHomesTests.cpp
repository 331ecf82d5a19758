// The homes the cloud keeps (status, fetch, upload, delete, name and position) against the fake cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/TovrinApplication.h"
#include "platform/AtomicFile.h"
#include "support/CloudFixture.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// The UUID appears twice, here and at the end of the path below, and both literals must stay
// equal. The configuration carries this UUID as its "home", so an upload goes to the same path
// that the scripted answers and the request checks use.
constexpr const char* kCloudHomesUUID = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr const char* kCloudHomesPath = "/api/v1/config/config/6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";

// Logs in to the fake cloud and installs a small named home before each test. The tests then call
// TovrinCloud, which reports in two ways: the returned optional error is a refusal at once, and
// the completion brings the outcome of a request that was sent. Completions write into shared
// outcome structs, settle() runs the main loop until one has arrived, and the fake's request log
// and scripted answers, both keyed by path, show or steer the other end.
class CloudHomesTests : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be tested here
        // before the login is tried. imagesDirectory_ is then still empty.
        if (IsSkipped()) return;
        haveAccount();
        ASSERT_TRUE(loginWithSavedCredentials().success);
        // The first argument becomes the configuration's rooms and the second its other top-level
        // keys. lastActivities and powerToggleState are there so that the round trip has state to
        // bring back beside the rooms.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Lounge"}})}),
                                {{"home", kCloudHomesUUID},
                                 {"lastActivities", Dictionary::make({{"R-1", "A-1"}})},
                                 {"powerToggleState", Dictionary::make({{"D-1", true}})}});
        TovrinConfiguration::shared().setHomeName(std::string("Cliff House"));
        TovrinConfiguration::shared().setHomeDescription(std::string("By the sea"));
        // Latitude comes first, then longitude, the same order that updateConfig takes.
        TovrinConfiguration::shared().setHomeMapCoordinates(Value(Array::make({51.5, -0.1})));
        imagesDirectory_ = TovrinApplication::shared().settingsDirectory() + "/images";
        // Images left in the settings directory would be uploaded with the home and upset the
        // checks on parts and file names, so each test starts without any.
        fs::remove_all(imagesDirectory_);
    }
    void TearDown() override {
        // The path is empty when SetUp stopped early, by a skip or a failed login; there is
        // nothing to remove then. The directory goes before the base class takes down its own
        // part.
        if (!imagesDirectory_.empty()) fs::remove_all(imagesDirectory_);
        CloudFixture::TearDown();
    }

    // Creates the directory on demand, since SetUp removed it. It returns void because ASSERT_TRUE
    // can only be used in a function that does.
    void writeImage(const std::string& name, const Bytes& bytes) {
        fs::create_directories(imagesDirectory_);
        ASSERT_TRUE(AtomicFile::write(imagesDirectory_ + "/" + name, bytes, 0600));
    }

    // calls counts completions, so a test can tell none, one and a repeated one apart; error keeps
    // what the last one brought, and stays empty on success.
    struct Done {
        int calls = 0;
        std::optional<Error> error;
    };
    // The completion holds its own reference to the outcome. One that arrives late therefore still
    // writes to live memory, even if the test has let go of its pointer.
    TovrinCloud::ConfigCompletion recorder(const std::shared_ptr<Done>& done) {
        return [done](const std::optional<Error>& error) {
            ++done->calls;
            done->error = error;
        };
    }
    // Holding the fetched result also holds its images object, and the image files on disk last
    // only as long as that object does.
    struct Fetched {
        int calls = 0;
        TovrinCloud::FetchedConfig fetched;
        std::optional<Error> error;
    };
    TovrinCloud::FetchConfigCompletion fetchRecorder(const std::shared_ptr<Fetched>& fetched) {
        return [fetched](const TovrinCloud::FetchedConfig& result, const std::optional<Error>& error) {
            ++fetched->calls;
            fetched->fetched = result;
            fetched->error = error;
        };
    }
    // Runs the main loop until the completion came, and a little more so that a second one would be seen.
    template <class T>
    void settle(const std::shared_ptr<T>& outcome, double timeout = 30) {
        waitFor([&] { return outcome->calls > 0; }, timeout);
        waitFor([] { return false; }, 0.3);
    }
    // Sends the installed home and requires exactly one successful completion, so that a test can
    // start from a home the cloud already has. The first assertion covers a refusal before
    // sending, the last one a failure of the request itself. restore is needed to bring back a
    // home that was deleted.
    void upload(bool restore = false) {
        auto done = std::make_shared<Done>();
        ASSERT_FALSE(TovrinCloud::shared().submitConfigWithCompletionBlock(recorder(done), restore));
        settle(done);
        ASSERT_EQ(done->calls, 1);
        ASSERT_FALSE(done->error) << done->error->text();
    }
    // A scripted multipart answer to the next fetch.
    void scriptFetchReply(const std::string& multipartBody) {
        std::string escaped;
        for (char c : multipartBody) {
            // This test stands apart from the chain below: it adds only the backslash, and the
            // quote or backslash itself follows through the last branch.
            if (c == '"' || c == '\\') escaped += '\\';
            if (c == '\r') escaped += "\\r";
            else if (c == '\n') escaped += "\\n";
            else escaped += c;
        }
        // The boundary XyZ must match the delimiters that part() writes and the closing --XyZ--
        // that each caller appends. POST is the method a fetch uses, while an upload to the same
        // path uses PUT.
        ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "POST", "path": ")") + kCloudHomesPath + R"(", "body": ")" +
                                    escaped + R"(", "headers": {"Content-Type": "multipart/form-data; boundary=XyZ"}}})"));
    }
    struct Homes {
        int calls = 0;
        std::vector<TovrinConfigMetadata> homes;
        std::optional<Error> error;
    };
    // Lists the account's homes and runs the main loop until the answer (and a little more).
    Homes listHomes() {
        auto outcome = std::make_shared<Homes>();
        EXPECT_FALSE(TovrinCloud::shared().listAvailableConfigsWithCompletionBlock(
            [outcome](const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error) {
                ++outcome->calls;
                outcome->homes = configs;
                outcome->error = error;
            }));
        settle(outcome);
        return *outcome;
    }
    // The `count`th request to `path`: the fake's log can trail its answers, so wait for it.
    FakeCloud::Request requestTo(const std::string& path, std::size_t count) {
        if (!cloud_->waitForRequests(path, count)) return {};
        return cloud_->requests(path).at(count - 1);
    }
    // Builds one part with its leading delimiter. The line end after the body belongs to the next
    // delimiter in multipart syntax, so the receiver sees exactly the body. The last part still
    // needs --XyZ-- after it.
    static std::string part(const std::string& disposition, const std::string& body) {
        return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + body + "\r\n";
    }

    // Stays empty until SetUp has logged in and installed the home; TearDown relies on that.
    std::string imagesDirectory_;
};

Bytes cloudHomesBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Binary mode keeps carriage returns and line feeds as they are, which the byte comparison of the
// big picture needs. A file that cannot be opened reads as an empty string.
std::string cloudHomesFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

TEST_F(CloudHomesTests, AnUploadedHomeComesBackWithItsStateAndImages) {
    // A 5 MB picture, with line ends and dashes that must not split the body.
    std::string big(5 * 1024 * 1024, 'x');
    // Six bytes are replaced by six, so the length stays 5 * 1024 * 1024 = 5242880, the number
    // expected in the upload's log below. The pattern also stands at offset 0, right after the
    // part's headers, where a parser is most easily misled.
    for (std::size_t i = 0; i < big.size(); i += 4096) big.replace(i, 6, "\r\n--\r\n");
    // The names also test the order: an upper-case L sorts before a lower-case a in byte order, so
    // this picture comes first both in the upload and in the fetched paths.
    writeImage("Living Room.png", cloudHomesBytes(big));
    writeImage("a.jpg", cloudHomesBytes("tiny"));
    upload(/*restore=*/true);

    ASSERT_TRUE(cloud_->waitForRequests(kCloudHomesPath, 1));
    const auto uploads = cloud_->requests(kCloudHomesPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "PUT");
    const std::string& line = uploads[0].line;
    // The parts, in order: the request fields, the JSON documents, the images (sorted by name).
    const std::vector<std::string> order = {R"({"name":"request","filename":null)", R"("filename":"TovrinHashSet.json")",
                                            R"("filename":"Tovrin.json")",           R"("filename":"TovrinState.json")",
                                            R"("filename":"Living Room.png","length":5242880)",
                                            R"("filename":"a.jpg","length":4)"};
    // Each search starts where the last match was found, so a part that comes too early is not
    // found and fails the test. Searching from 0 would only prove that the parts exist.
    std::size_t at = 0;
    for (const std::string& expected : order) {
        const std::size_t found = line.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << " in " << line;
        at = found;
    }

    auto fetched = std::make_shared<Fetched>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConfig(kCloudHomesUUID, fetchRecorder(fetched)));
    settle(fetched);
    ASSERT_EQ(fetched->calls, 1);
    ASSERT_FALSE(fetched->error) << fetched->error->text();
    // An absent package must end the test here, since the next line dereferences it.
    ASSERT_TRUE(fetched->fetched.package);
    const Value config = fetched->fetched.package->objectForKey("config");
    EXPECT_EQ(config.objectForKey("home").asString(), std::string(kCloudHomesUUID));
    EXPECT_EQ(config.objectForKey("lastActivities").objectForKey("R-1").asString(), std::string("A-1"));
    EXPECT_EQ(config.objectForKey("powerToggleState").objectForKey("D-1").asBool(), true);
    EXPECT_TRUE(fetched->fetched.hashSet && !fetched->fetched.hashSet->empty());
    ASSERT_TRUE(fetched->fetched.images);
    const std::vector<std::string> paths = fetched->fetched.images->paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(fs::path(paths[0]).filename(), "Living Room.png");
    // Comparing all the bytes shows that the line ends and dashes inside the picture were not
    // taken for a delimiter, on the way up or down.
    EXPECT_EQ(cloudHomesFileText(paths[0]), big);
    EXPECT_EQ(cloudHomesFileText(paths[1]), "tiny");
    // The mask leaves the permission bits alone, and they must equal 0700: the fetched pictures
    // lie in a directory that only its owner can enter.
    EXPECT_EQ(fs::status(fs::path(paths[0]).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The files stay while the caller holds them, however long it takes, and go once it let go.
    waitFor([] { return false; }, 1.0);
    EXPECT_TRUE(fs::exists(paths[0]));
    // The directory's name is copied first, because the object that knows it is released on the
    // next line. Removal is then polled for up to 10 seconds, so it need not happen within reset()
    // itself.
    const std::string directory = fetched->fetched.images->directory();
    fetched->fetched.images.reset();
    EXPECT_TRUE(waitFor([&] { return !fs::exists(directory); }, 10));

    // Only the hash set, when asked for it.
    std::optional<Array> hashSet;
    int calls = 0;
    // The lambda refers to locals of the test, so the wait that follows must run before they go
    // out of scope.
    ASSERT_FALSE(TovrinCloud::shared().fetchConfigHashSet(kCloudHomesUUID, [&](const std::optional<Array>& set, const std::optional<Error>& error) {
        ++calls;
        hashSet = set;
        EXPECT_FALSE(error);
    }));
    waitFor([&] { return calls > 0; }, 30);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(hashSet && !hashSet->empty());
    // The third request to this path: the upload was the first and the full fetch the second. Its
    // body names one file, which limits the answer to the hash set.
    EXPECT_EQ(requestTo(kCloudHomesPath, 3).json, R"({"files":["TovrinHashSet.json"]})");
}

// The cloud keeps the home without its secrets: device credentials stay in the hub's secret store.
TEST_F(CloudHomesTests, AnUploadedHomeLeavesItsSecretsBehind) {
    // The device mixes an ordinary field, the address, with three secret ones, so the test can
    // show that the secrets are removed one by one and the device itself is kept.
    const MutableDictionary device = MutableDictionary::make({{"uuid", "D-1"}, {"name", "Receiver"}, {"address", "192.0.2.4"},
                                                              {"auth1", "admin"}, {"auth2", "receiver-password"}, {"apiToken", "tok-9"}});
    // The secrets sit at two depths: credentials in a device of a room, and a cookie in that
    // device's feedback. The volume beside the cookie must survive. The home needs a name too,
    // since an upload without one is refused.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Lounge"}, {"devices", MutableArray::make({device})}})}),
                            {{"home", kCloudHomesUUID}, {"homeName", "Cliff House"}, {"deviceFeedbacks", Dictionary::make({{"D-1", Dictionary::make({{"cookie", "c-77"}, {"volume", 30}})}})}});
    upload();

    auto fetched = std::make_shared<Fetched>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConfig(kCloudHomesUUID, fetchRecorder(fetched)));
    settle(fetched);
    ASSERT_TRUE(fetched->fetched.package) << (fetched->error ? fetched->error->text() : "");
    const Value config = fetched->fetched.package->objectForKey("config");
    const Value stored = config.objectForKey("rooms").objectAtIndex(0).objectForKey("devices").objectAtIndex(0);
    EXPECT_EQ(stored.objectForKey("address"), Value("192.0.2.4"));
    for (const char* secret : {"auth1", "auth2", "apiToken"}) EXPECT_FALSE(stored.objectForKey(secret)) << secret;
    // The whole dictionary is compared, so the feedback must be exactly the volume of 30; a cookie
    // or any other extra key would fail it.
    EXPECT_EQ(config.objectForKey("deviceFeedbacks").objectForKey("D-1"), Value(Dictionary::make({{"volume", 30}})));
}

// Without a session nothing of the home leaves the hub: no request without the account's cookie.
TEST_F(CloudHomesTests, NoUploadWithoutASession) {
    ASSERT_TRUE(cloud_->waitForRequests("/api/v1/auth/login", 1));
    // SetUp has logged in, so the cookie is taken away here to reach the state without a session.
    // Until then the same call would have sent the home.
    TovrinAccountManager::setAuthCookie(std::nullopt);
    int calls = 0;
    const std::optional<Error> error = TovrinCloud::shared().submitConfigWithCompletionBlock([&calls](const std::optional<Error>&) { ++calls; }, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, TovrinCloud::errorDomain);
    EXPECT_EQ(error->code, TovrinCloud::errorNoSessionCookie);
    // A refusal that is returned must not be reported a second time through the completion. The
    // loop runs a little so that a queued call would be counted.
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(cloud_->requests(kCloudHomesPath).empty());
}

TEST_F(CloudHomesTests, AFetchReadsBothPartFormsAndKeepsImageNamesPlain) {
    // Two parts carry the main configuration, one named by filename and one by form name in other
    // letter case. The later one wins, since its home is the one found afterwards. The state part
    // then replaces state, 1 becoming {"on":true}, and its lack of powerToggleState removes that
    // key.
    scriptFetchReply(part(R"(inline; filename="tovrin.json")", R"({"home":"ignored"})") +
                     part(R"(form-data; name="TOVRIN.JSON")",
                          R"({"home":"6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B","powerToggleState":{"D-1":true},"state":1})") +
                     part(R"(attachment; filename="TovrinState.json")", R"({"state":{"on":true},"lastActivities":{}})") +
                     part(R"(attachment; filename="TovrinHashSet.json")", R"([{"path":"tovrin","hash":"h"}])") +
                     part(R"(attachment; filename="Picture.PNG")", "png-bytes") +
                     part(R"(attachment; filename="../escape.png")", "nope") +
                     part(R"(attachment; filename="sub/dir.png")", "nope") + "--XyZ--\r\n");
    auto fetched = std::make_shared<Fetched>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConfig(kCloudHomesUUID, fetchRecorder(fetched)));
    settle(fetched);
    ASSERT_FALSE(fetched->error) << fetched->error->text();
    ASSERT_TRUE(fetched->fetched.package);
    const Value config = fetched->fetched.package->objectForKey("config");
    EXPECT_EQ(config.objectForKey("home").asString(), std::string(kCloudHomesUUID));
    EXPECT_FALSE(config.objectForKey("powerToggleState")) << "a state key the state part lacks is removed";
    EXPECT_EQ(config.objectForKey("state").objectForKey("on").asBool(), true);
    EXPECT_FALSE(fetched->fetched.package->objectForKey("channels"));
    ASSERT_TRUE(fetched->fetched.hashSet);
    EXPECT_EQ(fetched->fetched.hashSet->count(), 1u);
    ASSERT_TRUE(fetched->fetched.images);
    // Three image parts were sent and one is left: the names with a path in them are dropped
    // rather than shortened to their last component.
    ASSERT_EQ(fetched->fetched.images->paths().size(), 1u);
    EXPECT_EQ(fs::path(fetched->fetched.images->paths()[0]).filename(), "Picture.PNG");
    EXPECT_EQ(cloudHomesFileText(fetched->fetched.images->paths()[0]), "png-bytes");
    // If the name had been joined to the image directory as it stands, ../escape.png would have
    // landed in the parent, so that is where the test looks.
    EXPECT_FALSE(fs::exists(fs::path(fetched->fetched.images->directory()).parent_path() / "escape.png"));
}

TEST_F(CloudHomesTests, FetchFailuresAndPartialReplies) {
    // failed, package and hashSet say which results should be present. They are independent: the
    // second case has no error and no package, but does have a hash set.
    struct Case {
        const char* name;
        std::string body;
        bool failed;
        bool package;
        bool hashSet;
    } cases[] = {
        {"a broken designs part fails it all",
         part(R"(attachment; filename="tovrin.json")", R"({"home":"6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B"})") +
             part(R"(attachment; filename="tovrindesigns.json")", "{not json") + "--XyZ--\r\n",
         true, false, false},
        {"no main configuration: no package, no images",
         part(R"(attachment; filename="TovrinHashSet.json")", "[]") + part(R"(attachment; filename="x.png")", "img") +
             "--XyZ--\r\n",
         false, false, true},
        {"a home identifier that is not a UUID is refused",
         part(R"(attachment; filename="tovrin.json")", R"({"home":"../../etc"})") + "--XyZ--\r\n", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptFetchReply(c.body);
        auto fetched = std::make_shared<Fetched>();
        ASSERT_FALSE(TovrinCloud::shared().fetchConfig(kCloudHomesUUID, fetchRecorder(fetched)));
        settle(fetched);
        EXPECT_EQ(fetched->calls, 1);
        EXPECT_EQ(bool(fetched->error), c.failed);
        EXPECT_EQ(bool(fetched->fetched.package), c.package);
        // This asks whether a hash set came, not whether it has entries: the [] of the second case
        // counts as present.
        EXPECT_EQ(bool(fetched->fetched.hashSet), c.hashSet);
        // None of the cases yields images, not even the one that sends x.png, because images are
        // handed over only together with a main configuration.
        EXPECT_FALSE(fetched->fetched.images);
    }
    // A 200 whose body is the cloud's error object.
    ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "POST", "path": ")") + kCloudHomesPath +
                                R"(", "body": {"statusCode": 403, "message": "Nope"}}})"));
    auto fetched = std::make_shared<Fetched>();
    ASSERT_FALSE(TovrinCloud::shared().fetchConfig(kCloudHomesUUID, fetchRecorder(fetched)));
    settle(fetched);
    ASSERT_TRUE(fetched->error);
    // The HTTP status was 200, so the 403 can only have come from statusCode in the body.
    EXPECT_EQ(fetched->error->code, 403);
    EXPECT_EQ(fetched->error->text().find("Nope") != std::string::npos, true);
}

// Three HTTP statuses have error codes of their own: 409 for deleted, 404 for not found, 401 for
// access denied. Another failure keeps its number, as 500 does. Each script answers one request,
// so every case sets up its own.
TEST_F(CloudHomesTests, TheStatusCheckNamesDeletedMissingAndRefusedHomes) {
    struct Case {
        int status;
        std::int64_t code;  // 0: success
    } cases[] = {{200, 0}, {409, TovrinCloud::errorConfigDeleted}, {404, TovrinCloud::errorConfigNotFound},
                 {401, TovrinCloud::errorAccessDenied}, {500, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "GET", "path": ")") + kCloudHomesPath + R"(", "status": )" +
                                    std::to_string(c.status) + "}}"));
        auto done = std::make_shared<Done>();
        ASSERT_FALSE(TovrinCloud::shared().getConfigStatus(kCloudHomesUUID, recorder(done)));
        settle(done);
        EXPECT_EQ(done->calls, 1);
        EXPECT_EQ(done->error ? done->error->code : 0, c.code);
    }
    // The one login is SetUp's. The 401 case must not add another, unlike updates and lists, which
    // log in again and repeat the request.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u) << "the status check never logs in again";
}

TEST_F(CloudHomesTests, MissingOrMalformedIdentifiersAreRefusedBeforeAnythingIsSent) {
    // The log can trail the answers. Without this wait SetUp's login could be logged after the
    // count is taken and look like a request sent by the refused calls.
    ASSERT_TRUE(cloud_->waitForRequests("/api/v1/auth/login", 1));
    const std::size_t before = cloud_->requests().size();
    int calls = 0;
    // The generic parameter pack lets one lambda serve as the completion of every call, whatever
    // its arguments. All copies refer to the same counter.
    auto count = [&calls](auto&&...) { ++calls; };
    for (const std::string id : {"", "../configs", "6f1c2b3a"}) {
        SCOPED_TRACE(id);
        // All five entry points are called before any result is looked at, so each identifier is
        // tried on each of them. They must agree on code 400 and on the wording.
        const std::optional<Error> errors[] = {
            TovrinCloud::shared().getConfigStatus(id, count),
            TovrinCloud::shared().fetchConfig(id, count),
            TovrinCloud::shared().fetchConfigHashSet(id, count),
            TovrinCloud::shared().deleteConfig(id, count),
            TovrinCloud::shared().updateConfig(id, "Name", std::nullopt, std::nullopt, count),
        };
        for (const auto& error : errors) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 400);
            EXPECT_EQ(error->text().find(id.empty() ? "Missing config UUID" : "Invalid config UUID") != std::string::npos, true);
        }
    }
    // An upload of a home without a name.
    TovrinConfiguration::shared().setHomeName(std::nullopt);
    const std::optional<Error> error = TovrinCloud::shared().submitConfigWithCompletionBlock(count, false);
    ASSERT_TRUE(error);
    EXPECT_NE(error->text().find("Missing config name"), std::string::npos);

    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cloud_->requests().size(), before);
    EXPECT_TRUE(cloud_->requests("/api/v1/config/config/").empty());
}

// The expected bodies are compared as text, so the order of the keys counts as well. Values that
// are not given leave no key behind, and this keeps an update from clearing fields that the caller
// did not mention.
TEST_F(CloudHomesTests, UpdateBodiesFollowWhatIsGiven) {
    upload();
    struct Case {
        const char* name;
        std::optional<std::string> description;
        std::optional<Array> coordinates;
        const char* expected;
    } cases[] = {
        {"New", std::string(""), std::nullopt, R"({"config_name":"New","config_description":null})"},
        {"", std::nullopt, Array::make({Value::null(), Value::null()}), R"({"location":{"latitude":null,"longitude":null}})"},
        {"", std::string("Flat"), Array::make({12.5, Value::null()}), R"({"config_description":"Flat"})"},
        {"", std::nullopt, Array::make({12.5, 8}), R"({"location":{"latitude":12.5,"longitude":8}})"},
    };
    // Updates have a path of their own, so the upload above does not count towards the requests
    // numbered by sent.
    const std::string path = std::string("/api/v1/config/update/") + kCloudHomesUUID;
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        int calls = 0;
        Value metadata;
        ASSERT_FALSE(TovrinCloud::shared().updateConfig(kCloudHomesUUID, c.name, c.description, c.coordinates,
                                                        [&](const Value& reply, const std::optional<Error>& error) {
                                                            ++calls;
                                                            metadata = reply;
                                                            EXPECT_FALSE(error);
                                                        }));
        waitFor([&] { return calls > 0; }, 30);
        EXPECT_EQ(calls, 1);
        // sent is raised before use, so the first case reads request 1, the second request 2, and
        // each body is compared with its own case.
        EXPECT_EQ(requestTo(path, ++sent).json, c.expected);
        EXPECT_EQ(metadata.objectForKey("config").objectForKey("uuid").asString(), std::string(kCloudHomesUUID));
    }
    // Coordinates with only one number are left out, as in the "Flat" case. Nothing else is given
    // here, so no field remains and the call is refused at once rather than sending an empty
    // object.
    const std::optional<Error> error =
        TovrinCloud::shared().updateConfig(kCloudHomesUUID, "", std::nullopt, Array::make({12.5, Value::null()}), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Missing config params");
}

// A 401 makes both calls log in again and repeat the request once. The answer to the repeat is
// final, whether it is another 401 or a success.
TEST_F(CloudHomesTests, BadAuthenticationDuringAnUpdateOrAListCompletesWithTheError) {
    upload();
    const std::string updatePath = std::string("/api/v1/config/update/") + kCloudHomesUUID;
    // Refused before and after the new login: the caller hears the 401 once.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "POST", "path": ")" + updatePath + R"(", "status": 401, "times": 2}})"));
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": "/api/v1/config/configs", "status": 401, "times": 2}})"));
    int updateCalls = 0;
    std::optional<Error> updateError;
    ASSERT_FALSE(TovrinCloud::shared().updateConfig(kCloudHomesUUID, "New", std::nullopt, std::nullopt,
                                                    [&](const Value&, const std::optional<Error>& error) {
                                                        ++updateCalls;
                                                        updateError = error;
                                                    }));
    waitFor([&] { return updateCalls > 0; }, 30);
    // Besides fetching the list, this keeps the main loop running, so a second completion of the
    // update would be counted before updateCalls is checked.
    Homes listed = listHomes();
    EXPECT_EQ(updateCalls, 1);
    EXPECT_TRUE(TovrinCloud::isBadAuthError(updateError));
    EXPECT_EQ(listed.calls, 1);
    EXPECT_TRUE(TovrinCloud::isBadAuthError(listed.error));
    EXPECT_EQ(listed.homes.size(), 0u);
    // Waiting for two covers a trailing log; the exact counts after it show that there was no
    // third attempt.
    EXPECT_TRUE(cloud_->waitForRequests(updatePath, 2) && cloud_->waitForRequests("/api/v1/config/configs", 2));
    EXPECT_EQ(cloud_->requests(updatePath).size(), 2u);
    EXPECT_EQ(cloud_->requests("/api/v1/config/configs").size(), 2u);

    // One refusal: the new login's repeat answers.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": "/api/v1/config/configs", "status": 401}})"));
    listed = listHomes();
    EXPECT_FALSE(listed.error);
    EXPECT_EQ(listed.homes.size(), 1u);
}

TEST_F(CloudHomesTests, WriteFailuresAreReportedAsFailures) {
    upload();
    // code is the expected error code, and -1 stands for a dropped connection, where the error's
    // domain is checked instead. A status of 200 is no success if the body says otherwise:
    // statusCode 507 becomes the code, and a lone message still gives an error, with code 0.
    struct Case {
        const char* method;
        const char* script;  // the answer's fields
        std::int64_t code;
    } cases[] = {
        {"PUT", R"("status": 500)", 500},
        {"PUT", R"("status": 200, "body": {"statusCode": 507, "message": "Full"})", 507},
        {"DELETE", R"("status": 200, "body": {"message": "Locked"})", 0},
        {"DELETE", R"("drop": true)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The fields are spliced into the command, so the first case becomes a script with method
        // PUT, the home's path and "status": 500. Each entry must therefore be valid JSON members
        // without outer braces.
        ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": ")") + c.method + R"(", "path": ")" + kCloudHomesPath + R"(", )" +
                                    c.script + "}}"));
        auto done = std::make_shared<Done>();
        if (std::string(c.method) == "PUT") {
            ASSERT_FALSE(TovrinCloud::shared().submitConfigWithCompletionBlock(recorder(done), false));
        } else {
            ASSERT_FALSE(TovrinCloud::shared().deleteConfig(kCloudHomesUUID, recorder(done)));
        }
        settle(done);
        EXPECT_EQ(done->calls, 1);
        ASSERT_TRUE(done->error);
        if (c.code >= 0) {
            EXPECT_EQ(done->error->code, c.code);
        } else {
            EXPECT_EQ(done->error->domain, "URLConnection");
        }
    }
    // Deleted, the home answers 409 to the status check; an upload with "restore" brings it back.
    auto done = std::make_shared<Done>();
    ASSERT_FALSE(TovrinCloud::shared().deleteConfig(kCloudHomesUUID, recorder(done)));
    settle(done);
    ASSERT_FALSE(done->error) << done->error->text();
    // Each step needs a new outcome. With the old one calls would already be 1, and settle() would
    // stop waiting before this answer had come.
    done = std::make_shared<Done>();
    ASSERT_FALSE(TovrinCloud::shared().getConfigStatus(kCloudHomesUUID, recorder(done)));
    settle(done);
    ASSERT_TRUE(done->error);
    EXPECT_EQ(done->error->code, TovrinCloud::errorConfigDeleted);
    done = std::make_shared<Done>();
    ASSERT_FALSE(TovrinCloud::shared().submitConfigWithCompletionBlock(recorder(done), false));
    settle(done);
    ASSERT_TRUE(done->error);
    // The upload passes the cloud's 409 on as it is, where the status check turned the same status
    // into errorConfigDeleted.
    EXPECT_EQ(done->error->code, 409);
    upload(/*restore=*/true);
    // Nine requests went to this path: the first upload, four failing writes, the delete, the
    // status check, the refused upload and the restoring one. Waiting for all nine makes back()
    // the restoring upload even if the log trails.
    ASSERT_TRUE(cloud_->waitForRequests(kCloudHomesPath, 9));
    EXPECT_NE(cloud_->requests(kCloudHomesPath).back().line.find(R"("name":"request")"), std::string::npos);
}

// --- The users of a home ---

namespace {

// Has a calls member so that settle() can wait on it. users can be absent, which is how an error
// is told from a home with an empty list.
struct CloudHomeUsersOutcome {
    int calls = 0;
    TovrinConfigPermissionList users;
    std::optional<Error> error;
};

TovrinCloud::UsersCompletion cloudHomeUsersRecorder(const std::shared_ptr<CloudHomeUsersOutcome>& outcome) {
    return [outcome](const TovrinConfigPermissionList& users, const std::optional<Error>& error) {
        ++outcome->calls;
        outcome->users = users;
        outcome->error = error;
    };
}

// An absent list and an empty one both give an empty result, so tests that care about the
// difference check users themselves. A user without an id shows up as "?", which keeps the
// positions right and makes the comparison fail visibly.
std::vector<std::string> cloudHomeUsersCustomerIds(const TovrinConfigPermissionList& users) {
    std::vector<std::string> ids;
    if (users)
        for (const auto& user : *users) ids.push_back(user->customerId().value_or("?"));
    return ids;
}

}  // namespace

TEST_F(CloudHomesTests, UsersAreAddedChangedListedAndRemoved) {
    upload();
    // This only creates the guest's account in the fake cloud. The guest becomes a user of the
    // home through the hub's own addUser call below.
    ASSERT_TRUE(cloud_->addUser("guest@example.org", "pw", "t", "c-guest", "Grace", "Hopper"));
    const std::string users = std::string(kCloudHomesPath) + "/user";

    auto outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().addUser("guest@example.org", kCloudHomesUUID, 3, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    ASSERT_FALSE(outcome->error) << outcome->error->text();
    EXPECT_EQ(requestTo(users, 1).method, "PUT");
    // Permission mask 3 turns into both flags, can_read and can_write. The reply lists the owner
    // first, so the guest is at index 1 here and after the update.
    EXPECT_EQ(requestTo(users, 1).json, R"({"email":"guest@example.org","can_read":1,"can_write":1})");
    EXPECT_EQ(cloudHomeUsersCustomerIds(outcome->users), (std::vector<std::string>{kCustomerId, "c-guest"}));
    EXPECT_TRUE(outcome->users->at(1)->canWrite());

    // Mask 0 sends no keys; the config comes before the customer in the path.
    outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().updateUser("c-guest", kCloudHomesUUID, 0, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    ASSERT_FALSE(outcome->error) << outcome->error->text();
    EXPECT_EQ(requestTo(users + "/c-guest", 1).json, "{}");
    EXPECT_FALSE(outcome->users->at(1)->canRead());

    outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().listUsersForConfig(kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    EXPECT_EQ(cloudHomeUsersCustomerIds(outcome->users).size(), 2u);

    outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().deleteUser("c-guest", kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    // The change and the removal share one path, so the removal is the second request there, told
    // apart by its method.
    EXPECT_EQ(requestTo(users + "/c-guest", 2).method, "DELETE");
    EXPECT_EQ(cloudHomeUsersCustomerIds(outcome->users), (std::vector<std::string>{kCustomerId}));

    // The cloud's own refusal, in its error body.
    outcome = std::make_shared<CloudHomeUsersOutcome>();
    // The hub does not hold back the removal of the owner; it sends the request and passes on the
    // cloud's description. On such an error the list of users is absent, not empty.
    ASSERT_FALSE(TovrinCloud::shared().deleteUser(kCustomerId, kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->description, "Unable to delete owner");
    EXPECT_FALSE(outcome->users);

    // Refused at once, the UUID checked first; an identifier cannot name another path.
    ASSERT_TRUE(cloud_->waitForRequests(users + "/" + kCustomerId, 1));
    const std::size_t before = cloud_->requests().size();
    std::optional<Error> error = TovrinCloud::shared().addUser("", "", 1, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Missing config UUID");
    error = TovrinCloud::shared().addUser("", kCloudHomesUUID, 1, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Missing user email");
    // Percent-encoding leaves dots unchanged, so "." and ".." would still act as path segments in
    // a URL. They are therefore refused in the same way as a missing id.
    for (const char* id : {"", "..", "."}) {
        error = TovrinCloud::shared().deleteUser(id, kCloudHomesUUID, nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description, "Missing user customer id");
    }
    EXPECT_EQ(cloud_->requests().size(), before);
    outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().updateUser("a/../b", kCloudHomesUUID, 1, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    // The slashes are encoded as %2F, so a/../b stays a single segment below the users' path and
    // cannot climb out of it.
    EXPECT_TRUE(cloud_->waitForRequests(users + "/a%2F..%2Fb", 1));
}

TEST_F(CloudHomesTests, UserRepliesWithMissingOrIncompleteEntries) {
    upload();
    const std::string path = std::string(kCloudHomesPath) + "/users";
    struct Case {
        const char* body;
        std::vector<std::string> ids;
    } cases[] = {
        {R"({})", {}},
        {R"({"users": []})", {}},
        {R"({"users": [{"user": {"customer_id": "c-1"}}, {"user": {"customer_id": "c-2"}, "permission": {"can_read": 1}}]})", {"c-2"}},
    };
    // A reply without users counts as an empty list, not as an error. An entry without a
    // permission is skipped on its own: c-1 has none and is dropped, while c-2 is kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": ")" + path + R"(", "body": )" + c.body + "}}"));
        auto outcome = std::make_shared<CloudHomeUsersOutcome>();
        ASSERT_FALSE(TovrinCloud::shared().listUsersForConfig(kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
        settle(outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(cloudHomeUsersCustomerIds(outcome->users), c.ids);
    }
    // Refused before and after a new login: one completion, with the 401.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": ")" + path + R"(", "status": 401, "times": 2}})"));
    auto outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().listUsersForConfig(kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(TovrinCloud::isBadAuthError(outcome->error));
    // One request for each of the three cases, plus the refused one and its repeat after the
    // login, makes five. The equality that follows rules out a sixth.
    EXPECT_TRUE(cloud_->waitForRequests(path, std::size(cases) + 2u));
    EXPECT_EQ(cloud_->requests(path).size(), std::size(cases) + 2u);
}

TEST_F(CloudHomesTests, TheHomesOfTheAccountAreListed) {
    upload();
    // A null script leaves the fake to answer with the home uploaded above. Homes and an error can
    // come together: the last case gives one home and code 500. An entry with a malformed UUID is
    // dropped without an error, so "Good" is the one home left there.
    struct Case {
        const char* script;
        std::size_t homes;
        std::int64_t code;  // 0: no error
    } cases[] = {
        {nullptr, 1, 0},
        {R"("status": 503, "body": "not read")", 0, 503},
        {R"("body": {"configs": "not a list"})", 0, 0},
        {R"("body": "")", 0, 0},
        {R"("body": {"configs": [{"config": {"uuid": "../../x", "name": "Bad"}}, {"config": {"uuid": "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B", "name": "Good"}}]})",
         1, 0},
        {R"("body": {"configs": [{"config": {"uuid": "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B"}}, 7]})", 1, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "the fake's own list");
        if (c.script) {
            ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "GET", "path": "/api/v1/config/configs", )") + c.script + "}}"));
        }
        const Homes listed = listHomes();
        EXPECT_EQ(listed.calls, 1);
        EXPECT_EQ(listed.homes.size(), c.homes);
        EXPECT_EQ(listed.error ? listed.error->code : 0, c.code);
        // Only the unscripted answer reflects the upload, so only here can the name and UUID be
        // compared with those of the installed home.
        if (!c.script) {
            ASSERT_EQ(listed.homes.size(), 1u);
            EXPECT_EQ(listed.homes[0].configName(), std::string("Cliff House"));
            EXPECT_EQ(listed.homes[0].configUUID(), std::string(kCloudHomesUUID));
        }
    }
}

// --- Who the persistent connection's "remote" channel mints hub tokens for ---

TEST_F(CloudHomesTests, TheRemoteChannelFollowsTheUsersOfTheHome) {
    // Created before anything is sent, so that the checks at the end cover the log of the whole
    // exchange.
    LogCapture log;
    upload();
    becomeHubForTesting();
    ASSERT_TRUE(cloud_->addUser("guest@example.org", "pw", "t", "c-guest", "Grace", "Hopper"));
    auto manager = std::make_unique<TovrinCloudPersistentConnectionManager>();
    manager->createConnection();
    // A frame sent before the socket is open could not reach the hub, so the test waits for the
    // fake to report the connection.
    ASSERT_TRUE(waitFor([&] { return cloud_->output().find("SOCKET OPEN") != std::string::npos; }, 10));
    // Numbers the questions q1, q2 and so on. The fake's output keeps growing, and the id is what
    // tells one answer from the earlier ones.
    int sent = 0;
    auto askForToken = [&](const std::string& customer) {
        const std::string body = std::string(R"({"request_type":"auth_token","config_uuid":")") + kCloudHomesUUID +
                                 R"(","customer_id":")" + customer + R"("})";
        const std::string id = "q" + std::to_string(++sent);
        const std::string header = R"({"version":1,"type":"msg","id":")" + id + R"(","channel":"remote"})";
        // A frame is the header's length, a semicolon, the header and then the body with nothing
        // between them. For q1 the header has 55 characters, so the frame starts with 55; and the
        // body begins right after those characters.
        std::string frame = std::to_string(header.size()) + ";" + header + body;
        std::string escaped;
        for (char c : frame) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        EXPECT_TRUE(cloud_->command(R"({"send": ")" + escaped + R"("})"));
        // Returns the text "id":"q1" with its quotes, which answered() looks for. The closing
        // quote keeps q1 from matching q10.
        return R"("id":")" + id + R"(")";
    };
    // Waits up to 3 seconds for the id and then looks for auth_token anywhere after it. Silence
    // and an answer without a token both count as no. Ask and check one question at a time: a
    // later token would also stand after an earlier id and be mistaken for its answer.
    auto answered = [&](const std::string& id) {
        const bool got = waitFor([&] { return cloud_->output().find("SOCKET MESSAGE") != std::string::npos &&
                                              cloud_->output().find(id) != std::string::npos; },
                                 3);
        return got && cloud_->output().find("auth_token", cloud_->output().find(id)) != std::string::npos;
    };

    // Not (yet) a user: the cloud's list is asked, and says no.
    const std::string stranger = askForToken("c-guest");
    // One request for the users shows that the refusal rests on the cloud's list and not just on
    // what the hub already knew.
    EXPECT_TRUE(waitFor([&] { return cloud_->requests(std::string(kCloudHomesPath) + "/users").size() == 1; }, 10));
    EXPECT_FALSE(answered(stranger));

    // Invited (and accepted): a token.
    auto outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().addUser("guest@example.org", kCloudHomesUUID, 1, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    EXPECT_TRUE(answered(askForToken("c-guest")));

    // Removed: no more tokens.
    outcome = std::make_shared<CloudHomeUsersOutcome>();
    ASSERT_FALSE(TovrinCloud::shared().deleteUser("c-guest", kCloudHomesUUID, cloudHomeUsersRecorder(outcome)));
    settle(outcome);
    const std::string removed = askForToken("c-guest");
    EXPECT_FALSE(answered(removed));

    // Added by another client of the cloud since the hub last looked: the cloud's list decides.
    ASSERT_TRUE(cloud_->addUser("friend@example.org", "pw", "t", "c-friend"));
    // The list is scripted for two requests, as two questions follow. Both customers have
    // can_read, so is_pending is the only difference between them, and it alone keeps c-pending
    // from getting a token.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "GET", "path": ")" + std::string(kCloudHomesPath) +
                                R"(/users", "body": {"users": [{"user": {"customer_id": "c-friend"}, "permission": {"can_read": 1}}, {"user": {"customer_id": "c-pending"}, "permission": {"can_read": 1, "is_pending": 1}}]}, "times": 2}})"));
    EXPECT_TRUE(answered(askForToken("c-friend")));
    EXPECT_FALSE(answered(askForToken("c-pending")));
    manager.reset();

    // The log names operations and ids, never the session cookie or a minted token.
    const std::string output = cloud_->output();
    const std::size_t token = output.find(R"("auth_token":")");
    ASSERT_NE(token, std::string::npos);
    // The search text "auth_token":" is 14 characters long, so the token begins at token + 14 and
    // runs up to the next quote.
    const std::string minted = output.substr(token + 14, output.find('"', token + 14) - token - 14);
    // A very short text could turn up in the log by chance, or be found in any log if empty. The
    // length check makes sure a real token was cut out.
    ASSERT_GT(minted.size(), 8u);
    // Finding a message that must be there proves that the capture was recording; without it the
    // two negative checks would also pass on an empty log.
    EXPECT_TRUE(log.contains("Finished adding user"));
    EXPECT_FALSE(log.contains(minted));
    EXPECT_FALSE(log.contains("session-"));
}

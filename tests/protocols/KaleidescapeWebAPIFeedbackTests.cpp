// The movie server's web API: challenge responses (checked against the installed openssl), the
// session handed to the player, and the movie list and details.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ReceiverFamilyHarness.h"
#include "RequestCodeSets.h"
#include "config/KnownCodeSets.h"
#include "devices/DeviceCookies.h"
#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "protocols/KaleidescapeWebAPIFeedback.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;
// Hex text of 32 digits gives the 16 bytes AES-128 needs. The setting and the openssl command line
// both take this same text, so the two results can be compared.
constexpr const char* kTestKey = "2b7e151628aed2a6abf7158809cf4f3c";

const Dictionary kPlayer = Dictionary::make({{"uuid", "KPLAYER-1"}, {"type", 13}, {"method", "lineio"}, {"codesetuuid", "KPLAYER-CS"},
                                            {"address", "127.0.0.1"}, {"port", 2}});
const Dictionary kWebAPI = Dictionary::make({{"uuid", "KWEB-1"}, {"type", 1}, {"method", "http"}, {"codesetuuid", kCodeSetKaleidescapeWeb},
                                            {"address", "10.0.0.5"}, {"port", 3}});

// The web API device receives the replies while the player is the activity's device, and each has
// its own request queue. The key lives in the shared user defaults, so a test that needs another
// key must change it after constructing the harness.
struct WebAPIHarness : ReceiverFamilyHarness {
    WebAPIHarness() : ReceiverFamilyHarness(kWebAPI) {
        // Each device's code set holds the commands the tests expect in its queue: the
        // authentication and movie requests for the web API, the session and log requests for the
        // player.
        installRequestCodeSets({{kCodeSetKaleidescapeWeb, {".AUTH STATUS", ".MOVIE STATUS"}}, {"KPLAYER-CS", {".SESSION STATUS", ".LOG STATUS"}}});
        activity->setDevice(Value(kPlayer));
        activity->setDevices(Array::make({Value(kPlayer), Value(kWebAPI)}));
        UserDefaults::standardUserDefaults().setObject(Value(kTestKey), KaleidescapeWebAPIFeedback::keySetting);
    }
    // The defaults outlive the harness, so the key is removed to keep it from reaching a later
    // test.
    ~WebAPIHarness() { UserDefaults::standardUserDefaults().removeObjectForKey(KaleidescapeWebAPIFeedback::keySetting); }
};

// AES-128 of the challenge's block as the installed openssl computes it, read back as the response.
std::string opensslResponse(const std::string& paddedChallenge) {
    Bytes block(16, 0);
    // The four bytes go in reversed: "12345678" fills the block with 78 56 34 12, and the other
    // twelve bytes stay zero. All eight digits must be present, because stoi throws on an empty
    // pair.
    for (int pair = 0; pair < 4; ++pair) block[3 - pair] = static_cast<std::uint8_t>(std::stoi(paddedChallenge.substr(2 * pair, 2), nullptr, 16));
    const std::filesystem::path folder = LocalServers::makeDirectory("kea-challenge");
    {
        // The inner scope closes the stream, so the block is on disk before openssl opens the
        // file.
        std::ofstream out(folder / "block", std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), 16);
    }
    std::string output;
    // With -nopad, 16 bytes in give exactly 16 bytes out. Default padding would add a second
    // block, and the size check below would then reject the result.
    EXPECT_TRUE(LocalServers::run({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", kTestKey, "-in", (folder / "block").string(), "-out",
                                   (folder / "cipher").string()},
                                  &output))
        << output;
    std::ifstream in(folder / "cipher", std::ios::binary);
    const Bytes cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // If openssl failed there may be no output file and the vector is empty. Returning here avoids
    // indexing past its end; the failure is already recorded above.
    if (cipher.size() != 16) return "";
    // The first four cipher bytes are read back in the same reversed order, giving a response of
    // eight hex digits.
    return hexString(Bytes{cipher[3], cipher[2], cipher[1], cipher[0]});
}

}  // namespace

TEST(KaleidescapeWebAPI, ChallengeResponses) {
    std::string whyNot;
    // This has to come before the table, whose initializers already run openssl.
    if (!LocalServers::havePrograms({"openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // keaTrans takes only the challenge, so the key it works with comes from the setting this
    // harness installs.
    WebAPIHarness h;
    // "1a2b3c" is padded on the left to "001a2b3c", and upper-case digits must give the same
    // response as lower-case ones. Nine digits, no digits and non-hex text give no response at
    // all.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"12345678", opensslResponse("12345678")},
        {"1a2b3c", opensslResponse("001a2b3c")},  // padded to 8 digits
        {"ABCDEF01", opensslResponse("abcdef01")},
        {"123456789", std::nullopt},
        {"", std::nullopt},
        {"12zz", std::nullopt},
    };
    for (const auto& [challenge, response] : cases) EXPECT_EQ(KaleidescapeWebAPIFeedback::keaTrans(challenge), response) << challenge;
}

TEST(KaleidescapeWebAPI, NoKeySettingNoLogin) {
    LogCapture log;
    WebAPIHarness h;
    // The three values are no setting, a key of only two bytes, and text of the right length, 32
    // characters, that is not hex. A length check alone would let the last one through.
    for (const Value& key : {Value(), Value("0011"), Value("not hex at all, not hex at all!!")}) {
        SCOPED_TRACE(key.description());
        if (key) {
            UserDefaults::standardUserDefaults().setObject(key, KaleidescapeWebAPIFeedback::keySetting);
        } else {
            // The harness constructor has already stored a working key, so the missing-key case
            // has to remove it.
            UserDefaults::standardUserDefaults().removeObjectForKey(KaleidescapeWebAPIFeedback::keySetting);
        }
        h.deliver(R"({"cmd":"createSession","authChallenge":"12345678"})", ".SESSION CREATE", Dictionary::make());
        EXPECT_TRUE(queuedRequests(h.device).empty());
    }
    EXPECT_TRUE(log.contains("no usable \"kaleidescapeWebAPIKey\" setting")) << log.text();
}

TEST(KaleidescapeWebAPI, LoginSequence) {
    LogCapture log;
    WebAPIHarness h;
    h.deliver(R"({"cmd":"createSession","authChallenge":"12345678"})", ".SESSION CREATE", Dictionary::make());
    const Lines sent = queuedRequests(h.device);
    ASSERT_EQ(sent.size(), 1u);
    // The prefix is 19 characters long and eight response digits follow. Only the form is checked,
    // so this test runs without openssl; ChallengeResponses checks the values.
    EXPECT_EQ(sent[0].substr(0, 19), ".AUTH STATUS param=");
    EXPECT_EQ(sent[0].size(), 19u + 8u);

    // Logged in without a session cookie: nothing for the player.
    h.deliver(R"({"cmd":"authenticate"})", ".AUTH STATUS", Dictionary::make());
    EXPECT_TRUE(queuedRequests(kPlayer).empty());
    EXPECT_TRUE(log.contains("logged in, but no session cookie was kept"));

    // The cookie is filed under the web API device's uuid, not the player's. The session id sits
    // between two other entries, so only "S-77" may be cut out of the text.
    DeviceCookies::setCookie("lang=en; control_session=S-77; path=/", "KWEB-1");
    h.deliver(R"({"cmd":"authenticate"})", ".AUTH STATUS", Dictionary::make());
    const Lines toPlayer = queuedRequests(kPlayer);
    ASSERT_EQ(toPlayer.size(), 2u);
    EXPECT_EQ(toPlayer[0], ".SESSION STATUS param=S-77");
    EXPECT_EQ(toPlayer[1], ".LOG STATUS param=" + TovrinApplication::shared().userAgentDashed(true));
    // Earlier requests may still be queued for the web API, so only the newest is examined: a
    // completed login goes on to ask for the movie list.
    EXPECT_EQ(queuedRequests(h.device).back(), ".MOVIE STATUS");
    // The session id travels in the player's request but must not show up in the log.
    EXPECT_FALSE(log.contains("S-77")) << log.text();
}

TEST(KaleidescapeWebAPI, MovieItems) {
    struct Case {
        const char* name;
        const char* movie;
        const char* left;
        const char* right;
    };
    // Runtime is in minutes: 135 becomes 2:15, 59 becomes 0:59, and 0 is left out. Only the first
    // three actors and the first genre are used. The dash appears only when both year and actors
    // exist. A genre without a name still adds the spacing, hence the trailing blanks after 0:59.
    const Case cases[] = {
        {"full", R"({"title":"Inception","rating":{"description":"PG-13"},"runtime":135,"genres":[{"name":"Drama"},{"name":"Thriller"}],)"
                 R"("releaseYear":"2010","actors":[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"}]})",
         "2010 \u2013 A, B, C", "PG-13    2:15     Drama"},
        {"no year", R"({"title":"X","actors":[{"name":"A"},{"name":"B"}]})", "A, B", ""},
        {"zero runtime", R"({"title":"X","rating":{"description":"G"},"runtime":0})", "", "G"},
        {"numeric year, genre without name", R"({"title":"X","releaseYear":1999,"genres":[{}],"runtime":59})", "1999", "0:59     "},
        {"values of the wrong kind", R"({"title":"X","rating":"PG","runtime":"long","actors":"many"})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto movie = JSONSerialization::JSONObjectWithData(bytesFromString(c.movie)).asDictionary();
        ASSERT_TRUE(movie);
        const Dictionary item = KaleidescapeWebAPIFeedback::movieItem(*movie, "10.0.0.5");
        // Missing or mistyped values leave an empty string under the key and not an absent key, so
        // the comparison is with a present "".
        EXPECT_EQ(item.stringForKey("left"), std::optional<std::string>(c.left));
        EXPECT_EQ(item.stringForKey("right"), std::optional<std::string>(c.right));
        EXPECT_FALSE(item.containsKey("imageURL"));
    }
    // The raw literal leaves doubled backslashes for the JSON parser, which turns them into
    // "\/covers\/1.jpg". movieItem must drop the remaining backslashes and put the given address
    // in front.
    const Dictionary withCover = KaleidescapeWebAPIFeedback::movieItem(
        *JSONSerialization::JSONObjectWithData(bytesFromString(R"({"title":"X","coverUrl":"\\/covers\\/1.jpg"})")).asDictionary(), "10.0.0.5");
    EXPECT_EQ(withCover.stringForKey("imageURL"), std::optional<std::string>("http://10.0.0.5/covers/1.jpg"));
    EXPECT_EQ(withCover.stringForKey("chname"), std::optional<std::string>("X"));
}

TEST(KaleidescapeWebAPI, MovieListAndDetails) {
    WebAPIHarness h;
    h.deliver(R"({"cmd":"getMovies","movies":[{"title":"Zulu"},{"title":"alien"},{"title":"12 Monkeys"},"junk"]})", ".MOVIE STATUS",
              Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserMovies);
    const Value list = h.delegate.feedback[0].value;
    ASSERT_EQ(list.count(), 3u);
    // Sorting ignores case, so "alien" precedes "Zulu", and titles starting with a digit come
    // after the letters. A plain byte comparison would give 12 Monkeys, Zulu, alien. The "junk"
    // entry is no movie object and is dropped.
    EXPECT_EQ(list.objectAtIndex(0).objectForKey("chname"), Value("alien"));
    EXPECT_EQ(list.objectAtIndex(1).objectForKey("chname"), Value("Zulu"));
    EXPECT_EQ(list.objectAtIndex(2).objectForKey("chname"), Value("12 Monkeys"));

    h.delegate.feedback.clear();
    h.deliver(R"({"cmd":"getMovieDetails","title":"Zulu","synopsis":"..."})", ".DETAILS STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserMovieDetails);
    // The reply's own fields are passed on, with the player added under "devices" although the web
    // API device received the reply.
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("devices"), Value(kPlayer));
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("synopsis"), Value("..."));

    // None of these gives feedback, even under a valid request name: no command, an array, an
    // unknown command, a command that is a number, and text that is not JSON.
    for (const char* ignored : {R"({})", R"([1,2])", R"({"cmd":"other"})", R"({"cmd":7})", "not json"}) {
        h.delegate.feedback.clear();
        h.deliver(ignored, ".MOVIE STATUS", Dictionary::make());
        EXPECT_TRUE(h.delegate.feedback.empty()) << ignored;
    }
}

TEST(KaleidescapeWebAPI, ErrorStatusDropsTheCommandsQueuedForTheNextConnection) {
    WebAPIHarness h;
    // connectCommands returns a reference, so the test can fill the list directly.
    h.controller->connectCommands() = MutableArray::make({Value(".MOVIE STATUS")});
    h.deliver("<html>~~ERROR_STATUS 503</html>", ".MOVIE STATUS", Dictionary::make());
    // The list must still exist and be empty. Dereferencing it on the next line depends on this
    // check.
    ASSERT_TRUE(h.controller->connectCommands());
    EXPECT_TRUE(h.controller->connectCommands()->empty());
}

// GET "/api/v1/sync": the hub's item granules for a drifted hash set as a multipart reply, read by
// python3's email parser over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HubApiFixture.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/ObjectHelpers.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "webservice/TovrinWebServiceSyncGETHandler.h"

namespace {

// Sends requests to the hub through a python3 child process and hands its replies back as JSON
// values. The child runs on a second thread while the test's own thread keeps the run loop
// turning. The tests put all their requests into one child run where they can and match replies to
// requests by position, so the order must hold from the request array to the reply list. The raw
// output of the latest run stays in the fixture for failure messages.
class SyncFetchTest : public HubApiTest {
protected:
    struct Fetch {
        std::string body;
        bool secure = true;
        std::optional<std::string> cookie;  // the fixture's valid cookie when not given
        bool gzip = false;                   // "Accept-Encoding: gzip" (else identity)
    };

    // The replies as sync_fetch_peer.py printed them, in order; empty when it printed nothing.
    std::vector<Value> fetch(const std::vector<Fetch>& fetches) {
        MutableArray requests = MutableArray::make();
        for (const Fetch& f : fetches) {
            // Only the length of "Cookie: ra=" is used here, to cut the value out of the fixture's
            // header. A cookie given explicitly is sent as it stands, even an empty one, because
            // only an unset optional falls back to the valid cookie.
            const std::string cookie = f.cookie ? *f.cookie : cookieHeader().substr(std::string("Cookie: ra=").size());
            requests.addObject(
                Dictionary::make({{"url", url("/api/v1/sync", f.secure)}, {"cookie", cookie}, {"body", f.body}, {"gzip", f.gzip}}));
        }
        NetworkNamespace::CommandResult result;
        // This flag is the only thing both threads touch while the child runs. The plain result is
        // written before the flag is set and read only after the join.
        std::atomic<bool> done{false};
        // Running the command waits for its output, so doing it on this thread would stop the run
        // loop for as long as the child lives.
        std::thread client([&] {
            result = NetworkNamespace::run({"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/sync_fetch_peer.py",
                                            json(Array(requests))});
            done = true;
        });
        RunLoop::current()->runUntil([&] { return done.load(); }, 60.0);
        // The thread writes to locals of this call by reference, so it must be joined before they
        // go out of scope, also when the wait above ended at its 60 seconds.
        client.join();
        // Stored before the early return below, so that a test that gets no replies can still show
        // what the child printed.
        output = result.output;
        std::vector<Value> replies;
        // Skips whatever was printed ahead of the JSON line. With "warning\n" followed by
        // {"replies":[]} and a newline, start is 8, the newline is at 22 and 14 characters are
        // taken. Without a closing newline the count is huge and substr stops at the end of the
        // output.
        const std::size_t start = result.output.find("{\"");
        if (start == std::string::npos) return replies;
        const std::string line = result.output.substr(start, result.output.find('\n', start) - start);
        if (const auto list = JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end())).objectForKey("replies").asArray()) {
            for (const Value& reply : *list) replies.push_back(reply);
        }
        return replies;
    }

    // One request over TLS with the valid cookie and without gzip. The result is a nil Value when
    // no reply came, so callers assert on isNil before they look at the fields.
    Value fetch(const std::string& body) {
        const auto replies = fetch(std::vector<Fetch>{Fetch{body, true, std::nullopt}});
        return replies.empty() ? Value() : replies.front();
    }

    // The value must be one that JSON can represent, as the serialized data is dereferenced
    // without a check.
    static std::string json(const Value& value) {
        const auto data = JSONSerialization::dataWithJSONObject(value);
        return std::string(data->begin(), data->end());
    }

    // Expected and received granules are made at different moments, so their timestamps can't be
    // compared. A value that is not a dictionary comes out as an empty one, and a dictionary
    // without a timestamp comes out unchanged.
    static Value withoutTimestamp(const Value& granule) {
        MutableDictionary copy = granule.asDictionary().value_or(Dictionary::make()).mutableCopy();
        copy.removeObjectForKey("timestamp");
        return Value(copy.copy());
    }

    std::string output;
};

}  // namespace

TEST_F(SyncFetchTest, RefusalsAsTheTableSays) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    struct Case {
        const char* name;
        std::string body;
        bool secure;
        std::optional<std::string> cookie;
        int status;
        std::string message;
    } cases[] = {
        {"no hash set", "{}", true, std::nullopt, 500, "Missing hash set"},
        {"empty hash set", R"({"hash_set":[]})", true, std::nullopt, 500, "Missing hash set"},
        {"hash set of another type", R"({"hash_set":{"path":"tovrin"}})", true, std::nullopt, 500, "Missing hash set"},
        {"not JSON", "hash_set", true, std::nullopt, 500, "Missing hash set"},
        {"no cookie", R"({"hash_set":[{"path":"tovrin"}]})", true, std::string("00000000000000000000000000000000"), 401,
         "Authentication is required"},
        {"plain port, before the body is read", "not JSON", false, std::nullopt, 307, ""},
    };
    std::vector<Fetch> fetches;
    for (const Case& c : cases) fetches.push_back({c.body, c.secure, c.cookie});
    const auto replies = fetch(fetches);
    // Has to stop the test on a mismatch, since the loop uses the same index for replies and
    // cases.
    ASSERT_EQ(replies.size(), std::size(cases)) << output;
    for (std::size_t index = 0; index < replies.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const Value reply = replies[index];
        EXPECT_EQ(reply.objectForKey("status").asInteger(), c.status) << output;
        // The redirect is checked by its target instead of a JSON message. Its body is not JSON,
        // which over TLS gives a 500, so a 307 shows that the port is judged first.
        if (c.status == 307) {
            EXPECT_EQ(reply.objectForKey("location").asString(), url("/api/v1/sync", true));
            continue;
        }
        const std::string body = reply.objectForKey("body").asString().value_or("");
        const Value envelope = JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end()));
        EXPECT_EQ(envelope.objectForKey("message").asString(), c.message) << body;
    }
}

// Two hash granules: the response part first, then the granules of the first, then those of the second.
TEST_F(SyncFetchTest, GranulesComeAfterTheResponsePartInHashSetOrder) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The middle entry has no path and must add nothing, without keeping the entry after it from
    // being answered.
    const Array hashSet = Array::make({Dictionary::make({{"path", "tovrin{rooms}[0]{uuid}"}, {"hash", "aa"}}),
                                       Dictionary::make({{"hash", "no path: nothing"}}),
                                       Dictionary::make({{"path", "tovrin{rooms}[0]{name}"}, {"hash", "bb"}})});
    std::vector<Value> expected;
    for (const Value& hashGranule : hashSet) {
        if (const auto granules = TovrinGranule::itemGranulesFromHashGranule(hashGranule)) {
            // The JSON-encoded copy brings the values into the form they have after the trip over
            // the wire, so they can be compared directly with the parsed parts.
            for (const Value& granule : *granules) expected.push_back(withoutTimestamp(copyWithDeepCopiedValuesJSONEncoded(granule)));
        }
    }
    // Guards front() and back() below against an empty list, and asks for enough granules that
    // their order means something.
    ASSERT_GE(expected.size(), 2u) << Value(Array::make(expected)).description();
    EXPECT_EQ(expected.front().objectForKey("path").asString(), "tovrin{rooms}[0]{uuid}");
    EXPECT_EQ(expected.back().objectForKey("path").asString(), "tovrin{rooms}[0]{name}");
    // Read straight from the configuration, so this value does not rest on the granule code that
    // built the expected list.
    EXPECT_EQ(expected.back().objectForKey("dataValue"),
              TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name"));

    const Value reply = fetch(json(Dictionary::make({{"hash_set", hashSet}})));
    ASSERT_FALSE(reply.isNil()) << output;
    EXPECT_EQ(reply.objectForKey("status").asInteger(), 200) << output;
    EXPECT_EQ(reply.objectForKey("contentType").asString(),
              std::string("multipart/mixed; boundary=") + TovrinWebServiceSyncGETHandler::multipartBoundary);
    EXPECT_TRUE(reply.objectForKey("defects").isNil()) << output;
    const auto parts = reply.objectForKey("parts").asArray();
    ASSERT_TRUE(parts) << output;
    // One part more than the granules, for the response part: two expected granules make three
    // parts, and granule 0 is found in part 1.
    ASSERT_EQ(parts->count(), expected.size() + 1) << output;
    const Value response = parts->objectAtIndex(0);
    EXPECT_EQ(response.objectForKey("disposition").asString(), "attachment");
    EXPECT_EQ(response.objectForKey("name").asString(), "response");
    EXPECT_EQ(response.objectForKey("contentType").asString(), "application/json");
    EXPECT_EQ(response.objectForKey("json"), Value(Dictionary::make({{"config_sync_id", TovrinGranule::currentConfigSyncId()}})));
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        const Value part = parts->objectAtIndex(index + 1);
        EXPECT_EQ(part.objectForKey("disposition").asString(), "attachment");
        EXPECT_EQ(part.objectForKey("name").asString(), "granule");
        EXPECT_EQ(part.objectForKey("contentType").asString(), "application/json");
        // Each granule is stamped when it is made.
        EXPECT_TRUE(part.objectForKey("json").objectForKey("timestamp").asString().value_or("").starts_with(":TOVRIN_DATE:"));
        EXPECT_EQ(withoutTimestamp(part.objectForKey("json")), expected[index]);
    }
}

// Hash granules that name nothing: an empty success that still says the hub's counter, never a 500.
TEST_F(SyncFetchTest, ADifferenceThatNamesNothingIsAnEmptySuccess) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Covers both ways to name nothing, an absent path and an empty one. The set itself has
    // entries, so it is not refused as a missing hash set.
    const Value reply = fetch(R"({"hash_set":[{"hash":"aa"},{"path":""}]})");
    ASSERT_FALSE(reply.isNil()) << output;
    EXPECT_EQ(reply.objectForKey("status").asInteger(), 200) << output;
    const auto parts = reply.objectForKey("parts").asArray();
    ASSERT_TRUE(parts && parts->count() == 1) << output;
    EXPECT_EQ(parts->objectAtIndex(0).objectForKey("name").asString(), "response");
    EXPECT_EQ(parts->objectAtIndex(0).objectForKey("json"),
              Value(Dictionary::make({{"config_sync_id", TovrinGranule::currentConfigSyncId()}})));
}

// A client that takes gzip (the web client does) gets the same parts in a fraction of the bytes;
// one that does not, or a reply too small to gain, gets the body as it is.
TEST_F(SyncFetchTest, AClientThatTakesGzipGetsTheSamePartsCompressed) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string everything = R"({"hash_set":[{"path":"tovrin"}]})";
    const std::string small = R"({"hash_set":[{"hash":"aa"}]})";
    // The first two requests differ only in gzip, so any difference between their replies beyond
    // timestamps comes from the packing.
    const auto replies = fetch(std::vector<Fetch>{{everything, true, std::nullopt, true},
                                                  {everything, true, std::nullopt, false},
                                                  {small, true, std::nullopt, true}});
    ASSERT_EQ(replies.size(), 3u) << output;
    const Value& packed = replies[0];
    const Value& plain = replies[1];
    EXPECT_EQ(packed.objectForKey("status").asInteger(), 200) << output;
    EXPECT_EQ(packed.objectForKey("contentEncoding").asString(), "gzip");
    EXPECT_EQ(packed.objectForKey("contentType"), plain.objectForKey("contentType"));
    EXPECT_TRUE(packed.objectForKey("defects").isNil()) << output;
    EXPECT_FALSE(plain.objectForKey("contentEncoding").asString());
    // Packed must be under half of plain: for 4000 plain bytes, 1999 passes and 2000 does not.
    EXPECT_LT(packed.objectForKey("length").asInteger().value_or(0) * 2, plain.objectForKey("length").asInteger().value_or(0));
    const auto packedParts = packed.objectForKey("parts").asArray();
    const auto plainParts = plain.objectForKey("parts").asArray();
    ASSERT_TRUE(packedParts && plainParts) << output;
    ASSERT_EQ(packedParts->count(), plainParts->count());
    // With one part there would be only the response part, and no granule would be compared.
    ASSERT_GE(packedParts->count(), 2u);
    for (std::size_t index = 0; index < packedParts->count(); ++index) {
        MutableDictionary one = packedParts->objectAtIndex(index).asDictionary()->mutableCopy();
        MutableDictionary other = plainParts->objectAtIndex(index).asDictionary()->mutableCopy();
        // Only the timestamp inside the JSON is dropped. The other fields of the part stay in the
        // copies, so they are compared too.
        one.setObject(withoutTimestamp(one.objectForKey("json")), "json");
        other.setObject(withoutTimestamp(other.objectForKey("json")), "json");
        EXPECT_EQ(Value(one.copy()), Value(other.copy())) << index;
    }
    // The response part alone is too small to gain from packing.
    EXPECT_EQ(replies[2].objectForKey("status").asInteger(), 200) << output;
    // This client did accept gzip, so the missing encoding comes from the size of the reply and
    // not from the request.
    EXPECT_FALSE(replies[2].objectForKey("contentEncoding").asString());
}

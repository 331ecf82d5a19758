// Arlo and Ring camera accounts: logins whose tokens stay on the hub, camera lists in "mcams" with
// feedback 60, Arlo stream starts that wait for a login, the Ring history and recording flow, and
// a Ring account against a fake Ring cloud over HTTPS (login, list, history, download redirect).
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FakeCloudService.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "protocols/CameraAccountFeedback.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The requests a camera account may send in these tests. The expected command lists below draw on
// these names, so a new step in a login, list or recording flow needs its request here too.
const std::vector<std::string> kCameraRequests = {".LOGIN STATUS", ".MANIFEST STATUS", ".STREAM STATUS", ".DINGS STATUS", ".HISTORY STATUS",
                                                  ".DOWNLOAD STATUS"};

// Returns text instead of bytes, so that a test can edit the reply before delivering it.
std::string cameraFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("cameras/" + name);
    return std::string(bytes.begin(), bytes.end());
}

struct CameraAccount : CloudFamilyHarness {
    explicit CameraAccount(const char* codeSet) : CloudFamilyHarness(cloudDevice(30, codeSet), kCameraRequests) {
        // The status store is shared by the whole process and every account here uses the same
        // uuid. Without this, a token from an earlier test would make the account look logged in.
        DeviceStatus::shared().removeAllStatusObjectsForDeviceWithUUID("CLOUD-1");
    }
    bool reply(const std::string& body, const std::string& command, const Dictionary& params = Dictionary::make()) {
        // Takes the record from the configuration again before each reply, since an earlier one
        // may have written "mcams" to it. Parsing against an old copy would compare the new list
        // with an outdated one.
        device = stored();
        return deliver(body, command, params);
    }
    Value status(const char* key) const { return DeviceStatus::shared().statusObjectForDeviceWithUUID("CLOUD-1", key); }
};

// Token and user id are read from inside "data", and success has to be the JSON value true; the
// text "true" is refused in ArloRepliesThatReportNothing.
const char* const kArloLogin = R"({"success":true,"data":{"token":"arlo-token-1","userId":"U-77","email":"a@b.c"}})";

}  // namespace

TEST(CameraAccountFeedback, ArloLoginAndCameraList) {
    CameraAccount h(kCodeSetArlo);
    h.reply(kArloLogin, ".LOGIN STATUS");
    EXPECT_EQ(h.status("arloToken"), Value("arlo-token-1"));
    EXPECT_EQ(h.status("arloUserID"), Value("U-77"));
    // A login asks for the camera list by itself; no test code sends that request.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".MANIFEST STATUS"}));

    h.reply(cameraFixture("arlo-devices.json"), ".MANIFEST STATUS");
    const Value cameras = h.stored().objectForKey("mcams");
    // A camera's parentId names the base station it belongs to. Keys the reply does not give are
    // left out instead of stored empty, as with the second camera's xCloudId and image.
    EXPECT_EQ(cameras, Value(Array::make({Value(Dictionary::make({{"address", "4N71S57AB1234"}, {"name", "Front Door"}, {"parentId", "4N71S5BASE01"},
                                                                  {"xCloudId", "Z1Z2-336-12345678"}, {"presignedLastImageUrl", "https://arlo.example/last/1.jpg"}})),
                                          Value(Dictionary::make({{"address", "4N71S57AB5678"}, {"name", "Garden"}, {"parentId", "4N71S5BASE01"}}))})));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackAuthentication);
    // The device handed to the delegate already carries the new list, so a receiver of this
    // feedback need not read the configuration again.
    EXPECT_EQ(h.delegate.feedback[0].device.objectForKey("mcams"), cameras);

    // Only the base station changed: the camera list is the same, nothing is written or reported.
    std::string changed = cameraFixture("arlo-devices.json");
    // Replaces the 6 characters of the quoted name. The fixture must contain it: otherwise find
    // gives npos and replace throws.
    changed.replace(changed.find("\"Base\""), 6, "\"Hub\"");
    // Clears the feedback recorded so far; the entry from the first list would otherwise fail the
    // check for none.
    h.resetParser();
    h.reply(changed, ".MANIFEST STATUS");
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(CameraAccountFeedback, ArloRepliesThatReportNothing) {
    const struct {
        const char* name;
        const char* body;
        const char* command;
    } cases[] = {
        {"not a success", R"({"success":false,"data":{"token":"t","userId":"u"}})", ".LOGIN STATUS"},
        {"success as text", R"({"success":"true","data":{"token":"t","userId":"u"}})", ".LOGIN STATUS"},
        {"not JSON", "<html>", ".LOGIN STATUS"},
        {"stream without a camera", R"({"success":true,"data":{"url":"rtsp://arlo.example/stream?x=1"}})", ".STREAM STATUS"},
        {"stream with an empty camera", R"({"success":true,"data":{"url":"rtsp://arlo.example/stream?x=1&cameraId="}})", ".STREAM STATUS"},
        {"empty camera list", R"({"success":true,"data":[]})", ".MANIFEST STATUS"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new account for each case, so nothing one reply stores can help or hide the next.
        CameraAccount h(kCodeSetArlo);
        h.reply(test.body, test.command);
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(h.takeSentCommands().empty());
        // Holds for the refused logins as well: a reply that is not a success must not leave its
        // token in the store.
        EXPECT_TRUE(h.status("arloToken").isNil());
    }
}

TEST(CameraAccountFeedback, ArloStreamsWaitForTheLogin) {
    CameraAccount h(kCodeSetArlo);
    // The list comes first because a stream start looks up the camera's base station and cloud id
    // in it.
    h.reply(cameraFixture("arlo-devices.json"), ".MANIFEST STATUS");
    h.resetParser();
    ArloFeedback::startArloStream(*h.parser, "4N71S57AB1234", Value(h.device));
    // Repeats the start for the same camera on purpose. Each call asks for a login, but after the
    // login the stream request goes out once, not twice.
    ArloFeedback::startArloStream(*h.parser, "4N71S57AB1234", Value(h.device));
    ArloFeedback::startArloStream(*h.parser, "4N71S57AB5678", Value(h.device));  // no xCloudId: nothing
    ArloFeedback::startArloStream(*h.parser, "UNKNOWN", Value(h.device));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".LOGIN STATUS", ".LOGIN STATUS"}));

    h.reply(kArloLogin, ".LOGIN STATUS");
    const std::vector<std::string> sent = h.takeSentCommands();
    // One stream request and one list request, with the waiting stream first. The size is asserted
    // because both entries are indexed below.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], ".MANIFEST STATUS");
    // ".STREAM STATUS param=<base> param2=<camera> param3=web!<7>.<6>!<seconds> param4=<cloud id>"
    const std::string prefix = ".STREAM STATUS param=4N71S5BASE01 param2=4N71S57AB1234 param3=web!";
    ASSERT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0];
    // Steps back 4 characters from the end of the prefix so that "web!" is included, and stops at
    // the space before param4.
    const std::string transaction = sent[0].substr(prefix.size() - 4, sent[0].find(' ', prefix.size()) - prefix.size() + 4);
    // The parts add up to 29 characters. The dot therefore stands at index 4 + 7 = 11 and the
    // second exclamation mark at 11 + 1 + 6 = 18. The last 10 are the seconds.
    EXPECT_EQ(transaction.size(), 4 + 7 + 1 + 6 + 1 + 10) << transaction;
    EXPECT_EQ(transaction[11], '.');
    EXPECT_EQ(transaction[18], '!');
    EXPECT_NE(sent[0].find(" param4=Z1Z2-336-12345678"), std::string::npos);

    // Logged in: a stream start goes out at once.
    ArloFeedback::startArloStream(*h.parser, "4N71S57AB1234", Value(h.device));
    // With the token stored there is no login in between, so the single command is the stream
    // request itself.
    ASSERT_EQ(h.takeSentCommands().size(), 1u);

    h.reply(R"({"success":true,"data":{"url":"rtsp://arlo.example:443/vzmodulelive?egressToken=abc&cameraId=4N71S57AB1234_1700000000"}})", ".STREAM STATUS");
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackCameraStream);
    // The scheme changes from rtsp to rtsps and the rest of the address stays as it was. The
    // camera in param comes from cameraId up to the underscore: "4N71S57AB1234_1700000000" gives
    // "4N71S57AB1234".
    EXPECT_EQ(h.delegate.feedback[0].value, Value("rtsps://arlo.example:443/vzmodulelive?egressToken=abc&cameraId=4N71S57AB1234_1700000000"));
    EXPECT_EQ(h.delegate.feedback[0].params, Value(Dictionary::make({{"command", ".STREAM STATUS"}, {"param", "4N71S57AB1234"}})));
}

TEST(CameraAccountFeedback, RingLoginDoorbellsHistoryAndRecording) {
    CameraAccount h(kCodeSetRing);
    h.reply(R"({"profile":{"id":5,"email":"a@b.c","authentication_token":"ring-token-1"}})", ".LOGIN STATUS");
    EXPECT_EQ(h.status("ringToken"), Value("ring-token-1"));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".MANIFEST STATUS"}));

    h.reply(cameraFixture("ring-doorbots.json"), ".MANIFEST STATUS");
    // The list triggers one history request per doorbell, in list order. The doorbell's id goes
    // along as param, which is how the history reply can later be matched to it.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".HISTORY STATUS param=1001", ".HISTORY STATUS param=1002", ".HISTORY STATUS param=1003"}));
    EXPECT_EQ(h.stored().objectForKey("mcams").count(), 3u);
    EXPECT_EQ(h.stored().objectForKey("mcams").objectAtIndex(0), Value(Dictionary::make({{"address", "1001"}, {"name", "Front Door"}})));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackAuthentication);

    // Of the two events only the first, which is also the later one, leads to a download. The
    // empty history delivered next asks for nothing.
    h.reply(R"([{"id":6500001,"created_at":"2026-12-14T20:01:02.000Z","kind":"motion"},{"id":6400000,"created_at":"2026-12-13T08:00:00.000Z"}])",
            ".HISTORY STATUS", Dictionary::make({{"param", "1002"}}));
    h.reply("[]", ".HISTORY STATUS", Dictionary::make({{"param", "1003"}}));
    // The request carries event id, doorbell id and event time, because the redirect that answers
    // it names only the recording's address.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".DOWNLOAD STATUS param=6500001 param2=1002 param3=2026-12-14T20:01:02.000Z"}));

    // The download's redirect names the recording.
    h.resetParser();
    // The parameters of the download come back with the redirect: param2 picks doorbell 1002, at
    // index 1 of the list, and param3 becomes the "time" checked further down.
    h.parser->commandControllerReceivedRedirect(*h.controller, "https://recordings.example/6500001.mp4", Value(".DOWNLOAD STATUS"),
                                                Value(Dictionary::make({{"param", "6500001"}, {"param2", "1002"}, {"param3", "2026-12-14T20:01:02.000Z"}})),
                                                Value(h.device));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackCameraChanged);
    EXPECT_EQ(h.stored().objectForKey("mcams").objectAtIndex(1).objectForKey("url"), Value("https://recordings.example/6500001.mp4"));

    // The same doorbells again: the recording stays with its doorbell, nothing is written or reported.
    h.resetParser();
    h.reply(cameraFixture("ring-doorbots.json"), ".MANIFEST STATUS");
    EXPECT_TRUE(h.delegate.feedback.empty());
    // The repeated list is merged with the stored one by doorbell. If it simply replaced it, the
    // recording's address and time would be lost and the list would count as changed.
    EXPECT_EQ(h.stored().objectForKey("mcams").objectAtIndex(1).objectForKey("time"), Value("2026-12-14T20:01:02.000Z"));

    // A started stream asks for the dings first.
    h.takeSentCommands();
    h.reply("{}", ".STREAM STATUS");
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".DINGS STATUS"}));
}

// The status store keeps secret keys out of what it announces to handsets (DeviceStatus).
TEST(CameraAccountFeedback, CameraTokensStayOutOfTheLogAndTheConfiguration) {
    CameraAccount h(kCodeSetRing);
    // Starts before the first login reply is delivered, so both tokens pass through the parser
    // while the log is captured.
    LogCapture log;
    h.reply(R"({"profile":{"authentication_token":"ring-secret-42"}})", ".LOGIN STATUS");
    CameraAccount arlo(kCodeSetArlo);
    arlo.reply(R"({"success":true,"data":{"token":"arlo-secret-43","userId":"U-1"}})", ".LOGIN STATUS");
    EXPECT_FALSE(log.contains("ring-secret-42"));
    EXPECT_FALSE(log.contains("arlo-secret-43"));
    EXPECT_TRUE(DeviceStatus::isSecretStatusKey("ringToken"));
    EXPECT_TRUE(DeviceStatus::isSecretStatusKey("arloToken"));
    // Both test tokens contain "secret-4", so one search of the whole record finds either of them.
    EXPECT_EQ(Value(h.stored()).description().find("secret-4"), std::string::npos);
}

// A Ring account against a fake Ring cloud: the login answers with a token, the list with two
// doorbells, each history with its newest event, and the download with a redirect to the recording;
// a refused token (401) reaches the delegate as the failure the activity controller answers.
TEST(CameraAccountFeedback, RingAccountAgainstTheCloud) {
    std::string whyNot;
    // Each key is a method and path with a list of answers. The list request is answered once with
    // the two doorbells, because of "times": 1, and with 401 from then on. The login needs no
    // token, while the successful answers to the other requests are tied to the bearer token it
    // returned.
    const std::string script = R"({
        "POST /clients_api/session": [{"body": "{\"profile\":{\"authentication_token\":\"rt-1\"}}"}],
        "GET /clients_api/ring_devices": [{"auth": "Bearer rt-1", "body": "{\"doorbots\":[{\"id\":11,\"description\":\"Front\"},{\"id\":12,\"description\":\"Back\"}]}", "times": 1},
                                          {"status": 401, "body": "{\"error\":\"token expired\"}"}],
        "GET /clients_api/doorbots/11/history": [{"auth": "Bearer rt-1", "body": "[{\"id\":901,\"created_at\":\"2026-12-14T10:00:00Z\"}]"}],
        "GET /clients_api/doorbots/12/history": [{"auth": "Bearer rt-1", "body": "[]"}],
        "GET /clients_api/dings/901/recording": [{"auth": "Bearer rt-1", "status": 302, "headers": {"Location": "https://127.0.0.1:9/rec/901.mp4"}}]
    })";
    auto cloud = FakeCloudService::start(script, &whyNot);
    // Without a running fake cloud the test is skipped with the reason, not failed.
    if (!cloud) GTEST_SKIP() << whyNot;
    // The placeholders are filled in when a request is sent: ## takes the param, so doorbell 11
    // gives /clients_api/doorbots/11/history, and $RINGTOKEN$ takes the token the login stored.
    const Dictionary codes = Dictionary::make({
        {".LOGIN STATUS", "POST /clients_api/session?user=$AUTH1$"},
        {".MANIFEST STATUS", "GET /clients_api/ring_devices\nAuthorization: Bearer $RINGTOKEN$"},
        {".HISTORY STATUS", "GET /clients_api/doorbots/##/history\nAuthorization: Bearer $RINGTOKEN$"},
        {".DOWNLOAD STATUS", "GET /clients_api/dings/##/recording\nAuthorization: Bearer $RINGTOKEN$"},
    });
    CloudAccountRig rig(*cloud, kCodeSetRing, 30, codes, {{"auth1", Value("user")}, {"auth2", Value("password")}});
    // This rig is not a CameraAccount, so the shared status has to be cleared here, before the
    // login.
    DeviceStatus::shared().removeAllStatusObjectsForDeviceWithUUID("CLOUD-1");
    RecordingParserDelegate& delegate = rig.delegate;
    // The only request the test sends itself until the recording is there; list, histories and
    // download each follow from the reply before.
    rig.controller->sendCommand(".LOGIN STATUS", rig.device, std::nullopt);
    auto reported = [&](std::int32_t code) {
        for (const RecordedFeedback& f : delegate.feedback)
            if (f.code == code) return true;
        return false;
    };
    // The camera change is the last step of the chain, so waiting for it covers all the earlier
    // ones. On a timeout the number of requests shows how far it got.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return reported(FeedbackCameraChanged); }, 10)) << cloud->requests().size();
    const Value cameras = TovrinConfiguration::shared().deviceByUUID("CLOUD-1").objectForKey("mcams");
    EXPECT_EQ(cameras.objectAtIndex(0).objectForKey("url"), Value("https://127.0.0.1:9/rec/901.mp4"));
    EXPECT_EQ(cameras.objectAtIndex(0).objectForKey("time"), Value("2026-12-14T10:00:00Z"));
    // The second doorbell's history is empty, so no download was asked for and it has no address.
    EXPECT_TRUE(cameras.objectAtIndex(1).objectForKey("url").isNil());

    // The token expires: the list request fails with 401, which the delegate is told.
    rig.controller->sendCommand(".MANIFEST STATUS", rig.stored(), std::nullopt);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] {
        // Looks for the 401 among the statuses, not the feedback: a failed request reaches the
        // delegate with status 2 and the HTTP code as its value.
        for (const RecordedStatus& status : delegate.statuses)
            if (status.status == 2 && status.value == Value(401)) return true;
        return false;
    }, 10));
    // The first request is the login, with $AUTH1$ replaced by the user name. It uses Basic
    // authentication, unlike the later requests with their bearer token.
    EXPECT_EQ(cloud->requests().front(), "POST /clients_api/session?user=user auth=Basic dXNlcjpwYXNzd29yZA==");
}

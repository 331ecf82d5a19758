// Sony TV status, rendering control, TV volume JSON and player position replies through the
// dispatcher.
#include <gtest/gtest.h>

#include "HTTPFamilyFixtures.h"
#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

using Lines = std::vector<std::string>;

namespace {

// Replies are delivered under a command name to a device with the matching code set, and the
// recorded feedback is compared; for the TV status the activity's tuner array is checked as well.
// Broken or mistyped replies stand in the same tables as good ones and must give nothing, or just
// the fields that can be read. The renderer expectations are kept in one function that runs on
// recorded files and again on files written by an installed renderer.
Dictionary sonyTV(const char* uuid = "SONY-TV-1") {
    return Dictionary::make({{"uuid", uuid}, {"type", 23}, {"method", "http"}, {"brand", "Sony"}, {"codesetuuid", kCodeSetSonyTV}});
}

// The uuid is fixed because the shadow test repeats it in its shadow device; changed here alone,
// the two would name different devices.
Dictionary renderingTV(const char* codeSet) {
    return Dictionary::make({{"uuid", "UPNP-TV-1"}, {"type", 23}, {"method", "http"}, {"codesetuuid", codeSet}});
}

// The expected tuner array holds one entry, and an unset array is written as a null Value instead.
Value nowPlaying(const Dictionary& entry) { return Value(Array::make({Value(entry)})); }

// The renderer's replies after the volume was set to 37 and mute on.
void checkRendererReplies(const std::filesystem::path& directory) {
    // The file names have to exist in the recorded fixtures and in the recording script's output
    // directory, since this runs on either.
    for (const auto& [file, expected] : {std::pair<const char*, Lines>{"gmediarender-volume.xml", {"4=37@0"}},
                                         std::pair<const char*, Lines>{"gmediarender-mute.xml", {"3=1@0"}}}) {
        SCOPED_TRACE(file);
        ReceiverFamilyHarness h(renderingTV(kCodeSetRenderingControlTV));
        h.deliver(readText(directory / file), ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected);
    }
}

}  // namespace

// The text before the colon in source decides the reading. With tv the input is TV and the title
// is the programme. With extInput the title names the input and the channel. With iptv the title
// is the programme and the provider, if present, is the input. An app source reports nothing.
TEST(SonyTVStatus, SourcesGiveInputTitleAndNowPlaying) {
    struct Case {
        const char* name;
        std::string reply;
        Lines feedback;  // without the tuner update
        // A null value means that the array stays unset, and then no tuner update is expected
        // either.
        Value tunerArray;
    };
    // In the streaming case the provider is capitalised in the input feedback but stays in lower
    // case in the channel and chnum fields.
    const Case cases[] = {
        {"tuner", httpFamilyFixture("sony-tv-status-tv.json"), {"25=TV@0", "502=Evening News@0"}, nowPlaying(Dictionary::make({{"show", "Evening News"}}))},
        {"tuner without a programme", R"({"result":[{"source":"tv:isdbt"}]})", {"25=TV@0"}, Value()},
        {"external input", R"({"result":[{"source":"extInput:hdmi?port=2","title":"Game Console"}]})", {"25=Game Console@0"},
         nowPlaying(Dictionary::make({{"channel", "Game Console"}, {"chnum", "Game Console"}}))},
        {"streaming", httpFamilyFixture("sony-tv-status-iptv.json"), {"25=Video Unlimited@0", "502=A Film@0"},
         nowPlaying(Dictionary::make({{"show", "A Film"}, {"channel", "video unlimited"}, {"chnum", "video unlimited"}}))},
        {"streaming without provider", R"({"result":[{"source":"iptv:","title":"Clip"}]})", {"502=Clip@0"}, nowPlaying(Dictionary::make({{"show", "Clip"}}))},
        {"other source", R"({"result":[{"source":"app:","title":"X"}]})", {}, Value()},
        {"empty result", R"({"result":[]})", {}, Value()},
        {"result not an array", R"({"result":{"source":"tv:"}})", {}, Value()},
        {"source not text", R"({"result":[{"source":7}]})", {}, Value()},
        {"title not text", R"({"result":[{"source":"extInput:hdmi","title":["x"]}]})", {}, Value()},
        {"status item not an object", R"({"result":["tv:"]})", {}, Value()},
        {"not JSON", "<html>busy</html>", {}, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverFamilyHarness h(sonyTV());
        h.deliver(c.reply, ".STATUS", Dictionary::make());
        EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), c.feedback);
        EXPECT_EQ(h.activity->tunerArray(), c.tunerArray);
        // What filtering removed is the number of tuner updates: one if a list is expected,
        // otherwise none. With fewer summaries than expected, the unsigned subtraction wraps to a
        // huge number and the check below fails too.
        const std::size_t updates = h.delegate.summaries().size() - c.feedback.size();
        EXPECT_EQ(updates, c.tunerArray ? 1u : 0u);
    }
}

// The second delivery repeats input and title but no tuner update, and the comparison is
// unfiltered so that one would show.
TEST(SonyTVStatus, SameProgrammeAgainAndSecondaryTVLeaveTheListAlone) {
    ReceiverFamilyHarness h(sonyTV());
    h.deliver(httpFamilyFixture("sony-tv-status-tv.json"), ".STATUS", Dictionary::make());
    h.resetParser();
    h.deliver(httpFamilyFixture("sony-tv-status-tv.json"), ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (Lines{"25=TV@0", "502=Evening News@0"}));

    ReceiverFamilyHarness secondary(sonyTV("SONY-TV-2"));
    // With another device as the activity's main one, the TV still reports its input and title,
    // but the tuner array is not filled from it.
    secondary.activity->setDevice(Value(Dictionary::make({{"uuid", "MAIN"}})));
    secondary.deliver(httpFamilyFixture("sony-tv-status-tv.json"), ".STATUS", Dictionary::make());
    EXPECT_EQ(secondary.delegate.summaries(), (Lines{"25=TV@0", "502=Evening News@0"}));
    EXPECT_FALSE(secondary.activity->tunerArray());
}

// The document is a valid status, so the command name alone is what keeps it from being read.
TEST(SonyTVStatus, OtherCommandsReportNothing) {
    ReceiverFamilyHarness h(sonyTV());
    h.deliver(httpFamilyFixture("sony-tv-status-tv.json"), ".VOLUME STATUS", Dictionary::make());
    EXPECT_TRUE(h.delegate.feedback.empty());
}

// Each element is read on its own: a volume that is not a number does not stop the mute value
// after it, and an empty brightness element gives nothing.
TEST(RenderingControl, ElementsInAnyOrder) {
    const std::pair<std::string, Lines> cases[] = {
        {httpFamilyFixture("gmediarender-volume.xml"), {"4=37@0"}},
        {httpFamilyFixture("rendering-control-picture.xml"), {"3=1@0", "1005=55@0", "1006=60@0"}},
        {"<CurrentVolume>loud</CurrentVolume><CurrentMute>0</CurrentMute>", {"3=0@0"}},
        {"<CurrentBrightness></CurrentBrightness>", {}},
        {"<s:Fault>401</s:Fault>", {}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        ReceiverFamilyHarness h(renderingTV(kCodeSetRenderingControlTV));
        h.deliver(reply, ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected);
    }
}

// Feedback is credited to the main device when the replying device is the activity's shadow device
// and both carry kCodeSetSamsungTVRenderingControl. If either has the other code set, it stays
// with the replying device.
TEST(RenderingControl, ShadowOfTheMainDeviceReportsForTheMainDevice) {
    const Value mainDevice(Dictionary::make({{"uuid", "MAIN-TV"}, {"type", 23}}));
    struct Case {
        const char* codeSet;
        const char* shadowCodeSet;
        bool forMain;
    };
    const Case cases[] = {
        {kCodeSetSamsungTVRenderingControl, kCodeSetSamsungTVRenderingControl, true},
        {kCodeSetSamsungTVRenderingControl, kCodeSetRenderingControlTV, false},
        {kCodeSetRenderingControlTV, kCodeSetRenderingControlTV, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codeSet) + " shadow " + c.shadowCodeSet);
        ReceiverFamilyHarness h(renderingTV(c.codeSet));
        h.activity->setDevice(mainDevice);
        h.activity->setShadowDevice(Value(Dictionary::make({{"uuid", "UPNP-TV-1"}, {"codesetuuid", c.shadowCodeSet}})));
        h.deliver(httpFamilyFixture("gmediarender-volume.xml"), ".VOLUME STATUS", Dictionary::make());
        ASSERT_EQ(h.delegate.summaries(), (Lines{"4=37@0"}));
        // The volume is the same in each case; what changes is the device the feedback is credited
        // to.
        EXPECT_EQ(h.delegate.feedback[0].device, c.forMain ? mainDevice : Value(h.device));
    }
}

// The muted field comes first and decides: if it is missing or not a boolean, a valid current is
// not reported either. If it is good, a bad current costs just the volume. The value true is
// refused as a level, although the log names its kind NSNumber, as it would for a number.
TEST(TVVolumeJSON, MuteAndVolumeOnlyWhenTheyAreWhatTheySay) {
    const Dictionary tv = Dictionary::make({{"type", 23}, {"method", "http"}, {"codesetuuid", kCodeSetTVVolumeJSON}});
    struct Case {
        const char* reply;
        Lines expected;
        const char* logged;  // nullptr: no complaint
    };
    const Case cases[] = {
        {R"({"muted":false,"current":14,"max":100})", {"3=0@0", "4=14@0"}, nullptr},
        {R"({"muted":true,"current":7.5})", {"3=1@0", "4=7.5@0"}, nullptr},
        // A missing level is not a level of 0.
        {R"({"muted":false})", {"3=0@0"}, nullptr},
        {R"({"muted":false,"current":"14"})", {"3=0@0"}, "TV volume reply: ignoring \"current\" of the wrong kind (NSString)"},
        {R"({"muted":false,"current":true})", {"3=0@0"}, "TV volume reply: ignoring \"current\" of the wrong kind (NSNumber)"},
        {R"({"muted":"yes","current":14})", {}, "TV volume reply: ignoring \"muted\" of the wrong kind (NSString)"},
        {R"({"current":14})", {}, nullptr},
        {R"([true,14])", {}, "TV volume: reply is not a JSON object, ignoring it"},
        {"{\"muted\":tru", {}, "TV volume: reply is not a JSON object, ignoring it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // A new capture per case keeps a line logged for one reply from satisfying the check for
        // the next.
        LogCapture log;
        ReceiverFamilyHarness h(tv);
        h.deliver(c.reply, ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.expected);
        if (c.logged) {
            EXPECT_TRUE(log.logged(c.logged)) << log.text();
        }
    }
}

// Fields are counted after the 00 and the quoted text. In the first reply they are 1, 0, 0, 125,
// 5025, 1, 1, 4, 0: the fourth and fifth are the times and the eighth is the chapter. Each is read
// on its own, so the dashes in place of the fourth still let 5025 through. The prefix must match
// from the first character, which is why 01 and a leading blank give nothing.
TEST(PlayerPositionFields, FieldsAfterThePrefix) {
    const Dictionary player = Dictionary::make({{"uuid", "POS-1"}, {"type", 2}, {"method", "http"}, {"codesetuuid", kCodeSetPlayerPositionJSON}});
    const std::pair<const char*, Lines> cases[] = {
        {"00,\"\",1,0,0,125,5025,1,1,4,0", {"13=125", "38=5025", "10=4"}},
        // Five fields: times but no chapter.
        {"00,\"\",1,0,0,125,5025", {"13=125", "38=5025"}},
        {"00,\"\",1,0,0,125", {"13=125"}},
        {"00,\"\",1,0,0,--,5025,1,1,x", {"38=5025"}},
        {"01,\"\",1,0,0,125,5025,1,1,4", {}},
        {" 00,\"\",1,0,0,125,5025", {}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        ReceiverFamilyHarness h(player);
        h.deliver(reply, ".POSITION STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected);
    }

    ReceiverFamilyHarness other(player);
    // The reply is complete and valid, but the activity takes its progress from another device, so
    // it is ignored.
    other.activity->setProgressDevice(Value(Dictionary::make({{"uuid", "ELSEWHERE"}})));
    other.deliver("00,\"\",1,0,0,125,5025,1,1,4", ".POSITION STATUS", Dictionary::make());
    EXPECT_TRUE(other.delegate.feedback.empty());
}

// Recorded files need no installed programs, so the expectations are still checked where the live
// test below is skipped.
TEST(RenderingControl, RecordedRendererReplies) { checkRendererReplies(fixturesDirectory() / "httpfamilies"); }

// The same replies from the installed renderer, in a network namespace of the test's own (the
// renderer announces itself).
TEST(RenderingControl, InstalledRenderer) {
    // Both checks below write their reason here, and it becomes the skip message.
    std::string whyNot;
    // Missing programs and a namespace that cannot be created say nothing about the parser, so
    // both skip the test instead of failing it.
    if (!LocalServers::havePrograms({"gmediarender", "curl", "ip"}, &whyNot)) GTEST_SKIP() << "renderer replies not checked live: " << whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    const std::filesystem::path out = LocalServers::makeDirectory("renderer-replies");
    const std::string script = (fixturesDirectory() / "httpfamilies" / "record-rendering-control.sh").string();
    const auto result = ns->exec({"bash", script, out.string()});
    // The script uses status 77 to ask for a skip. This has to be tested before succeeded(), which
    // would turn the nonzero status into a failure.
    if (result.status == 77) GTEST_SKIP() << result.output;
    ASSERT_TRUE(result.succeeded()) << result.output;
    // The live replies must meet the same expectations as the recorded ones: volume 37 and mute
    // on.
    checkRendererReplies(out);
}

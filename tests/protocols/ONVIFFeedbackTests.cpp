// ONVIF camera replies through the dispatcher: each answer stored on the camera's record and the
// next request sent.
#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "protocols/ONVIFFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The record holds none of the onvif keys, so whatever a test finds under them was stored by a
// reply.
MutableDictionary onvifCameraRecord() {
    return MutableDictionary::make({{"uuid", "CAM-1"}, {"type", 30}, {"method", "http"}, {"brand", "Generic"}, {"codesetuuid", kCodeSetONVIF},
                                    {"address", "127.0.0.1"}});
}

// A camera whose record is in the configuration before the harness is built. The harness is given
// the follow-up commands, so tests can check which request each reply leads to.
struct Camera : RequestingFamilyHarness {
    explicit Camera(MutableDictionary record = onvifCameraRecord())
        : RequestingFamilyHarness(installed(record), {".CAPABILITY STATUS", ".PROFILE STATUS", ".STREAM STATUS"}) {}
    // It is static because it runs while the base class is being initialised, before the camera
    // itself exists. The harness gets a copy of the record, and stored() reads the configuration's
    // own.
    static Dictionary installed(MutableDictionary record) {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
        return record.copy();
    }
    // The command tells the parser which request is being answered. The body alone does not decide
    // it: the same empty envelope leads to a capability request after .STATUS and to nothing after
    // .PROFILE STATUS.
    void reply(const std::string& fixture, const char* command) {
        const Bytes bytes = readTranscriptFixture("onvif/" + fixture);
        deliver(std::string(bytes.begin(), bytes.end()), command, Dictionary::make());
    }
    Value stored(const char* key) const { return TovrinConfiguration::shared().deviceByUUID("CAM-1").objectForKey(key); }
};

}  // namespace

TEST(ONVIFFeedback, TheFourStepsStoreWhatTheCameraSays) {
    Camera h;
    h.reply("device-information.xml", ".STATUS");
    h.reply("capabilities.xml", ".CAPABILITY STATUS");
    h.reply("profiles.xml", ".PROFILE STATUS");
    h.reply("stream-uri.xml", ".STREAM STATUS");
    // Three requests for four replies: each answer asks for the next one and the stream address
    // ends the chain. With no preferred profile on the record, the stream is asked for with the
    // token MainStream.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".CAPABILITY STATUS", ".PROFILE STATUS", ".STREAM STATUS param=MainStream"}));
    EXPECT_EQ(h.stored("onvifdi").objectForKey("tds:Model"), Value("SNH-V6410PN"));
    EXPECT_EQ(h.stored("onvifdc").objectForKey("tt:Media").objectForKey("tt:XAddr"), Value("http://192.168.1.20/onvif/media_service"));
    ASSERT_EQ(h.stored("onvifp").count(), 3u);
    // XML attributes are stored beside the child elements with an underscore before their name,
    // and their values stay strings, so _fixed is "true" and not a boolean.
    EXPECT_EQ(h.stored("onvifp").objectAtIndex(1), Value(Dictionary::make({{"_token", "SubStream"}, {"_fixed", "true"}, {"tt:Name", "Sub"}})));
    // The stream is stored as a path without scheme or host, unlike the media address above, which
    // keeps its full URL.
    EXPECT_EQ(h.stored("onvifstream"), Value("/profile2/media.smp"));
    // The working copy carries the make, model and serial; the configuration does not.
    ASSERT_EQ(h.activity->updatedDevices.size(), 4u);
    const Value last = h.activity->updatedDevices.back();
    EXPECT_EQ(last.objectForKey("brand"), Value("Samsung"));
    EXPECT_EQ(last.objectForKey("model"), Value("SNH-V6410PN"));
    EXPECT_EQ(last.objectForKey("serial"), Value("ZC7T6V2F"));
    EXPECT_EQ(last.objectForKey("onvifstream"), Value("/profile2/media.smp"));
    EXPECT_EQ(h.stored("brand"), Value("Generic"));
    EXPECT_TRUE(h.stored("serial").isNil());
}

// A preferred token in onvifpt is used only if the camera lists it: SubStream is found and taken,
// while Gone is not found and gives way to MainStream. A camera with a single profile needs no
// preference.
TEST(ONVIFFeedback, ProfileChoice) {
    struct Case {
        const char* name;
        Value preferred;
        const char* fixture;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"the preferred profile", Value("SubStream"), "profiles.xml", {".STREAM STATUS param=SubStream"}},
        {"a preferred token that matches none", Value("Gone"), "profiles.xml", {".STREAM STATUS param=MainStream"}},
        {"a camera with one profile", Value(), "one-profile.xml", {".STREAM STATUS param=Profile_1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutableDictionary record = onvifCameraRecord();
        record.setObject(c.preferred, "onvifpt");
        // The preference must be on the record before this line, since the constructor installs
        // the record in the configuration.
        Camera h(record);
        h.reply(c.fixture, ".PROFILE STATUS");
        EXPECT_EQ(h.sentCommands(), c.sent);
        EXPECT_TRUE(h.stored("onvifp").isArray());
    }
}

TEST(ONVIFFeedback, MissingAnswersStoreNothingButTheSequenceGoesOn) {
    LogCapture log;
    Camera h;
    // A well-formed envelope without any of the expected answers, in contrast to the next
    // delivery, which is no XML at all. Both must let the sequence go on.
    const std::string empty = R"(<env:Envelope xmlns:env="e"><env:Body><x/></env:Body></env:Envelope>)";
    h.deliver(empty, ".STATUS", Dictionary::make());
    h.deliver("not xml at all <", ".CAPABILITY STATUS", Dictionary::make());
    h.deliver(empty, ".PROFILE STATUS", Dictionary::make());
    // The Uri element is present but empty, which counts as no answer: an empty stream path must
    // not be stored.
    h.deliver(R"(<e:Envelope xmlns:e="e" xmlns:trt="t" xmlns:tt="u"><e:Body><trt:GetStreamUriResponse><trt:MediaUri><tt:Uri></tt:Uri>
                 </trt:MediaUri></trt:GetStreamUriResponse></e:Body></e:Envelope>)",
              ".STREAM STATUS", Dictionary::make());
    // The chain stops after the profile step, because without a profile there is no token to ask a
    // stream for.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".CAPABILITY STATUS", ".PROFILE STATUS"}));
    EXPECT_TRUE(h.activity->updatedDevices.empty());
    for (const char* key : {"onvifdi", "onvifdc", "onvifp", "onvifstream"}) EXPECT_TRUE(h.stored(key).isNil()) << key;
    EXPECT_TRUE(log.contains("ONVIF reply is not XML"));
}

// Entities can refer to each other and multiply: b stands for eight times the ten letters of a, 80
// characters from a short text, and each further level would multiply again. A reply that declares
// them therefore stores no device information.
TEST(ONVIFFeedback, EntityDeclarationsAreRefused) {
    Camera h;
    h.deliver(R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>
                 <env:Envelope xmlns:env="e" xmlns:tds="t"><env:Body><tds:GetDeviceInformationResponse><tds:Model>&b;</tds:Model>
                 </tds:GetDeviceInformationResponse></env:Body></env:Envelope>)",
              ".STATUS", Dictionary::make());
    EXPECT_TRUE(h.stored("onvifdi").isNil());
}

// A reply cut short anywhere stores nothing.
TEST(ONVIFFeedback, TruncatedRepliesStoreNothing) {
    const Bytes bytes = readTranscriptFixture("onvif/stream-uri.xml");
    const std::string reply(bytes.begin(), bytes.end());
    // The loop stays below the position of the last '>', so even the longest piece lacks the end
    // of the closing tag and no piece is a complete document.
    const std::size_t end = reply.rfind('>');
    // One camera takes all the pieces, so a value stored by any of them would still be there at
    // the end.
    Camera h;
    for (std::size_t length = 0; length < end; length += 3) h.deliver(reply.substr(0, length), ".STREAM STATUS", Dictionary::make());
    EXPECT_TRUE(h.stored("onvifstream").isNil());
    EXPECT_TRUE(h.activity->updatedDevices.empty());
}

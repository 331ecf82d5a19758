/*
 * Sets up two device records, a player and a guide device, and lets a test read which requests
 * were queued for them. The constructor empties the shared status store, installs two code sets
 * that give each listed request a code, and only then fetches the player's controller, because a
 * controller keeps the codes it was made with. Requests wait in a controller's output array, from
 * which queued() makes one line of text each. The version and status helpers go through the same
 * shared store that the replies write to.
 */
#include "KodiFamilyHarness.h"

#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"

namespace {

// A follow-up request that is missing here has no code in either set, so add its name before a
// test expects to see it queued.
const char* const kKodiRequests[] = {
    ".VERSION STATUS", ".PLAYER STATUS", ".PLAYER ITEM STATUS", ".BROWSER SERVER STATUS", ".NOW PLAYING STATUS",
    ".BROWSER ALBUMS STATUS", ".BROWSER GENRES STATUS", ".BROWSER SONGS LIMITS STATUS", ".BROWSER MOVIES LIMITS STATUS",
    ".BROWSER TVSHOWS LIMITS STATUS", ".BROWSER FILES STATUS",
};

// The port is chosen at run time, so a test that compares URLs has to read it back from the
// record.
Dictionary kodiRecord(const char* codeSet, const char* uuid) {
    return Dictionary::make({{"uuid", uuid}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"}, {"codesetuuid", codeSet},
                             {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}});
}

// Gives lines such as ".BROWSER SONGS LIMITS STATUS param=0 param2=150". A param that is missing
// or not text adds nothing, and an entry without a name shows as "?".
std::vector<std::string> queued(const Dictionary& device) {
    std::vector<std::string> sent;
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(device));
    for (const Value& entry : controller->outputArray()) {
        std::string text = entry.objectForKey("name").asString().value_or("?");
        for (const char* key : {"param", "param2"})
            if (auto value = entry.objectForKey(key).asString()) text += std::string(" ") + key + "=" + *value;
        sent.push_back(text);
    }
    return sent;
}

}  // namespace

KodiFamilyHarness::KodiFamilyHarness(const char* codeSet)
    : ReceiverFamilyHarness(kodiRecord(codeSet, "KODI-1")), guide(kodiRecord(kCodeSetXBMC, "GUIDE-1")) {
    // The store is shared by the whole process, so a version or count left by an earlier test
    // would change what this one sends.
    DeviceStatus::shared().resetForTesting();
    MutableArray codeSets = MutableArray::make();
    // Both sets are installed whichever code set the player uses, since the guide record is built
    // with the Kodi one even beside a Plex player.
    for (const char* uuid : {kCodeSetXBMC, kCodeSetPlexHomeTheater}) {
        MutableDictionary codes = MutableDictionary::make();
        for (const char* request : kKodiRequests) codes.setObject(Value(std::string("REQ ") + request), request);
        codeSets.addObject(Value(Dictionary::make({{"uuid", uuid}, {"brand", "XBMC"}, {"cat", "Media Center"}, {"type", 13},
                                                   {"method", "http"}, {"codes", Value(codes.copy())},
                                                   {"codeSetMetadata", Value(Dictionary::make())}})));
    }
    EXPECT_TRUE(TovrinApplication::shared().syncUserCodes(Value(codeSets.copy())));
    // The controller made before the code set was installed knows none of the requests.
    TovrinApplication::shared().closeAllControllers();
    controller = TovrinApplication::shared().controllerForDevice(Value(device));
    activity->setGuideDevice(Value(guide));
}

std::vector<std::string> KodiFamilyHarness::sentToGuide() const { return queued(guide); }

void KodiFamilyHarness::knowVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) const {
    // A version reply is stored under this same key, so the family finds the version as if the
    // player had answered.
    DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", major}, {"minor", minor}, {"patch", patch}})),
                                                    Value(device), "serverVersionDict");
}

Value KodiFamilyHarness::status(const char* key) const { return DeviceStatus::shared().statusObjectForDevice(Value(device), key); }

std::string kodiFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("kodi/" + name);
    return std::string(bytes.begin(), bytes.end());
}

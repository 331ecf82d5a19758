/*
 * Sets up shared process state for one test and drives a real CommandParser without network
 * traffic. A test hands reply bytes to reply or replyFrom, the parser reads them against the
 * device's controller, and whatever it does shows up in two places: commands queued on that
 * controller, read with sent, and feedback collected by the recording delegate. Device status,
 * code sets, controllers and the library hooks belong to the process rather than to the object, so
 * the constructor prepares them and the destructor takes the hooks and controllers down again. Two
 * instances must therefore not be alive at once.
 */
#pragma once
// The setting of the DACP media-library tests: an iTunes library and an Apple TV with code sets
// whose requests a small fake library understands, an activity around them, a feedback parser with
// the media library installed, and the replies written by tests/fixtures/dacp/make-fixtures.pl.
//
//   DACPTestLibrary lib;                        // iTunes activity, nothing sent yet
//   lib.reply(".STATUS", lib.fixture("status.dmap"));
//   lib.sentNames();                            // the commands queued on the library's connection
//   lib.delegate.feedback                       // what the parser emitted

#include <memory>
#include <string>
#include <vector>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DACPLibraryHooks.h"
#include "medialibrary/DACPLibrary.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/TestFiles.h"

// These identify the two devices. The code set a device uses is named separately, by its
// codesetuuid.
inline constexpr const char* kDACPTestiTunesUUID = "ITUNES-1";
inline constexpr const char* kDACPTestAppleTVUUID = "ATV-1";

// The wire form of each command the tests send, as the fake library expects it.
inline Dictionary dacpTestCodes() {
    // The marks ##, $$ and ^^ stand where a command's arguments go, and @@ where the session id
    // goes. Both code sets are built from this one table, so a command added here becomes known to
    // iTunes and the Apple TV alike.
    return Dictionary::make({
        {".LOGIN STATUS", "GET /login?pairing-guid=0x0000000000000001"},
        {".SERVER INFO STATUS", "GET /server-info"},
        {".DATABASE STATUS", "GET /databases?session-id=@@"},
        {".PLAYLISTS STATUS", "GET /databases/##/containers?session-id=@@"},
        {".AIRPLAY STATUS", "GET /getspeakers?session-id=@@"},
        {".STATUS", "GET /ctrl-int/1/playstatusupdate?revision-number=1&session-id=@@"},
        {".NOW PLAYING ARTWORK STATUS", "GET /ctrl-int/1/nowplayingartwork?mw=320&mh=320&session-id=@@"},
        {".NOW PLAYING STATUS", "GET /databases/##/items?session-id=@@&query='dmap.itemid:$$'"},
        {".SERVER KEYBOARD STATUS", "GET /ctrl-int/1/getproperty?properties=dmcp.keyboard&session-id=@@"},
        {".PLAYLIST TRACK LIST STATUS", "GET /databases/##/containers/$$/items?session-id=@@"},
        {".ARTISTS STATUS", "GET /databases/##/groups?session-id=@@&group-type=artists"},
        {".ALBUMS FOR ARTIST STATUS", "GET /databases/##/groups?session-id=@@&group-type=albums&query='daap.songartist:$$'"},
        {".ARTWORK ITEM STATUS", "GET /databases/##/items/$$/extra_data/artwork?session-id=@@"},
        {".PLAYLIST SET", "GET /ctrl-int/1/playspec?database-spec='dmap.persistentid:##'&container-spec='dmap.persistentid:$$'&session-id=@@"},
        {".PLAYLIST QUEUE PLAYLIST ITEM SET",
         "GET /ctrl-int/1/playspec?container-item-spec='dmap.containeritemid:##'&container-spec='dmap.itemid:$$'&session-id=@@"},
        {".AIRPLAY SET", "GET /setspeakers?speaker-id=##&session-id=@@"},
        {".PLAY SET", "GET /ctrl-int/1/setproperty?dacp.playingtime=##&session-id=@@"},
        {".PLAYLIST ITEM SET", "GET /ctrl-int/1/playspec?database-spec='dmap.persistentid:##'&container-spec='dmap.persistentid:$$'&item-spec='dmap.itemid:^^'&session-id=@@"},
        {".PLAYLIST ITEMID SET", "GET /ctrl-int/1/playspec?container-spec='dmap.itemid:##'&item-spec='dmap.itemid:$$'&session-id=@@"},
        {".PLAYLIST QUEUE SONG ITEM SET", "GET /ctrl-int/1/cue?command=play&query='dmap.itemid:##'&container='$$'&session-id=@@"},
        {".PLAYLIST QUEUE ARTIST ITEM SET", "GET /ctrl-int/1/cue?command=play&query='dmap.itemid:##'&artist='$$'&session-id=@@"},
        {".PLAYLIST QUEUE ALBUM ITEM SET", "GET /ctrl-int/1/cue?command=play&query='dmap.itemid:##'&album='$$'&session-id=@@"},
        {".PLAYLIST QUEUE SINGLE SONG ITEM SET", "GET /ctrl-int/1/cue?command=play&query='dmap.itemid:##'&session-id=@@"},
        {".MOVIES STATUS", "GET /databases/##/containers/$$/items?session-id=@@&type=movies"},
        {".TV SHOWS STATUS", "GET /databases/##/containers/$$/items?session-id=@@&type=tvshows"},
        {".ALBUMS COUNT STATUS", "GET /databases/##/groups?session-id=@@&group-type=albums&include-sort-headers=0&meta=dmap.itemcount"},
        {".AUDIOBOOKS COUNT STATUS", "GET /databases/##/containers/$$/items?session-id=@@&type=audiobooks&meta=dmap.itemcount"},
        {".COMPOSERS COUNT STATUS", "GET /databases/##/browse/composers?session-id=@@&meta=dmap.itemcount"},
        {".GENRES COUNT STATUS", "GET /databases/##/browse/genres?session-id=@@&meta=dmap.itemcount"},
        {".SONGS COUNT STATUS", "GET /databases/##/containers/$$/items?session-id=@@&type=music&meta=dmap.itemcount"},
        {".MUSIC VIDEOS COUNT STATUS", "GET /databases/##/containers/$$/items?session-id=@@&type=musicvideos&meta=dmap.itemcount"},
        {".ALBUMS FOR COMPOSER COUNT STATUS", "GET /databases/##/groups?session-id=@@&group-type=albums&query='daap.songcomposer:$$'"},
        {".ARTISTS FOR GENRE COUNT STATUS", "GET /databases/##/groups?session-id=@@&group-type=artists&query='daap.songgenre:$$'"},
        {".ARTWORK GROUP STATUS", "GET /databases/##/groups/$$/extra_data/artwork?session-id=@@&group-type=albums"},
    });
}

// The uuid is that of the code set, not of a device. It has to equal the codesetuuid in a device
// record for that device to find its commands.
inline Dictionary dacpTestCodeSet(const char* uuid) {
    return Dictionary::make({{"uuid", uuid}, {"brand", "Test"}, {"cat", "Media"}, {"type", 23}, {"method", "dacp"},
                             {"codes", Value(dacpTestCodes())}, {"codeSetMetadata", Value(Dictionary::make())}});
}

class DACPTestLibrary {
public:
    // The Apple TV gets the port after the one iTunes gets: passing 5000 puts iTunes on 5000 and
    // the Apple TV on 5001. Status is reset first, so nothing recorded by an earlier test is seen
    // here.
    explicit DACPTestLibrary(std::uint16_t port = 1) {
        DeviceStatus::shared().resetForTesting();
        TovrinApplication::shared().syncUserCodes(
            Value(Array::make({Value(dacpTestCodeSet(kCodeSetITunes)), Value(dacpTestCodeSet(kCodeSetAppleTVDACP))})));
        iTunes = Dictionary::make({{"uuid", kDACPTestiTunesUUID}, {"method", "dacp"}, {"address", "127.0.0.1"},
                                   {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", kCodeSetITunes}});
        appleTV = Dictionary::make({{"uuid", kDACPTestAppleTVUUID}, {"method", "dacp"}, {"address", "127.0.0.1"},
                                    {"port", static_cast<std::int64_t>(port) + 1}, {"codesetuuid", kCodeSetAppleTVDACP}});
        activity = std::make_shared<FakeFeedbackActivityState>();
        // Needs the activity made just above, because playOn writes into it. The parser is created
        // afterwards and so starts with iTunes as the playing device and no guide device.
        playOn(iTunes, Value());
        parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
        DACPMediaLibrary::installIntoLowerLayers();
    }
    // The parser is detached first, while the delegate it was given is still alive. The shared
    // delegate is cleared before the controllers close, so closing them finds none to report to.
    // Clearing the hooks undoes installIntoLowerLayers, which would otherwise stay in force for
    // the next test.
    ~DACPTestLibrary() {
        parser->detach();
        CommandController::setSharedDelegate(nullptr);
        TovrinApplication::shared().closeAllControllers();
        DACPLibraryHooks::install(nullptr);
    }

    // The activity plays on `main`, browsing `guide` (nil: none).
    void playOn(const Dictionary& main, const Value& guide) {
        activity->setDevice(Value(main));
        activity->setGuideDevice(guide);
        // The list is built anew on each call, so a device from an earlier call is gone unless it
        // is passed again. playOn(appleTV, iTunes) leaves the Apple TV first and iTunes second.
        auto devices = MutableArray::make({Value(main)});
        if (guide) devices.addObject(guide);
        activity->setDevices(devices);
    }

    static Bytes fixture(const std::string& name) { return readFile(fixturesDirectory() / "dacp" / name); }

    // Looked up in the shared application, so sent reads the same controller that replyFrom hands
    // to the parser. The result is dereferenced at once, so the device must have a controller.
    CommandController& controllerOf(const Dictionary& device) {
        return *TovrinApplication::shared().controllerForDevice(Value(device));
    }

    void reply(const std::string& command, const Bytes& body, const Dictionary& params = Dictionary::make()) {
        replyFrom(iTunes, command, body, params);
    }
    // Takes the place of the connection: the body goes to the parser as if it had just arrived.
    // The params are those of the request being answered, which readers may need to tell one reply
    // from another.
    void replyFrom(const Dictionary& device, const std::string& command, const Bytes& body, const Dictionary& params = Dictionary::make()) {
        parser->parseReceived(Value(body), controllerOf(device), Value(device), Value(command), Value(params));
    }

    // The commands queued on a device's connection since the last call, "NAME param param2 param3".
    std::vector<std::string> sent(const Dictionary& device) {
        std::vector<std::string> names;
        // The queue is read but not emptied, and a per-device position marks what was already
        // returned. With three entries queued and a position of 1, this call returns the second
        // and third and moves the position to 3.
        const Array queued = controllerOf(device).outputArray();
        // A record that does not compare equal to iTunes counts against the Apple TV's position,
        // so pass one of the two members unchanged.
        std::size_t& seen = device == iTunes ? seeniTunes_ : seenAppleTV_;
        for (std::size_t i = seen; i < queued.count(); ++i) {
            const Value entry = queued.objectAtIndex(i);
            std::string line = entry.objectForKey("name").asString().value_or("?");
            for (const char* key : {"param", "param2", "param3"}) {
                // An argument without a string value is left out and leaves no gap, so a command
                // with just param and param3 reads "NAME a c".
                if (const auto text = entry.objectForKey(key).asString()) line += " " + *text;
            }
            names.push_back(line);
        }
        seen = queued.count();
        return names;
    }
    std::vector<std::string> sentNames() { return sent(iTunes); }

    // Keeps the order of emission. The pointers lead into delegate.feedback, so use them before
    // feeding another reply or clearing that list.
    std::vector<const RecordedFeedback*> feedbackWithCode(std::int32_t code) const {
        std::vector<const RecordedFeedback*> found;
        for (const auto& f : delegate.feedback) {
            if (f.code == code) found.push_back(&f);
        }
        return found;
    }

    Value status(const Dictionary& device, const char* key) { return DeviceStatus::shared().statusObjectForDevice(Value(device), key); }

    // A new object around the same parser on each call; it should not be kept longer than this
    // fixture.
    DACPLibrary library() { return DACPLibrary(*parser); }

    Dictionary iTunes = Dictionary::make();
    Dictionary appleTV = Dictionary::make();
    std::shared_ptr<FakeFeedbackActivityState> activity;
    // Declared before the parser, which was given its address, so that it is destroyed after this
    // fixture lets go of the parser.
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;

private:
    // Read positions for sent, one per device, so that reading one connection does not hide
    // commands on the other.
    std::size_t seeniTunes_ = 0;
    std::size_t seenAppleTV_ = 0;
};

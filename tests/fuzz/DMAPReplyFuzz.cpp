// The DMAP element reader and the DACP replies read with it: the flat walk over a body (headers,
// typed items, browse texts), the chapter decoder, and the whole reply reader of an iTunes library
// or Apple TV activity, on bodies whose lengths may lie.
//
// Input: [command] [activity: 0 iTunes, 1 Apple TV, 2 Apple TV playing from the iTunes library]
//        [body bytes...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/DMAPTaggedItems.h"
#include "fuzz/FuzzSupport.h"
#include "medialibrary/DACPLibrary.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/FakeFeedbackActivityState.h"

namespace {

// The first input byte, modulo the 16 entries, picks the command: 17 gives index 1, ".SERVER INFO
// STATUS". Adding or reordering entries changes what saved inputs mean.
constexpr const char* kDMAPFuzzCommands[] = {
    ".STATUS", ".SERVER INFO STATUS", ".DATABASE STATUS", ".PLAYLISTS STATUS", ".AIRPLAY STATUS", ".ARTISTS STATUS",
    ".ALBUMS COUNT STATUS", ".ARTISTS FOR GENRE COUNT STATUS", ".GENRES STATUS", ".PLAYLIST TRACK LIST STATUS",
    ".NOW PLAYING STATUS", ".TV SHOWS STATUS", ".MOVIES STATUS", ".ARTWORK ITEM STATUS", ".SERVER KEYBOARD STATUS", ".LOGIN STATUS",
};

// Says yes for every device, so that no reply is turned away for lack of interest in its device.
class DMAPFuzzDelegate : public CommandParserDelegate {
public:
    void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override { ++feedback; }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::size_t feedback = 0;
};

// A container is not skipped: its children come up as the next headers, so nesting needs no
// recursion. With 8-byte headers, a 20-byte body with a 12-byte container around a 4-byte item is
// walked to offset 8, then to 20.
void walkFlat(std::span<const std::uint8_t> body) {
    DMAPItemReader reader(body);
    std::size_t lastOffset = 0;
    while (auto item = reader.nextHeader()) {
        fuzzCheck(item->offset + item->length <= body.size(), "an item's payload lies inside the body");
        if (dacpIsContainerTag(item->tag)) {
            // The lowest bit of the length chooses between the two readings of an mlit: 13 is read
            // as a browse text, 12 is left as a container to walk into.
            if (item->tag == dmapTag("mlit") && (item->length & 1)) (void)reader.nextBrowseString(*item);
        } else {
            std::shared_ptr<DACPData> data;
            (void)reader.nextData(*item, data);
        }
        fuzzCheck(reader.offset() + reader.remaining() == body.size(), "offset and remaining add up to the body");
        // Strict progress is what ends the loop, even when an element claims a length of 0.
        fuzzCheck(reader.offset() > lastOffset, "every element moves the walk on");
        lastOffset = reader.offset();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    // The entry point runs once per input, but the installation must happen only once per process,
    // before the first parser is made.
    static const bool installed = [] {
        DACPMediaLibrary::installIntoLowerLayers();
        return true;
    }();
    (void)installed;
    FuzzInput input(data, size);
    const char* command = kDMAPFuzzCommands[input.takeByte() % std::size(kDMAPFuzzCommands)];
    const std::uint8_t activityKind = input.takeByte() % 3;
    const std::span<const std::uint8_t> body = input.rest();

    walkFlat(body);
    (void)DACPLibrary::dacpChapterData(body.data(), body.size());

    // Both devices are on the loopback address, so a connection tried for either stays on this
    // machine.
    const Dictionary iTunes = Dictionary::make({{"uuid", "FUZZ-ITUNES"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", 1},
                                                {"codesetuuid", kCodeSetITunes}});
    const Dictionary appleTV = Dictionary::make({{"uuid", "FUZZ-ATV"}, {"method", "dacp"}, {"address", "127.0.0.1"}, {"port", 2},
                                                 {"codesetuuid", kCodeSetAppleTVDACP}});
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setDevice(Value(activityKind == 0 ? iTunes : appleTV));
    if (activityKind == 2) activity->setGuideDevice(Value(iTunes));
    activity->setDevices(Array::make({Value(iTunes), Value(appleTV)}));
    DMAPFuzzDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(iTunes), "databaseId");
    // In kind 2 the activity's device is the Apple TV, yet the reply comes from iTunes, its guide
    // device; in kinds 0 and 1 the activity's own device replies.
    const Dictionary& replying = activityKind == 1 ? appleTV : iTunes;
    auto controller = CommandController::initWithDevice(replying, parser.get());
    const Dictionary params = Dictionary::make({{"param", "41"}, {"param2", "7"}});
    parser->parseReceived(Value(Bytes(body.begin(), body.end())), *controller, Value(replying), Value(command), Value(params));
    // The controller was given a plain pointer to the parser, and the parser one to the delegate
    // on this stack, so they are detached in that order while both targets still exist.
    controller->detach();
    parser->detach();
    // DeviceStatus is shared by the whole process; without this, status left by one input would
    // change how the next one runs and a failure might not repeat from its input alone.
    DeviceStatus::shared().removeAllStatusObjectsForDevice(Value(iTunes));
    DeviceStatus::shared().removeAllStatusObjectsForDevice(Value(appleTV));
    return 0;
}

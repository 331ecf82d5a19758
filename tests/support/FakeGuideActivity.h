/*
 * Answers a guide's questions from public fields that are read at each call, so a change shows at
 * the next question. Some answers are fixed and have no field: there is no receiver or progress
 * device, Dish and DirecTV are never the source, and playlists are always available. The guide
 * gets only a pointer to this object, so it has to outlive its use there.
 */
#pragma once
// An activity for a guide without an activity controller: its records and source flags are plain
// fields a test or benchmark sets; it has a feedback parser that reports to nobody.
//
//   FakeGuideActivity activity;
//   activity.iTunes = true;
//   guide.setActivityController(&activity);

#include <memory>
#include <vector>

#include "feedback/CommandParser.h"
#include "feedback/CommandParserRoutes.h"
#include "guide/GuideActivity.h"

class FakeGuideActivity final : public GuideActivity {
public:
    Value activity() const override { return activityRecord; }
    Value device() const override { return primary; }
    Value receiverDevice() const override { return Value(); }
    Value progressDevice() const override { return Value(); }
    Value guideDevice() const override { return guide; }
    Value shadowDevice() const override { return shadow; }
    Value radioDevice() const override { return radio; }
    // The list is built anew at each call, with the primary device first: by default it holds just
    // D-1, and two records in `otherDevices` make it three. The guide, shadow and radio records
    // appear only if a test adds them there too.
    Array devices() const override {
        MutableArray all = MutableArray::make({primary});
        for (const Value& device : otherDevices) all.addObject(device);
        return all.copy();
    }
    Value tunerArray() const override { return tuners; }
    // Returns a reference to the field, so it is valid only as long as this activity.
    const std::shared_ptr<CommandParser>& commandParser() const override { return parser; }
    std::shared_ptr<TovrinCodeSet> deviceCodeSet() const override { return nullptr; }
    // Does nothing, so the records stay as the test set them.
    void refreshDevice(std::string_view) override {}
    bool isiTunesSource() const override { return iTunes; }
    bool isXBMCSource() const override { return xbmc; }
    bool isPlexSource() const override { return plex; }
    bool isDishSource() const override { return false; }
    bool isTiVoSource() const override { return tivo; }
    bool isDirecTVSource() const override { return false; }
    bool isSonosSource() const override { return sonos; }
    bool isProxyDAAP() const override { return proxy; }
    bool hasDVR() const override { return dvr; }
    bool hasPlaylists() const override { return true; }
    bool hasServiceList() const override { return false; }
    bool hasRecording() const override { return false; }
    std::optional<std::string> receiverInputString() const override { return std::nullopt; }

    Value activityRecord = Value(Dictionary::make({{"uuid", "A-1"}}));
    Value primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", "CS-1"}}));
    // Nil until a test sets it, as are the tuners, shadow and radio.
    Value guide;
    Value tuners;
    // With a null delegate, an empty weak pointer for the state and a route table without entries,
    // the parser exists but has nowhere to deliver feedback.
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(
        nullptr, std::weak_ptr<FeedbackActivityState>(), std::make_shared<const std::vector<FeedbackRoute>>());
    bool iTunes = false, tivo = false, sonos = false, proxy = false;
    bool xbmc = false;
    // The Plex, VLC, Sonos and Kaleidescape browsing's devices and source.
    Value shadow, radio;
    Array otherDevices = Array::make();
    bool plex = false, dvr = false;
};

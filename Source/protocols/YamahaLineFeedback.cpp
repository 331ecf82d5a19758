// Yamaha receivers on a line connection: one "@UNIT:KEY=value" report per line.
//
//   "@MAIN:PWR=On"            power on, zone 1
//   "@ZONE2:VOL=-35.5"        volume of zone 2 in dB
//   "@MAIN:INP=HDMI1"         input of zone 1
//   "@TUN:BAND=AM"            the tuner band (kept in the parser for the frequency reports)
//   "@NETRADIO:SONG=Blue"     what is playing: into the activity's tuner record, then 3112
//
// Zone values other than power are believed for the receiver's own zone only while it is known to
// be on. Source reports count for the activity's main device only.

#include "protocols/YamahaLineFeedback.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

struct ZoneUnit {
    std::string_view prefix;
    std::int64_t zone;
};

constexpr std::array<ZoneUnit, 4> kZoneUnits = {{{"@MAIN:", 1}, {"@ZONE2:", 2}, {"@ZONE3:", 3}, {"@ZONE4:", 4}}};

constexpr std::array<std::string_view, 14> kSourceUnits = {
    "@PANDORA:", "@HDRADIO:", "@SIRIUS:", "@SIRIUSXM:", "@IPOD:", "@IPODUSB:", "@RHAP:",
    "@NAPSTER:", "@SPOTIFY:", "@USB:",    "@TUN:",     "@NETRADIO:", "@SERVER:", "@AIRPLAY:",
};

// A source report with a text value: the record key it fills and the feedback it reports.
struct SourceTextKey {
    std::string_view key;
    std::string_view recordKey;
    std::int32_t code;
    bool skipEmpty;
};

constexpr std::array<SourceTextKey, 9> kSourceTextKeys = {{
    {"SONG=", "trackName", FeedbackSongTitle, false},
    {"TRACK=", "trackName", FeedbackSongTitle, false},
    {"ALBUM=", "album", FeedbackAlbumTitle, false},
    {"STATION=", "channel", FeedbackStationName, true},
    {"CHNAME=", "channel", FeedbackStationName, true},
    {"ARTIST=", "artist", FeedbackArtistName, false},
    {"CATNAME=", "genre", FeedbackCategoryName, false},
    {"COMPOSER=", "artist", FeedbackComposerName, false},
    {"CHNUM=", "chnum", FeedbackChannelNumber, false},
}};

}  // namespace

void YamahaLineFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const Dictionary& device = reply.device;
    for (const ZoneUnit& unit : kZoneUnits) {
        if (!scanner.scanString(unit.prefix)) continue;
        const std::int64_t zone = unit.zone;
        if (scanner.scanString("PWR=")) {
            parser.incPower(scanner.scanString("On") ? 1 : 0, zone, device);
            return;
        }
        const auto controller = parser.activityController();
        const std::int64_t onStatus = controller ? controller->receiverOnStatus() : 0;
        if (onStatus != 1 && zone == parser.receiverZone()) return;
        if (scanner.scanString("VOL=")) {
            double volume = 0;
            if (scanner.scanDouble(&volume)) parser.incVolume(volume, zone, device);
            else TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "yamahaReceiverLineFeedback: no volume, ignoring: %@", scanner.string());
        } else if (scanner.scanString("MUTE=")) {
            parser.incMute(scanner.scanString("On") ? 1 : 0, zone, device);
        } else if (scanner.scanString("INP=")) {
            parser.incInput(Value(scanner.remainder()), zone, device);
        } else if (scanner.scanString("SOUNDPRG=")) {
            parser.incMode(Value(scanner.remainder()), device);
        }
        return;
    }

    if (!isMainDevice(parser, device)) return;
    bool isSource = false;
    for (std::string_view unit : kSourceUnits) {
        if (scanner.scanString(unit)) {
            isSource = true;
            break;
        }
    }
    if (!isSource) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "yamahaReceiverLineFeedback: unknown line, ignoring: %@", scanner.string());
        return;
    }

    MutableDictionary record = parser.tunerRecordCopy();
    bool handled = false;
    for (const SourceTextKey& key : kSourceTextKeys) {
        if (!scanner.scanString(key.key)) continue;
        handled = true;
        const Value value(scanner.remainder());
        if (key.skipEmpty && scanner.remainder().empty()) break;
        record.setObject(value, key.recordKey);
        parser.incFeedbackParam(key.code, Value(), value, device, 0);
        break;
    }
    if (!handled) {
        const bool am = parser.familyState<YamahaLineFeedback::State>().receiverAM;
        if ((!am && scanner.scanString("FMFREQ=")) || (am && scanner.scanString("AMFREQ="))) {
            const Value value(scanner.remainder());
            record.setObject(value, "chnum");
            parser.incFeedbackParam(FeedbackChannelNumber, Value(), value, device, 0);
        } else if (scanner.scanString("BAND=")) {
            const bool fm = scanner.scanString("FM");
            parser.familyState<YamahaLineFeedback::State>().receiverAM = !fm;
            record.setObject(Value(fm ? "FM" : "AM"), "channel");
        } else if (scanner.scanString("LINE")) {
            std::int64_t n = 0;
            if (scanner.scanInteger(&n) && n >= 1 && n <= static_cast<std::int64_t>(kTunerDisplayLines) &&
                scanner.scanString("TXT=")) {
                MutableArray lines = displayLinesCopy(record);
                lines.replaceObjectAtIndex(static_cast<std::size_t>(n - 1), Value(trimmedWhitespace(scanner.remainder())));
                record.setObject(lines.copy(), "lines");
            }
        } else if (scanner.scanString("CURRLINE=")) {
            std::int64_t n = 0;
            // The remainder keeps the sign of n - 1, as the receiver's own numbering expects.
            if (scanner.scanInteger(&n) && n > INT64_MIN) record.setObject(Value((n - 1) % 8), "lineselect");
        }
    }
    parser.storeTunerRecord(record);
    parser.incTunerUpdate(device);
}

// The status XML of Yamaha and Denon receivers over HTTP.
//
//   Yamaha   <YAMAHA_AV rsp="GET" RC="0"><Main_Zone><Basic_Status><Power_Control><Power>On</Power>...
//            <Volume><Lvl><Val>-255</Val><Exp>1</Exp><Unit>dB</Unit></Lvl><Mute>Off</Mute></Volume>...
//   Denon    <item><Power><value>ON</value></Power><MasterVolume><value>-35.5</value></MasterVolume>...
//            <szLine><value>Jazz FM</value>...</szLine><chFlag><value>s</value>...</chFlag>
//
// The status is read with the shared HTTP scanner in the order the receivers write it; missing
// elements are skipped. Receiver values carry {"zone": zone}; the display lines of the network and
// tuner sources go into the activity's tuner record (feedback 3112).

#include "protocols/ReceiverXMLStatusFeedback.h"

#include <string>
#include <string_view>

#include "config/TovrinDevice.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/HTMLEntities.h"
#include "foundation/UnicodeText.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

// Reading conventions of the status documents:
//   scan  skip the token when it stands at the scan location;
//   find  move to the token's next occurrence, or stay when there is none;
//   value the text from the location up to the next "<".
class StatusReader {
public:
    StatusReader(Scanner& scanner, const CharacterSet* stopSet)
        : scanner_(scanner),
          stopSet_(stopSet ? *stopSet : CharacterSet::characterSetWithCharactersInString("<")) {}

    bool scan(std::string_view token) { return scanner_.scanString(token); }

    bool find(std::string_view token) {
        const std::size_t location = scanner_.scanLocation();
        scanner_.scanUpToString(token);
        if (scanner_.remainder().empty()) {
            scanner_.setScanLocation(location);
            return false;
        }
        return true;
    }

    bool findAndScan(std::string_view token) { return find(token) && scan(token); }

    // The element counts only when it occurs somewhere in the document.
    bool findFromStart(std::string_view token) {
        scanner_.setScanLocation(0);
        return findAndScan(token);
    }

    std::optional<std::string> value() {
        std::string text;
        if (!scanner_.scanUpToCharactersFromSet(stopSet_, &text)) return std::nullopt;
        return text;
    }

    void rewind() { scanner_.setScanLocation(0); }
    Scanner& scanner() { return scanner_; }

private:
    Scanner& scanner_;
    CharacterSet stopSet_;
};

std::int64_t receiverOnStatus(const CommandParser& parser) {
    const auto controller = parser.activityController();
    return controller ? controller->receiverOnStatus() : 0;
}

// Receiver values go out with the reply's command and parameters and {"zone": zone}.
struct ReceiverReport {
    CommandParser& parser;
    const FeedbackReply& reply;
    std::int64_t zone;

    void operator()(std::int32_t code, const Value& value) const {
        parser.incomingFeedback(code, value, reply.device, reply.command, reply.params, zoneParams(zone));
    }
    // A volume reading while the receiver is not known to be on leaves its power state undetermined.
    void volume(double dB) const {
        (*this)(FeedbackVolume, Value(dB));
        if (receiverOnStatus(parser) != 1) (*this)(FeedbackReceiverPowerState, Value(-1));
    }
};

Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

void yamahaStatus(CommandParser& parser, StatusReader& r, const FeedbackReply& reply) {
    r.scan("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    r.scan("<YAMAHA_AV rsp=\"GET\" RC=\"0\">");
    std::int64_t zone = 0;
    if (r.scan("<Main_Zone>")) zone = 1;
    else if (r.scan("<Zone_2>")) zone = 2;
    else if (r.scan("<Zone_3>")) zone = 3;
    else if (r.scan("<Zone_4>")) zone = 4;
    const ReceiverReport report{parser, reply, zone};
    if (!r.scan("<Basic_Status>")) return;

    if (r.scan("<Power_Control><Power>")) {
        report(FeedbackPower, Value(r.value() == "On" ? 1 : 0));
        r.scan("</Power>");
        if (r.scan("<Sleep>")) {
            r.value();
            r.scan("</Sleep>");
        }
        r.scan("</Power_Control>");
    }

    // The volume element may stand anywhere in the document.
    const std::size_t afterPower = r.scanner().scanLocation();
    r.rewind();
    if (!r.find("<Volume><Lvl><Val>")) r.scanner().setScanLocation(afterPower);
    if (r.scan("<Volume><Lvl><Val>") || r.scan("<Vol><Lvl><Val>")) {
        std::int64_t tenths = 0;
        if (r.scanner().scanInteger(&tenths)) report.volume(static_cast<double>(tenths) / 10.0);
        r.scan("</Val><Exp>1</Exp><Unit>dB</Unit></Lvl>");
    }

    if (r.findAndScan("<Mute>")) {
        report(FeedbackMute, Value(r.value() == "On" ? 1 : 0));
        if (!r.scan("</Mute></Volume>")) r.scan("</Mute></Vol>");
    }

    r.rewind();
    std::optional<std::string> input;
    if (r.findAndScan("<Input><Input_Sel>")) {
        input = r.value();
        r.scan("</Input_Sel>");
    }
    if (r.scan("<Current_Input_Sel_Item><Param>")) {
        if (r.findAndScan("<Title>")) {
            if (const auto title = r.value()) report(FeedbackInput, Value(*title));
        }
    } else if (r.scan("<Input_Sel_Title>")) {
        if (const auto title = r.value()) report(FeedbackInput, Value(*title));
        r.scan("</Input_Sel_Title></Input>");
    } else {
        report(FeedbackInput, optionalText(input));
    }

    r.find("<Sound_Program>");
    if (r.scan("<Sound_Program>") || r.scan("<Surr><Pgm_Sel>")) {
        if (r.scan("<Straight>")) {
            r.value();
            r.scan("</Straight>");
        }
        r.scan("<Pgm>");
        if (const auto program = r.value()) report(FeedbackMode, Value(*program));
        r.scan("</Pgm>");
        r.scan("</Pgm_Sel></Surr>");
    }
    r.scan("</Basic_Status></Main_Zone></YAMAHA_AV>");
}

// "<Element><value>" anywhere in the document (white space between the two allowed), then its value.
std::optional<std::string> denonValue(StatusReader& r, std::string_view element) {
    if (!r.findFromStart(element) || !r.scan("<value>")) return std::nullopt;
    return r.value();
}

void denonDisplayLines(CommandParser& parser, StatusReader& r, const ReceiverReport& report) {
    MutableDictionary record = parser.tunerRecordCopy();
    MutableArray lines = displayLinesCopy(record);
    bool changed = false;
    for (std::size_t i = 0; i < kTunerDisplayLines && r.scan("<value>"); ++i) {
        // The receiver escapes its texts twice.
        const std::string text = stringByDecodingHTMLEntities(stringByDecodingHTMLEntities(r.value().value_or("")));
        if (lines.objectAtIndex(i) != Value(text)) {
            lines.replaceObjectAtIndex(i, Value(text));
            changed = true;
        }
        r.scan("</value>");
    }
    record.setObject(lines.copy(), "lines");

    std::optional<std::int64_t> selected;
    if (r.findAndScan("<chFlag>")) {
        for (std::size_t i = 0; i < kTunerDisplayLines && r.scan("<value>"); ++i) {
            if (r.value().value_or("").find('s') != std::string::npos) selected = static_cast<std::int64_t>(i);
            r.scan("</value>");
        }
    }
    if (selected) record.setObject(Value(*selected), "lineselect");
    else record.removeObjectForKey("lineselect");

    // New lines without new art: the old cover belongs to what played before.
    if (changed && r.findAndScan("<Art>") && !r.scan("<value>1</value>")) record.removeObjectForKey("jacketimage");
    report(FeedbackTunerUpdate, Array::make({record.copy()}));
}

void denonStatus(CommandParser& parser, StatusReader& r, const FeedbackReply& reply) {
    const ReceiverReport report{parser, reply, TovrinDevice::receiverZoneForDevice(reply.device)};
    if (const auto power = denonValue(r, "<Power>")) {
        const bool on = *power == "ON";
        report(FeedbackPower, Value(on ? 1 : 0));
        if (!on) return;
    }

    auto input = denonValue(r, "<InputFuncSelectMain>");
    if (!input) input = denonValue(r, "<InputFuncSelect>");
    if (input) report(FeedbackInput, Value(*input));

    auto mode = denonValue(r, "<selectSurround>");
    if (!mode) mode = denonValue(r, "<SurrMode>");
    if (mode) report(FeedbackMode, Value(trimmedWhitespace(*mode)));

    if (const auto volume = denonValue(r, "<MasterVolume>")) {
        if (*volume == "--") {
            report(FeedbackVolume, Value(-80.0));
        } else {
            Scanner number(*volume);
            double dB = 0;
            if (number.scanDouble(&dB)) report.volume(dB);
        }
    }

    if (const auto mute = denonValue(r, "<Mute>")) report(FeedbackMute, Value(*mute == "off" ? 0 : 1));

    if (r.findFromStart("<szLine>")) denonDisplayLines(parser, r, report);
}

}  // namespace

void ReceiverXMLStatusFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    StatusReader reader(scanner, reply.stopSet);
    const auto brand = reply.device.stringForKey("brand");
    if (brand == "Yamaha") yamahaStatus(parser, reader, reply);
    else if (brand == "Denon") denonStatus(parser, reader, reply);
}

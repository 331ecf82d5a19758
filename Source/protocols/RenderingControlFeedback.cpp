// UPnP rendering-control replies ("<CurrentVolume>12</CurrentVolume>", "<CurrentMute>0</CurrentMute>",
// "<CurrentBrightness>..", "<CurrentContrast>.."). Each element is looked for from the start of
// the reply, so their order does not matter. A TV that stands in as the shadow of the activity's
// main device reports for the main device.

#include "protocols/RenderingControlFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "feedback/CommandParser.h"

namespace {

bool findFromStart(Scanner& scanner, std::string_view element) {
    scanner.setScanLocation(0);
    scanner.scanUpToString(element);
    return scanner.scanString(element);
}

std::optional<int> integerElement(Scanner& scanner, std::string_view element) {
    int value = 0;
    if (!findFromStart(scanner, element) || !scanner.scanInt(&value)) return std::nullopt;
    return value;
}

std::optional<std::string> textElement(Scanner& scanner, std::string_view element, const CharacterSet& stopSet) {
    std::string text;
    if (!findFromStart(scanner, element) || !scanner.scanUpToCharactersFromSet(stopSet, &text)) return std::nullopt;
    return text;
}

}  // namespace

void RenderingControlFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    Value device(reply.device);
    if (context.codeSet == kCodeSetSamsungTVRenderingControl &&
        parser.shadowDevice().objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetSamsungTVRenderingControl)) {
        device = parser.device();
    }
    static const CharacterSet lessThan = CharacterSet::characterSetWithCharactersInString("<");
    const CharacterSet& stopSet = reply.stopSet ? *reply.stopSet : lessThan;
    if (auto volume = integerElement(scanner, "<CurrentVolume>")) parser.incVolume(*volume, 0, device);
    if (auto mute = integerElement(scanner, "<CurrentMute>")) parser.incMute(*mute, 0, device);
    if (auto brightness = textElement(scanner, "<CurrentBrightness>", stopSet))
        parser.incFeedbackParam(FeedbackScreenBrightness, Value(), Value(*brightness), device, 0);
    if (auto contrast = textElement(scanner, "<CurrentContrast>", stopSet))
        parser.incFeedbackParam(FeedbackScreenContrast, Value(), Value(*contrast), device, 0);
}

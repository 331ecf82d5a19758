/*
 * Supplies the English texts for option values, feedback codes and default rooms, and composes the
 * label shown for a command. Option texts are found by list position, feedback names by searching
 * code and name pairs. The command label takes the first route that fits: a title in the request,
 * then a code-set command with its parameters, then a tracked power toggle, and otherwise the
 * host's visible command text. The host supplies codes, manifests and parameter formatting; this
 * code decides which parameters appear and in what order.
 */
#include "config/TovrinStrings.h"

#include <array>
#include <utility>

#include "config/CommandLabelHost.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"

namespace {

// Option values are positions in these lists.
constexpr auto kDelayOptions = std::to_array<std::string_view>({
    "None",        "100 ms",    "200 ms",     "300 ms",     "400 ms",     "500 ms",     "750 ms",    "1 second",
    "1.5 seconds", "2 seconds", "3 seconds",  "5 seconds",  "7.5 seconds", "10 seconds", "15 seconds", "20 seconds",
    "25 seconds",  "30 seconds", "1 minute",  "2 minutes",  "3 minutes",  "5 minutes",
});

// Inserting or reordering entries changes the meaning of existing values, since 3 means "100 ms"
// purely by position. New entries belong at the end.
constexpr auto kRepeatOptions = std::to_array<std::string_view>({
    "None",   "Constant", "Progressive", "100 ms",  "200 ms",  "300 ms",  "400 ms",
    "500 ms", "750 ms",   "1000 ms",     "1500 ms", "2000 ms", "3000 ms", "5000 ms",
});

constexpr auto kURLOpenOptions = std::to_array<std::string_view>({"Silently", "in Safari", "in Veltis Control"});

constexpr auto kDISHTimerTypes =
    std::to_array<std::string_view>({"Once", "Weekly", "Monday - Friday", "Daily", "All Episodes", "New Episodes"});

// Codes are sparse, so they are stored beside their names rather than used as positions. Receiver
// input and mode (1, 2) have texts distinct from the general ones (25, 26).
constexpr std::pair<std::int64_t, std::string_view> kFeedbackNames[] = {
    {1, "Input (Receiver)"},  {2, "Mode (Receiver)"},   {3, "Mute"},
    {4, "Volume"},            {5, "Power"},             {25, "Input"},
    {26, "Mode"},             {27, "Sensor"},           {50, "3D Status"},
    {500, "Channel"},         {501, "Channel Number"},  {502, "Show Title"},
    {503, "Episode Title"},   {504, "Rating"},          {1000, "Brightness"},
    {1002, "Hue"},            {1003, "Saturation"},     {1005, "Screen Brightness"},
    {1006, "Screen Contrast"}, {1007, "Shade Height"},  {1200, "Locked"},
    {3000, "Song Title"},     {3001, "Album Title"},    {3002, "Station Name"},
    {3003, "Artist Name"},    {3004, "Category Name"},  {3005, "Composer Name"},
    {7005, "Away Mode"},      {7008, "Button Press"},   {7009, "Button Release"},
    {7010, "Smoke Alarm Status"}, {7011, "CO2 Alarm Status"},
};

constexpr auto kDefaultRoomNames = std::to_array<std::string_view>({
    "Basement",    "Bathroom",        "Bedroom",        "Den",    "Dining Room", "Family Room", "Front Door", "Garage",
    "Great Room",  "Guest Room",      "Gym",            "Kitchen", "Living Room", "Lounge",     "Master Bathroom",
    "Master Bedroom", "Media",        "Office",         "Patio",  "Playroom",    "Pool",        "Study",      "Theater",
});

// Parameter placeholders in a code-set command text.
constexpr std::string_view kFirstParameter = "##";
// A parameter appears in the label only if its placeholder occurs in the command's code, so a
// value the code does not use stays hidden.
constexpr std::string_view kSecondParameter = "$$";
constexpr std::string_view kThirdParameter = "^^";

// Manifest items of this parameter format are areas; of any other, outputs.
constexpr std::int64_t kAreaParamFormat = 2103;
// The parameter format of the receivers isOnkyo200DBModel recognises.
constexpr std::int64_t kOnkyo200DBParamFormat = 11;

// The size is deduced from the list, so adding an entry widens the accepted range by itself. For
// the 22 delay texts, 21 gives "5 minutes" and 22 gives nothing.
template <std::size_t N>
std::optional<std::string> optionText(const std::array<std::string_view, N>& texts, std::int64_t value) {
    // The negative test must come first, because the cast would turn a negative value into a huge
    // one.
    if (value < 0 || static_cast<std::uint64_t>(value) >= N) return std::nullopt;
    return std::string(texts[static_cast<std::size_t>(value)]);
}

// An absent parameter leaves the label untouched; "25" turns "Volume" into "Volume (25)". Repeated
// calls add separate brackets in call order.
void appendParameter(std::string& label, const std::optional<std::string>& parameter) {
    if (parameter) label += stringWithFormat(" (%@)", *parameter);
}

}  // namespace

std::optional<std::string> TovrinStrings::getDelayOptionString(std::int64_t value) { return optionText(kDelayOptions, value); }

std::optional<std::string> TovrinStrings::getRepeatOptionString(std::int64_t value) { return optionText(kRepeatOptions, value); }

std::optional<std::string> TovrinStrings::getURLOpenOptionString(std::int64_t value) { return optionText(kURLOpenOptions, value); }

std::optional<std::string> TovrinStrings::getDISHTimerTypeString(std::int64_t value) { return optionText(kDISHTimerTypes, value); }

// Codes without an entry, such as 6, get the fallback text, so callers always have something to
// show.
std::string TovrinStrings::feedbackName(std::int64_t code) {
    for (const auto& [feedbackCode, name] : kFeedbackNames) {
        if (feedbackCode == code) return std::string(name);
    }
    return "Unknown Feedback";
}

// A new array is built on each call, in the order of the list above.
Array TovrinStrings::getDefaultRoomNameArray() {
    MutableArray names = MutableArray::make();
    for (const std::string_view name : kDefaultRoomNames) names.addObject(Value(name));
    return names.copy();
}

std::optional<std::string> TovrinStrings::hkValueStringForNumber(const Value& number, const Value& type) {
    (void)number, (void)type;
    return std::nullopt;
}

std::string TovrinStrings::commandLabel(const CommandLabelRequest& request) {
    CommandLabelHost& host = CommandLabelHost::current();
    const std::string& command = request.command;

    // A non-empty title wins over everything below and is attached to the raw command, not the
    // host's visible text. Title "News" with creator "Ann" adds " (News - Ann)"; without a creator
    // it adds " (News)".
    if (const std::optional<std::string> title = request.dict.stringForKey("title"); title && !title->empty()) {
        const Value creator = request.dict.objectForKey("creator");
        const std::string byCreator = creator.isNil() ? std::string() : stringWithFormat(" - %@", creator);
        return command + stringWithFormat(" (%@%@)", *title, byCreator);
    }

    std::string label = host.userVisibleCommand(command);
    // Commands with either prefix are looked up in the device's codes; all others skip to the
    // power check at the end.
    if (command.starts_with('.') || command.starts_with('+')) {
        const std::optional<std::string> code = host.codeForCommand(request.device, command).asString();
        if (!code) {
            // These four can carry a parameter worth showing even though no code text was found,
            // so there is no placeholder to test and the value is appended as given.
            if (command == "+WAKE ON LAN" || command == "+DIAL APP LAUNCH" || command == "+DIAL APP PLAY" ||
                command == "+DIAL APP CLOSE") {
                appendParameter(label, request.param1);
            }
            return label;
        }
        // Not constant, because the first-parameter step may replace it and the later parameters
        // are then normalised with the replacement.
        std::int64_t format = host.paramFormat(command, request.device);
        if (request.param1 && code->find(kFirstParameter) != std::string::npos) {
            std::optional<std::string> parameter = request.param1;
            const Value manifest = host.manifestFromDevice(request.device, format);
            if (!manifest.isNil()) {
                // With a manifest the parameter is treated as an address and replaced by the
                // item's name. If no name is found, the address itself stays as the text.
                const std::optional<std::string> itemName = format == kAreaParamFormat
                                                                ? host.areaNameForAddress(*parameter, manifest)
                                                                : host.outputNameForAddress(*parameter, manifest);
                if (itemName) parameter = itemName;
            } else {
                // Reached only without a manifest. The format must be switched before normalising,
                // since it is passed to that call.
                if (TovrinConfiguration::isOnkyo200DBModel(Value(request.device))) format = kOnkyo200DBParamFormat;
                parameter = host.normalizeParamString(parameter, 0, format);
            }
            // The first parameter has this extra condition on the request; the second and third
            // are appended without it.
            if (request.manifest) appendParameter(label, parameter);
        }
        if (request.param2 && code->find(kSecondParameter) != std::string::npos) {
            // The middle argument is the zero-based parameter position: 0, 1 and 2 for the first,
            // second and third.
            appendParameter(label, host.normalizeParamString(request.param2, 1, format));
        }
        if (request.param3 && code->find(kThirdParameter) != std::string::npos) {
            appendParameter(label, host.normalizeParamString(request.param3, 2, format));
        }
        return label;
    }

    // The presence of the key is enough; its value is not read. The label names the result of the
    // toggle, so a device that is on shows "Power Off (Track State)".
    if (command == "POWER TOGGLE" && request.device.containsKey("trackpower")) {
        return stringWithFormat("%@ (Track State)", request.power ? "Power Off" : "Power On");
    }
    return label;
}

// Channel tuning and channel state: the live and last tuned channel, tuning by the direct channel
// command or by digits, the TiVo's refused channel change, and the TV service lists with the
// services opened last.
#include <algorithm>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "guide/GuideActivity.h"
#include "guide/GuideCodeSets.h"
#include "guide/GuideDelegate.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "protocols/DISHChannelMap.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Continues the search behind the inserted text, so a replacement that contains `from` is not
// replaced again: "." to "-" turns "5.1" into "5-1". `from` must not be empty, since an empty
// needle matches at each position and the loop would not end.
std::string guideChannelReplaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// The services file of a device; nothing unless its uuid has UUID syntax, so a device's record
// never names another file.
std::optional<std::string> guideServicesPath(const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid || !isPlainUUID(*uuid)) return std::nullopt;
    return TovrinApplication::shared().applicationCachesDirectory() + "/services-" + *uuid;
}

// A file that is absent, unreadable or holds something other than an array gives an empty list, so
// callers handle a first use and a damaged file alike.
MutableArray guideReadServices(const std::string& path) {
    const std::optional<Bytes> data = AtomicFile::read(path);
    if (!data) return MutableArray::make();
    const Value list = PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::MutableContainers);
    if (const auto array = list.asMutableArray()) return *array;
    return MutableArray::make();
}

// Rewrites the whole file, readable and writable by its owner alone. A failure is logged and not
// reported back, so callers carry on as if the times were stored.
void guideWriteServices(const std::string& path, const Array& services) {
    const std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(Value(services), PropertyListFormat::Binary);
    if (!data || !AtomicFile::write(path, *data, 0600)) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "services: cannot write %@", Value(path));
}

// The empty check is needed because all_of is true for an empty range.
bool guideOnlyDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void GuideDelegate::incLiveChannel(const std::optional<std::string>& channel) {
    // An unchanged channel is not sent to the view again. The test leaves out a missing channel,
    // so clearing reaches the view on each call, as an empty string.
    if (channel && liveChannel_ == channel) return;
    liveChannel_ = channel;
    if (GuideViewControllerProtocol* view = guideView()) view->incLiveChannel(channel.value_or(""));
}

// Keeps two copies: lastChannelHit_, which forceChannelChange reads, and a published one that is
// written under publishedLock_.
void GuideDelegate::setLastChannelHit(const std::optional<std::string>& channel) {
    lastChannelHit_ = channel;
    {
        // The inner block releases the lock before the defaults and the view are touched, so
        // neither call runs while it is held.
        std::lock_guard lock(publishedLock_);
        publishedLastChannelHit_ = channel;
    }
    // With this code set a hit sends no command from guideViewControllerChannelHit, so the chosen
    // channel is taken as the live one here and stored. A missing channel stores a nil value under
    // the key.
    if (codeSetUUID() == std::optional<std::string>(kCodeSetHDHomeRun)) {
        UserDefaults::standardUserDefaults().setObject(channel ? Value(*channel) : Value(), "lchannel");
        incLiveChannel(channel);
    }
}

void GuideDelegate::forceChannelUpdate() {
    const Value guide = guideDevice();
    // The request goes to the guide device when the code set matches and such a device exists; in
    // other cases it goes to the primary device.
    const bool toGuide = codeSetUUID() == std::optional<std::string>(kCodeSetSonyBluRay2012) && !guide.isNil();
    sendToDevice(".CHANNELS STATUS", toGuide ? guide : device(), std::nullopt);
}

void GuideDelegate::incChannelFailed(const std::optional<std::string>& reason) {
    TovrinApplication& application = TovrinApplication::shared();
    // A failure that arrives while an alert is up is dropped, not queued.
    if (application.isShowingAlert()) return;
    const std::string message =
        reason == std::optional<std::string>("NO_LIVE")
            ? "TiVo was not able to change the channel because it is not live.\nTap Force to force the channel change."
            : "TiVo couldn't change the channel: " + reason.value_or("") + "\nTap Force to force the channel change.";
    // Force reads lastChannelHit_ when the button is tapped, so a channel hit recorded in the
    // meantime is the one that gets forced.
    showActionSheet("forceChannelChange", {SheetButton{"Force", 2, [this] { forceChannelChange(); }}, SheetButton{"Cancel", 3, nullptr}}, message,
                    "Channel Change Blocked");
}

// Depends on an earlier setLastChannelHit; without a recorded channel nothing is sent. LIVE TV
// goes first because a refusal can mean that the box is not showing live television, as the
// NO_LIVE message says.
void GuideDelegate::forceChannelChange() {
    if (!activityController_ || !lastChannelHit_) return;
    const Value primary = device();
    sendCodeToDevice("LIVE TV", "LIVE TV", primary, std::nullopt, 1.0);
    sendCodeToDevice(".CHANNEL FORCE", "CHANNEL FORCE", primary, Dictionary::make({{"param", *lastChannelHit_}}), 0);
}

void GuideDelegate::guideViewControllerChannelHit(GuideViewControllerProtocol* view, const std::optional<std::string>& channelIn,
                                                  const Value& target) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "guideViewController channelHit: %@", channelIn ? Value(*channelIn) : Value());
    if (!channelIn || !activityController_) return;
    std::string channel = *channelIn;
    const std::optional<std::string> targetCodeSet = target.objectForKey("codesetuuid").asString();
    // Decided on the target's own code set and ahead of the controller lookup, so this way works
    // without a connection.
    if (targetCodeSet == kCodeSetHDHomeRun) {
        setLastChannelHit(channel);
        return;
    }
    const std::optional<Dictionary> record = target.asDictionary();
    // The controller is looked up when the target is a dictionary, so past the check below
    // `record` holds a value and can be dereferenced.
    const auto controller = record ? TovrinApplication::shared().controllerForDevice(target) : nullptr;
    if (!controller) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "guideViewController channelHit: no connection for %@", target.objectForKey("uuid"));
        return;
    }
    // The activity's code set belongs to the primary device. Another target gets the set looked up
    // from its own record, so the codes fit the device that receives them. The result can be null,
    // which the uses below allow for.
    std::shared_ptr<TovrinCodeSet> codeSet = activityController_.load()->deviceCodeSet();
    if (!haveSameUUID(target, device())) codeSet = TovrinApplication::shared().codeSetLookup(*record);
    const Value setCode = codeSet ? codeSet->codeWithName(".CHANNEL SET") : Value();
    // In a view that lists items, a target with neither a ".CHANNEL SET" code nor channel commands
    // gets no digits at all.
    if (setCode.isNil() && view && view->favoritesType() == 1 && (!codeSet || !codeSet->hasChannelCommands())) return;

    const std::optional<std::string> primaryCodeSet = codeSetUUID();
    // A target with a tsn is keyed digit by digit even if its code set has ".CHANNEL SET".
    const bool byTSN = isNonEmptyString(target.objectForKey("tsn"));
    if (!byTSN && !setCode.isNil()) {
        MutableDictionary params = MutableDictionary::make();
        // The form of the number follows the primary device's code set or brand, not the target's.
        // Here "5.1" goes out as "5-1".
        if (primaryCodeSet == kCodeSetTiVo || primaryCodeSet == kCodeSetLGWebOS) {
            channel = guideChannelReplaced(channel, ".", "-");
        } else if (brand() == std::optional<std::string>("DirecTV")) {
            // "5.1" becomes "5&minor=1", so a single parameter carries both numbers.
            channel = guideChannelReplaced(channel, ".", "&minor=");
        } else if (primaryCodeSet == kCodeSetDISH) {
            // The channel is swapped for its service ID when the parser yields one; otherwise it
            // is sent as it was chosen.
            if (const std::shared_ptr<CommandParser>& parser = activityController_.load()->commandParser())
                if (std::optional<std::string> service = dishChannelServiceID(*parser, channel)) channel = *service;
            // The connection ID stored for the target travels as param2, and is left out when it
            // is missing or empty.
            const Value connection = DeviceStatus::sharedDeviceStatus().statusObjectForDevice(target, "dishConnectionID");
            if (isNonEmptyString(connection)) params.setObject(connection, "param2");
        }
        // Recorded after the rewriting and before the send: forceChannelChange then repeats the
        // form that was sent, such as "5-1", and the value is in place before a refusal of this
        // command can arrive.
        setLastChannelHit(channel);
        params.setObject(Value(channel), "param");
        controller->sendRawCommand(setCode, Value(), Value(), "CHANNEL SET", record, CommandSendOptions{}, params.copy());
        return;
    }

    // Keyed digit by digit; the last tuned channel stays as it was.
    if (primaryCodeSet == kCodeSetChannelStatusPlayer || primaryCodeSet == kCodeSetLiveTVKeyedBox || primaryCodeSet == kCodeSetTiVo) {
        // The digit loop knows the separator only as ".", so "5-1" has to become "5.1" first; a
        // dash left in would ask for a code named "DIGIT -".
        channel = guideChannelReplaced(channel, "-", ".");
        // LIVE TV comes ahead of the digits, with a quarter of a second after it before the first
        // one.
        controller->sendRawCommand(codeSet ? codeSet->codeWithName("LIVE TV") : Value(), Value(), Value(), "LIVE TV", record,
                                   CommandSendOptions{.postDelay = 0.25}, std::nullopt);
    }
    const std::string changeType = target.objectForKey("channelchangetype").asString().value_or("");
    // rfind limited to position 0 tests for a prefix, so both "zeroprefix" and "zeroprefix4"
    // count.
    const bool zeroPrefix = changeType.rfind("zeroprefix", 0) == 0;
    if (zeroPrefix && guideOnlyDigits(channel)) {
        // "zeroprefix4" pads to four places and other zeroprefix types to three: "7" becomes
        // "0007" or "007". The size check keeps the unsigned subtraction from wrapping on longer
        // numbers, and "5.1" is not padded because it is not all digits.
        const std::size_t width = changeType == "zeroprefix4" ? 4 : 3;
        if (channel.size() < width) channel.insert(0, width - channel.size(), '0');
    }
    double delay = byTSN ? 0.1 : 0.33;
    // The device's own value is in milliseconds and replaces either default: 250 gives 0.25
    // seconds between keys.
    if (const std::optional<double> milliseconds = requireNumber(target.objectForKey("channelchangedelay")).asDouble()) delay = *milliseconds / 1000.0;
    for (char c : channel) {
        const std::string name = c == '.' ? "DIGIT SEPARATOR" : "DIGIT " + std::string(1, c);
        controller->sendRawCommand(codeSet ? codeSet->codeWithName(name) : Value(), Value(), Value(), name, record,
                                   CommandSendOptions{.postDelay = delay}, std::nullopt);
    }
    // Zero-prefix devices get no closing enter key, even when the number was left unpadded.
    if (zeroPrefix) return;
    const bool hasEnter = codeSet && !codeSet->codeWithName("ENTER").isNil();
    // "CURSOR ENTER" stands in when there is a code set that lacks "ENTER". Without a code set the
    // name "ENTER" goes out with a nil code.
    const std::string enter = hasEnter || !codeSet ? "ENTER" : "CURSOR ENTER";
    controller->sendRawCommand(codeSet ? codeSet->codeWithName(enter) : Value(), Value(), Value(), enter, record,
                               CommandSendOptions{.postDelay = delay}, std::nullopt);
}

// --- Service lists -------------------------------------------------------------------------------

void GuideDelegate::serviceListIncPlaylists(const Value& list, const Value& record) {
    // Only a view that lists items shows services; otherwise the stored times stay as they are.
    GuideViewControllerProtocol* view = guideView();
    if (!view || view->favoritesType() != 1) return;
    // A value that is not an array counts as an empty list: the view is emptied, while the file
    // with its stored times is left untouched below.
    const Array services = list.asArray().value_or(Array::make());
    view->setPlaylistItems(services);
    const std::optional<std::string> path = guideServicesPath(record);
    if (!path || services.empty()) return;
    // The old entries must be read before the file is rewritten, since the new list is merged with
    // their times. A service that is no longer listed loses its time along with its entry.
    const MutableArray previous = guideReadServices(*path);
    MutableArray updated = MutableArray::make();
    for (const Value& service : services) {
        MutableDictionary entry = service.asDictionary().value_or(Dictionary::make()).mutableCopy();
        // The first old entry with the same chname and a time wins; one without a time does not
        // end the search.
        for (const Value& old : previous)
            if (old.objectForKey("chname") == entry.objectForKey("chname") && !old.objectForKey("lastaccess").isNil()) {
                entry.setObject(old.objectForKey("lastaccess"), "lastaccess");
                break;
            }
        updated.addObject(Value(entry));
    }
    // The file keeps the order of the list given to the view, which lets rememberServiceOpened use
    // a position in that list as a position in the file.
    guideWriteServices(*path, updated);
}

// Gives the services with a stored time, oldest first, so the one opened last is at the end.
Array GuideDelegate::watchedServices(const Value& record) const {
    const std::optional<std::string> path = guideServicesPath(record);
    if (!path) return Array::make();
    std::vector<Value> opened;
    // Requiring a real date here is what allows the sort below to dereference asDate without a
    // check.
    for (const Value& entry : guideReadServices(*path))
        if (entry.objectForKey("lastaccess").asDate()) opened.push_back(entry);
    std::stable_sort(opened.begin(), opened.end(), [](const Value& a, const Value& b) {
        return *a.objectForKey("lastaccess").asDate() < *b.objectForKey("lastaccess").asDate();
    });
    return Array::make(std::move(opened));
}

// Stamps the current time on one stored service. A position inside the stored list decides by
// itself; a negative or too large one falls back to the chname. If that finds nothing, the file is
// not written.
void GuideDelegate::rememberServiceOpened(const Value& entry, std::int64_t index, const Value& record) {
    const std::optional<std::string> path = guideServicesPath(record);
    if (!path) return;
    MutableArray services = guideReadServices(*path);
    std::optional<std::size_t> found;
    if (index >= 0 && static_cast<std::size_t>(index) < services.count()) found = static_cast<std::size_t>(index);
    // A nil chname is ruled out, so an entry without a name cannot stamp some other nameless
    // service.
    for (std::size_t at = 0; !found && at < services.count(); ++at)
        if (services.objectAtIndex(at).objectForKey("chname") == entry.objectForKey("chname") && !entry.objectForKey("chname").isNil()) found = at;
    if (!found) return;
    MutableDictionary opened = services.objectAtIndex(*found).asDictionary().value_or(Dictionary::make()).mutableCopy();
    opened.setObject(Value(Date::now()), "lastaccess");
    services.replaceObjectAtIndex(*found, Value(opened));
    guideWriteServices(*path, services);
}

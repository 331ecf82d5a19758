// Sonos player replies. The text has its HTML entities decoded first, so that the DIDL-Lite and
// "LastChange" documents that SOAP and event bodies carry escaped become elements of the same
// document, and is then read with the hardened event reader (platform/XMLParser.h).

#include "protocols/SonosFeedback.h"

#include <algorithm>
#include <array>

#include "config/DeviceStatus.h"
#include "config/SonosNativeIdentifier.h"
#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "foundation/HTMLEntities.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/XMLParser.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/SonosRequests.h"
#include "protocols/SonosServicesFeedback.h"

namespace {

// Both prefixes run up to and including "RINCON_", so that what groupLeader() finds behind them is
// the bare serial.
constexpr std::string_view kRinconPrefix = "x-rincon:RINCON_";
constexpr std::string_view kRinconStreamPrefix = "x-rincon-stream:RINCON_";
constexpr std::int64_t kPlayerPort = 1400;

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose presence alone matters: they are stored as true and later asked for with
// containsKey().
constexpr std::array<std::string_view, 4> kFlagElements = {"u:BrowseResponse", "u:SeekResponse", "u:SetAVTransportURIResponse",
                                                            "LastChange"};
// Elements that carry their value in a "val" attribute; one without it stores nothing.
constexpr std::array<std::string_view, 8> kValElements = {
    "CurrentTrackDuration", "CurrentTrackMetaData", "TransportState", "AVTransportURIMetaData",
    "AVTransportURI",       "CurrentPlayMode",      "r:EnqueuedTransportURI", "r:EnqueuedTransportURIMetaData"};
// Elements whose character text is the value. A name must be in this list or in kEncodedElements
// for its text to be collected.
constexpr std::array<std::string_view, 11> kTextElements = {"upnp:albumArtURI", "res", "r:resMD", "TotalMatches", "TrackDuration", "RelTime",
                                                            "CurrentVolume", "CurrentMute", "FirstTrackNumberEnqueued", "r:radioShowMd",
                                                            "r:streamContent"};
// Collected like kTextElements but stored percent-escaped, so a reader of these fields has to
// decode them, as updateNowPlaying() does with percentDecoded().
constexpr std::array<std::string_view, 4> kEncodedElements = {"dc:title", "dc:creator", "upnp:album", "upnp:class"};

// Fills the reply dictionary from the events of one document. The DIDL-Lite items go to a list of
// their own rather than under the reply's "res", where a "res" element outside any item would land.
class SonosReplyReader final : public XMLReaderDelegate {
public:
    MutableDictionary parsedData = MutableDictionary::make();
    // Grows in reading order over every document given to read(). updateNowPlaying() relies on
    // that order, since it treats the first and the second item differently.
    MutableArray items = MutableArray::make();

    // Reads one document into the same dictionary and list; false when it is not well-formed, and
    // then nothing of it is kept.
    bool read(const std::string& text) {
        // The events write into parsedData as they arrive, so a document that breaks halfway has
        // already left entries behind; this snapshot undoes them.
        const MutableDictionary dataBefore = parsedData.mutableCopy();
        const std::size_t itemsBefore = items.count();
        // A document that failed earlier may have left an item or a text open, which would
        // otherwise leak into this one.
        openItem_.reset();
        collected_.reset();
        XMLReader reader(text);
        reader.setDelegate(this);
        if (reader.parse()) return true;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: reply is not XML (%@)", Value(reader.parserError()->description));
        // Items are only appended while reading, so cutting the list back to its old length
        // restores it.
        parsedData = dataBefore;
        while (items.count() > itemsBefore) items.removeLastObject();
        return false;
    }

private:
    void parserDidStartElement(XMLReader&, const std::string& name, const Dictionary& attributes) override {
        if (isOneOf(name, kFlagElements)) {
            parsedData.setObject(Value(true), name);
        } else if (name == "container" || name == "item") {
            // The element's own name becomes a key, which lets a consumer tell a container from an
            // item.
            MutableDictionary item = MutableDictionary::make({{name, true}});
            if (auto id = attributes.stringForKey("id")) item.setObject(Value(*id), "id");
            if (auto parent = attributes.stringForKey("parentID")) item.setObject(Value(*parent), "parentID");
            openItem_ = item;
        } else if (name == "Volume" || name == "Mute") {
            // These elements can come once per channel; without the test a left or right channel
            // could overwrite the master value.
            if (attributes.stringForKey("channel") == std::optional<std::string>("Master"))
                if (auto val = attributes.stringForKey("val")) parsedData.setObject(Value(*val), name);
        } else if (isOneOf(name, kValElements)) {
            if (auto val = attributes.stringForKey("val")) parsedData.setObject(Value(*val), name);
        } else if (name == "TrackMetaData") {
            parsedData.setObject(Value(true), name);
        } else if (isOneOf(name, kTextElements) || isOneOf(name, kEncodedElements)) {
            // An inner text element replaces the text of an outer one, and once it has ended the
            // outer one has nothing left to store. A field therefore holds a value only if no
            // other listed text element is nested in it.
            collected_ = std::string();
        }
    }

    void parserFoundCharacters(XMLReader&, std::string_view text) override {
        // The reader may deliver the text of one element in several pieces, hence the append.
        if (collected_) collected_->append(text);
    }

    void parserDidEndElement(XMLReader&, const std::string& name) override {
        if ((name == "container" || name == "item") && openItem_) {
            items.addObject(Value(openItem_->copy()));
            openItem_.reset();
            return;
        }
        if (!collected_) return;
        const bool encoded = isOneOf(name, kEncodedElements);
        // The end of an unlisted element inside a listed one does not stop the collecting, so its
        // text becomes part of the listed element's value.
        if (!encoded && !isOneOf(name, kTextElements)) return;
        std::string text = std::move(*collected_);
        collected_.reset();
        if (encoded) {
            // An empty result leaves the text as it was collected.
            std::string escaped = percentEscaped(text);
            if (!escaped.empty()) text = std::move(escaped);
        }
        if (openItem_) {
            openItem_->setObject(Value(text), name);
        } else if (name != "res") {
            parsedData.setObject(Value(text), name);
        }
    }

    // Set from the start to the end of a container or item; texts that end meanwhile belong to it,
    // the others to the reply.
    std::optional<MutableDictionary> openItem_;
    // Set while a listed text element is open. Set but empty is different from unset: an element
    // without text still stores an empty string.
    std::optional<std::string> collected_;
};

bool textStartsWith(const std::optional<std::string>& text, std::string_view prefix) { return text && text->starts_with(prefix); }

// Text that is not valid percent-encoding comes back unchanged rather than being lost.
std::string percentDecoded(const std::string& text) { return removingPercentEncoding(text).value_or(text); }

// The now-playing entry lives on from reply to reply, so a field the new track lacks must be
// removed or the previous track's value would stay.
void setOrRemove(MutableDictionary& entry, std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        entry.setObject(Value(*value), key);
    } else {
        entry.removeObjectForKey(key);
    }
}

void setStatus(const Value& device, std::string_view key, const std::optional<std::string>& value) {
    DeviceStatus::shared().setStatusObjectForDevice(value ? Value(*value) : Value(), device, key);
}

// The removed span and the track URI between "<TrackURI>" and "</TrackURI>".
std::optional<std::string> cutTrackURI(std::string& text) {
    static constexpr std::string_view open = "<TrackURI>", close = "</TrackURI>";
    const std::size_t start = text.find(open);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string::npos) return std::nullopt;
    std::string uri = text.substr(start + open.size(), end - start - open.size());
    // The text has been entity-decoded, so a URI may hold a bare "&" that would make the document
    // ill-formed; it is cut out and kept apart. Without a closing tag the text stays whole.
    text.erase(start, end + close.size() - start);
    return uri;
}

// A "LastChange" document may carry its own XML declaration (renderers other than the players
// write one); decoded into its envelope it is no longer at the start, where alone XML allows one.
void removeInnerXMLDeclarations(std::string& text) {
    // Steps over a declaration at the very start, which is legal there, so that the loop below
    // removes only later ones.
    std::size_t from = text.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return;
    if (text.compare(from, 5, "<?xml") == 0) {
        const std::size_t end = text.find("?>", from);
        if (end == std::string::npos) return;
        from = end + 2;
    }
    // After each removal the search resumes at the same offset, where the text behind the
    // declaration has moved up.
    for (std::size_t at = text.find("<?xml", from); at != std::string::npos; at = text.find("<?xml", at)) {
        const std::size_t end = text.find("?>", at);
        if (end == std::string::npos) return;
        text.erase(at, end + 2 - at);
    }
}

// What the steps for one reply share. isProgress tells whether the reply comes from the parser's
// progress device, and several steps are limited to that. device begins as the replying device,
// but reportLevels() replaces it after storing a new volume, so later steps should read it from
// here.
struct ReplyFacts {
    CommandParser& parser;
    SonosFeedback::State& state;
    const FeedbackReply& reply;
    Value device;
    bool isProgress;
    std::optional<std::string> trackURI;
    SonosReplyReader reader;
};

// Step 5: the replies that move a request sequence. True when the reply was one of them.
bool moveSequence(ReplyFacts& f) {
    // Two chains run through here. Step 2 goes with a browse result to 3, with the transport reply
    // to 4, and with the seek reply to PLAY and 0. Step 5 goes from the transport reply straight
    // to PLAY and 0.
    SonosFeedback::State& state = f.state;
    const Dictionary data = f.reader.parsedData.copy();
    if (data.containsKey("u:BrowseResponse")) {
        if (state.sonosCommandState == 2) {
            // Without an item, or with a first item that has no "res", nothing is sent and the
            // step stays at 2 until another browse reply or the timeout.
            if (f.reader.items.count() > 0)
                if (auto res = sonosItemText(f.reader.items.objectAtIndex(0), "res")) {
                    // The step changes before the request leaves, so the answer meets the step
                    // that expects it.
                    SonosFeedback::setCommandState(f.parser, 3);
                    sendSonosRequest(f.parser, ".SOURCE SET", f.device, Dictionary::make({{"param", *res}}));
                }
        } else if (f.reader.items.count() > 0) {
            // Outside the sequence a browse result is a page for the browser. A total that is
            // missing or not a number becomes 0.
            const Value total = data.stringForKey("TotalMatches") ? Value(strictInteger(*data.stringForKey("TotalMatches")).value_or(0)) : Value(0);
            f.parser.incFeedbackType(Value(Dictionary::make({{"items", Value(f.reader.items.copy())}, {"total", total}})),
                                     FeedbackBrowserSonosPage, f.reply.command, Dictionary::make(), f.device);
        }
        // Taken even when it holds no items, so the caller skips the group, now-playing and level
        // steps for it.
        return true;
    }
    if (state.sonosCommandState == 3 && data.containsKey("u:SetAVTransportURIResponse")) {
        SonosFeedback::setCommandState(f.parser, 4);
        sendSonosRequest(f.parser, ".TRACK SET", f.device, Dictionary::make({{"param", std::to_string(state.sonosLastQueueID)}}));
        return true;
    }
    if ((state.sonosCommandState == 5 && data.containsKey("u:SetAVTransportURIResponse")) ||
        (state.sonosCommandState == 4 && data.containsKey("u:SeekResponse"))) {
        sendSonosRequest(f.parser, "PLAY", f.device, Dictionary::make());
        SonosFeedback::setCommandState(f.parser, 0);
        return true;
    }
    return false;
}

// Step 7: who leads this player's group. Returns the leader (nil when none) and whether the stored
// leader changed.
Value groupLeader(ReplyFacts& f, bool* changed) {
    const Dictionary data = f.reader.parsedData.copy();
    const auto transportURI = data.stringForKey("AVTransportURI");
    const auto& track = f.trackURI;
    std::size_t prefix = 0;
    if (textStartsWith(transportURI, kRinconPrefix) || textStartsWith(track, kRinconPrefix)) {
        prefix = kRinconPrefix.size();
    } else if (textStartsWith(track, kRinconStreamPrefix)) {
        prefix = kRinconStreamPrefix.size();
    }
    const Value stored = DeviceStatus::shared().statusObjectForDevice(f.device, "sonosGroupSN");
    // A track URI without a group prefix shows that the player follows nobody, so a stored leader
    // is cleared. A reply without a track URI says nothing about the group and leaves the stored
    // leader alone.
    if (prefix == 0) {
        if (track && stored) {
            setStatus(f.device, "sonosGroupSN", std::nullopt);
            *changed = true;
        }
        return Value();
    }
    const std::string uri = transportURI ? *transportURI : *track;
    // The first prefix is 16 characters long, so "x-rincon:RINCON_ABC01400" gives "ABC01400". A
    // URI that ends with the prefix gives an empty serial.
    const std::string serial = uri.size() > prefix ? uri.substr(prefix) : std::string();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    Value leader = configuration.deviceBySonosSerial(SonosFeedback::nativeSonosSerial(serial));
    // A player that names itself is kept as its own leader. For another player one further step is
    // taken, not a whole chain, and if that second leader is not in the configuration the result
    // is nil.
    if (leader && leader.objectForKey("persistent") != f.device.objectForKey("persistent")) {
        // The leader is itself grouped behind another player: that one leads.
        if (auto leadersLeader = DeviceStatus::shared().statusObjectForDevice(leader, "sonosGroupSN").asString())
            leader = configuration.deviceBySonosSerial(SonosFeedback::nativeSonosSerial(*leadersLeader));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Sonos master info %@ raw SN = %@", f.device.objectForKey("address"), Value(uri));
    if (leader) {
        const Value serialOfLeader = leader.objectForKey("serial");
        // Only a difference is written and flagged, so that repeated replies do not each cause a
        // group update.
        if (stored != serialOfLeader) {
            DeviceStatus::shared().setStatusObjectForDevice(serialOfLeader, f.device, "sonosGroupSN");
            *changed = true;
        }
    } else if (stored) {
        // The URI names a leader the configuration does not know; the old one no longer holds
        // either and is dropped.
        setStatus(f.device, "sonosGroupSN", std::nullopt);
        *changed = true;
    }
    return leader;
}

// Step 8: the now-playing entry.
void updateNowPlaying(ReplyFacts& f, const Value& leader) {
    const Dictionary data = f.reader.parsedData.copy();
    // A reference into the family state, so the edits outlast this reply. The dictionary must
    // exist by now; parsePlayerReply() creates it before any step runs.
    MutableDictionary& entry = *f.state.sonosTunerDict;
    const Value first = f.reader.items.count() > 0 ? f.reader.items.objectAtIndex(0) : Value();
    const Value second = f.reader.items.count() > 1 ? f.reader.items.objectAtIndex(1) : Value();
    // Fields that only an event can be trusted to describe are cleared or replaced under this flag
    // alone. For the model "ZP80" every reply that gets here counts as an event.
    const bool eventLike = data.containsKey("LastChange") || f.device.objectForKey("model").asString() == std::optional<std::string>("ZP80");
    const auto transportURI = data.stringForKey("AVTransportURI");
    const auto firstRes = sonosItemText(first, "res");

    const auto artist = sonosItemText(first, "dc:creator");
    // Runs for every reply that gets here, event or not: a first item without a creator removes
    // the artist. The id at the end is treated the same way.
    setOrRemove(entry, "artist", artist ? std::optional<std::string>(percentDecoded(*artist)) : std::nullopt);

    if (transportURI || eventLike) {
        setStatus(f.device, "sonosAVTransportURI", transportURI);
        setOrRemove(entry, "AVTransportURI", transportURI);
    }
    if (eventLike && (data.containsKey("CurrentTrackMetaData") || data.containsKey("AVTransportURIMetaData"))) {
        setOrRemove(entry, "r:EnqueuedTransportURI", data.stringForKey("r:EnqueuedTransportURI"));
        setOrRemove(entry, "r:EnqueuedTransportURIMetaData", data.stringForKey("r:EnqueuedTransportURIMetaData"));
        // Empty metadata does not overwrite what an earlier reply stored.
        for (const char* key : {"CurrentTrackMetaData", "AVTransportURIMetaData"})
            if (auto text = data.stringForKey(key); text && !text->empty()) entry.setObject(Value(*text), key);
    }

    const bool pandora = textStartsWith(firstRes, "pndrradio") || textStartsWith(transportURI, "pndrradio");
    // The first match names the track: the group leader, the TV input, the title of the second
    // item, then for events the title of the first. If none applies the earlier name stays.
    if (leader) {
        entry.setObject(Value("Grouped with " + leader.objectForKey("name").asString().value_or("")), "trackName");
    } else if (textStartsWith(transportURI, "x-sonos-htastream")) {
        entry.setObject(Value("TV"), "trackName");
    } else if (!pandora && sonosItemText(second, "dc:title")) {
        entry.setObject(Value(percentDecoded(*sonosItemText(second, "dc:title"))), "trackName");
    } else if (eventLike) {
        const auto title = sonosItemText(first, "dc:title");
        if (!title) {
            entry.removeObjectForKey("trackName");
        } else {
            const std::string decoded = percentDecoded(*title);
            // A title that looks like a URI, or one from an "aac:" or "mms:" stream, does not
            // replace the name already held.
            const bool keep = decoded.starts_with("x-") || textStartsWith(firstRes, "aac:") || textStartsWith(firstRes, "mms:");
            if (!keep) entry.setObject(Value(decoded), "trackName");
        }
    }

    if (auto album = sonosItemText(first, "upnp:album")) {
        entry.setObject(Value(percentDecoded(*album)), "album");
    } else if (eventLike && transportURI) {
        if (auto show = sonosItemText(first, "r:radioShowMd")) {
            // Cuts at the last ",p": "Morning Show,p123" gives "Morning Show", and with the stream
            // content "News" the album becomes both, joined by a dash. If the show's name is
            // empty, the stream content stands alone.
            const std::size_t mark = show->rfind(",p");
            std::string album = mark == std::string::npos ? *show : show->substr(0, mark);
            const std::string stream = sonosItemText(first, "r:streamContent").value_or("");
            if (!stream.empty()) album = album.empty() ? stream : album + " \u2013 " + stream;
            entry.setObject(Value(album), "album");
        } else {
            entry.removeObjectForKey("album");
        }
    }

    if (eventLike) {
        // A path such as "/art/1" is relative to the player, so scheme, address and port are put
        // in front; a complete URL is kept as it is.
        std::optional<std::string> art = sonosItemText(first, "upnp:albumArtURI");
        if (textStartsWith(art, "/"))
            art = "http://" + f.device.objectForKey("address").asString().value_or("") + ":" + std::to_string(kPlayerPort) + *art;
        setOrRemove(entry, "jacketurl", art);
    }
    setOrRemove(entry, "id", firstRes);
    setStatus(f.device, "sonosID", firstRes);
}

// A missing field and one that is not a number both give nothing, but only the second is logged.
// Callers then skip the report, so bad text cannot pass for 0.
std::optional<std::int64_t> integerField(const Dictionary& data, std::string_view key) {
    const auto text = data.stringForKey(key);
    if (!text) return std::nullopt;
    const auto number = strictInteger(*text);
    if (!number)
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: \"%@\" is not a number (%@), ignoring it", Value(std::string(key)), Value(*text));
    return number;
}

// Step 10: position, volume, mute, transport state, play mode, queue position.
void reportLevels(ReplyFacts& f) {
    const Dictionary data = f.reader.parsedData.copy();
    CommandParser& parser = f.parser;
    // Position, transport state and play mode are reported for the progress device only, whereas
    // volume and mute are reported for whichever player replied.
    if (f.isProgress) {
        if (auto rel = data.stringForKey("RelTime"))
            if (auto seconds = SonosFeedback::sonosClockSeconds(*rel)) parser.incProgressElapsed(*seconds, f.device);
        if (auto duration = data.stringForKey("TrackDuration"))
            if (auto seconds = SonosFeedback::sonosClockSeconds(*duration)) parser.incProgressTotal(*seconds, f.device);
    }
    // The "Volume" of an event is preferred to the "CurrentVolume" element; the mute below is
    // chosen the same way.
    const char* volumeKey = data.containsKey("Volume") ? "Volume" : "CurrentVolume";
    if (auto volume = integerField(data, volumeKey)) {
        parser.incVolume(static_cast<double>(*volume), 0, f.device);
        // The key is present here, because integerField() has just read a number from it.
        const std::string volumeText = *data.stringForKey(volumeKey);
        const std::string uuid = f.device.objectForKey("uuid").asString().value_or("");
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        const Value stored = configuration.deviceFeedbacksForDeviceUUID(uuid);
        const Value firstStored = stored.asArray() && !stored.asArray()->empty() ? stored.asArray()->objectAtIndex(0) : Value();
        const bool same = integerFromValue(firstStored.objectForKey("fbt")) == std::optional<std::int64_t>(FeedbackVolume) &&
                          textFromValue(firstStored.objectForKey("value")) == std::optional<std::string>(volumeText);
        // The stored feedback is rewritten only if its first record is not this very volume, which
        // spares the configuration a write for each repeated reply. Without a uuid there is
        // nothing to store it under.
        if (!uuid.empty() && !same) {
            const Dictionary record = Dictionary::make({{"fbt", static_cast<std::int64_t>(FeedbackVolume)}, {"value", volumeText}});
            configuration.updateDeviceFeedbacks(Value(Array::make({Value(record)})), uuid);
            if (const Value fresh = configuration.deviceByUUID(uuid); fresh.isDictionary()) {
                updateActivityDevice(parser, *fresh.asDictionary());
                // The stored device has just changed, so the reports that follow, including the
                // group update in parsePlayerReply(), use the fresh one.
                f.device = fresh;
            }
        }
    }
    if (auto mute = integerField(data, data.containsKey("Mute") ? "Mute" : "CurrentMute")) parser.incMute(*mute, 0, f.device);
    if (f.isProgress) {
        if (auto transport = data.stringForKey("TransportState")) {
            // Stays 0 for any other state, such as "TRANSITIONING". The prefix tests below accept
            // longer forms, so "PAUSED_PLAYBACK" gives 2.
            std::int64_t playState = 0;
            if (*transport == "PLAYING") {
                playState = 1;
            } else if (transport->starts_with("PAUSED")) {
                playState = 2;
            } else if (transport->starts_with("STOPPED")) {
                playState = 3;
            }
            parser.incPlayState(playState, f.device);
        }
        if (auto mode = data.stringForKey("CurrentPlayMode")) {
            // "SHUFFLE" sets both flags, "SHUFFLE_NOREPEAT" only shuffle and "REPEAT_ALL" only
            // repeat; any other mode, such as "NORMAL", clears both.
            const bool shuffle = *mode == "SHUFFLE_NOREPEAT" || *mode == "SHUFFLE";
            const bool repeat = *mode == "SHUFFLE" || *mode == "REPEAT_ALL";
            parser.incRepeatState(repeat ? 1 : 0, f.device);
            parser.incShuffleState(shuffle ? 1 : 0, f.device);
        }
    }
    // Step 1 waits for the queue position of the tracks just added; at any other step the field is
    // ignored.
    if (f.state.sonosCommandState == 1)
        if (auto position = integerField(data, "FirstTrackNumberEnqueued")) sonosPlayQueueIndex(parser, *position);
}

// Runs one decoded reply through its steps: drop a stale sequence, read the text, advance a
// sequence or else work out leader, now-playing entry and levels. An ill-formed reply skips the
// steps after reading, yet an overdue sequence has been dropped by then.
void parsePlayerReply(CommandParser& parser, std::string text, const FeedbackReply& reply) {
    SonosFeedback::State& state = parser.familyState<SonosFeedback::State>();
    // The age is checked when a reply arrives, not by a timer. Without it an abandoned step could
    // take an unrelated later reply for its answer.
    if (state.sonosCommandState != 0 && std::chrono::steady_clock::now() - state.sonosCommandStateSince > SonosFeedback::kSequenceTimeout) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: request step %ld had no answer in time, dropping it",
                         static_cast<long>(state.sonosCommandState));
        SonosFeedback::setCommandState(parser, 0);
    }
    const Value replyingDevice(reply.device);
    // cutTrackURI() also shortens text, so it has to run before the text is read below.
    ReplyFacts f{parser, state, reply, replyingDevice, isSameDevice(parser.progressDevice(), replyingDevice), cutTrackURI(text), {}};
    removeInnerXMLDeclarations(text);
    bool groupChanged = false;
    const bool readable = f.reader.read(text);
    if (readable) {
        if (!state.sonosTunerDict) state.sonosTunerDict = MutableDictionary::make();
        // Set before moveSequence() looks at the step, so a reply to ".TRANSPORT SET" that holds
        // the transport response leads to PLAY in the same pass.
        if (reply.command == ".TRANSPORT SET") SonosFeedback::setCommandState(parser, 5);
        if (reply.command == ".TRANSPORT QUEUE SET") SonosFeedback::setCommandState(parser, 1);
    }
    // The test of isProgress comes first, so replies from other players cannot advance the
    // sequence.
    if (readable && !(f.isProgress && moveSequence(f))) {
        // Metadata from a "val" attribute is a document of its own, read into the same dictionary
        // and list. The track's comes first, so its item precedes that of the transport URI. An
        // unreadable one adds nothing.
        for (const char* key : {"CurrentTrackMetaData", "AVTransportURIMetaData"}) {
            const auto metadata = f.reader.parsedData.stringForKey(key);
            if (metadata && !metadata->empty()) f.reader.read(*metadata);
        }
        // Must precede updateNowPlaying(), where a leader takes priority over the track's own
        // title.
        const Value leader = groupLeader(f, &groupChanged);
        const Dictionary data = f.reader.parsedData.copy();
        if (f.isProgress && (data.containsKey("CurrentTrackMetaData") || data.containsKey("TrackMetaData"))) updateNowPlaying(f, leader);
        // The whole entry is sent, even when this reply changed nothing in it.
        if (f.isProgress && !state.sonosTunerDict->empty())
            parser.incomingFeedback(FeedbackTunerUpdate, Value(Array::make({Value(state.sonosTunerDict->copy())})), f.device);
        reportLevels(f);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos parsed: %@", Value(f.reader.parsedData.copy()));
    if (groupChanged) parser.incGroupUpdate(false, f.device);
}

}  // namespace

// Step and time change together, so each step gets the full timeout from its own start. Writing
// the step directly would leave the old time in place. Step 0 means that no sequence is running.
void SonosFeedback::setCommandState(CommandParser& parser, std::int64_t step) {
    State& state = parser.familyState<State>();
    state.sonosCommandState = step;
    state.sonosCommandStateSince = std::chrono::steady_clock::now();
}

// "ABC01400" is already native and comes back unchanged, while a serial with "-" or ":" or without
// the "01400" ending is converted. A failed conversion gives an empty string.
std::string SonosFeedback::nativeSonosSerial(std::string_view serial) {
    const bool native = serial.find_first_of("-:") == std::string_view::npos && serial.size() > 5 &&
                        serial.substr(serial.size() - 5) == "01400";
    if (native) return std::string(serial);
    return serialNumberToSonosNative(std::string(serial), false, false).value_or("");
}

// Reads hours, minutes and seconds: "0:03:25" gives 3 * 60 + 25 = 205. All three parts are
// required, so "3:25" or a word in place of a time gives nothing.
std::optional<std::int64_t> SonosFeedback::sonosClockSeconds(std::string_view text) {
    std::array<std::int64_t, 3> parts{};
    std::size_t index = 0;
    for (std::string_view rest = text; index < parts.size(); ++index) {
        const std::size_t colon = rest.find(':');
        // The last field takes all the remaining text, so a fourth part is not silently cut off
        // but goes to the number check with it.
        const std::string_view field = index + 1 < parts.size() ? rest.substr(0, colon) : rest;
        if (index + 1 < parts.size() && colon == std::string_view::npos) return std::nullopt;
        const auto number = strictInteger(field);
        if (!number || *number < 0 || field.empty()) return std::nullopt;
        parts[index] = *number;
        if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
    }
    // Minutes up to 98 are accepted, so "0:75:00" gives 4500; seconds stop at 59.
    if (parts[1] > 98 || parts[2] > 59) return std::nullopt;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

void SonosFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    std::string text = stringByDecodingHTMLEntities(reply.text);
    const Value main = parser.device();
    // The services parser gets the first look only if the parser's main device is a Sonos one, is
    // also the progress device, and the context's device type is 1. If it returns false, the text
    // is read as a player reply.
    if (main.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetSonos) &&
        isSameDevice(main, parser.progressDevice()) && context.deviceType == 1 && SonosServicesFeedback::parse(parser, text, reply, context))
        return;
    parsePlayerReply(parser, std::move(text), reply);
}

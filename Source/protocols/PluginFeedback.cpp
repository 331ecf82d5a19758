// The Apple TV plug-in's feedback: a keyed archive of a dictionary. State keys become feedback in
// the dictionary's order, then the now-playing record, the keyboard opening or closing and its text.

#include "protocols/PluginFeedback.h"

#include <array>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/KeyedArchiver.h"

namespace {

// A state key, its feedback and what its null marker stands for (times are seconds, the rest numbers).
struct StateKey {
    const char* key;
    std::int32_t code;
    Value nullValue;
};
const std::array<StateKey, 5> kStateKeys = {{
    {"mediaPlayState", FeedbackPlayState, Value(std::int64_t{3})},
    {"elapsedTime", FeedbackProgressElapsed, Value(0.0)},
    {"totalTime", FeedbackProgressTotal, Value(0.0)},
    {"shuffleMode", FeedbackShuffleState, Value(std::int64_t{0})},
    {"repeatMode", FeedbackRepeatState, Value(std::int64_t{0})},
}};

// Returns a pointer into the static table, so it stays valid. nullptr means the key is no state
// key, and the caller goes on to the now-playing and keyboard keys.
const StateKey* stateKeyNamed(const std::string& key) {
    for (const StateKey& state : kStateKeys) {
        if (key == state.key) return &state;
    }
    return nullptr;
}

// Booleans count as numbers here, so a keyboard trait stored as true is kept.
bool isNumber(const Value& value) { return value.isInteger() || value.isReal() || value.isBoolean(); }

// The now-playing texts and image the archive carried (nil: absent).
struct NowPlaying {
    Value trackName, artist, album, jacketImage;
};

// Applies the collected values to a copy of the record: a text replaces its entry, a null marker
// removes it, and anything else leaves it alone. With trackName "A", artist null and no album, the
// title is set, the artist goes and the old album stays.
void updateTuner(CommandParser& parser, const NowPlaying& nowPlaying) {
    MutableDictionary record = parser.tunerRecordCopy();
    bool changed = false;
    const std::pair<const char*, const Value*> texts[] = {
        {"trackName", &nowPlaying.trackName}, {"artist", &nowPlaying.artist}, {"album", &nowPlaying.album}};
    for (const auto& [key, value] : texts) {
        if (value->isString()) {
            record.setObject(*value, key);
            changed = true;
        } else if (value->isNull()) {
            record.removeObjectForKey(key);
            changed = true;
        }
    }
    // Only a data value is taken as the image; a text under this key changes nothing.
    if (nowPlaying.jacketImage.asData()) {
        record.setObject(nowPlaying.jacketImage, "jacketimage");
        changed = true;
    } else if (nowPlaying.jacketImage.isNull()) {
        record.removeObjectForKey("jacketimage");
        changed = true;
    }
    // The flag says that a usable field arrived, not that its value differs, so the same title
    // sent twice is stored and reported twice.
    if (!changed) return;
    // Stored before the update is reported, so that whoever reads the record on that report finds
    // the new values.
    parser.storeTunerRecord(record);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "atv4Feedback: tuner updated");
    parser.incTunerUpdate(parser.device());
}

void appleTVFeedback(const FeedbackReply& reply, CommandParser& parser) {
    // An empty reply is dropped here, before the unarchiver could fail on it and log an error.
    if (reply.data.empty()) return;
    Error error;
    const Value root = KeyedUnarchiver::unarchiveObjectWithData(reply.data, &error);
    if (root.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "atv4Feedback: failed to unarchive feedback");
        return;
    }
    const std::optional<Dictionary> state = root.asDictionary();
    if (!state) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "atv4Feedback: unexpected feedback class %@", root.typeName());
        return;
    }
    const Value device(reply.device);
    // Empty params are passed on as nil rather than as an empty dictionary.
    const Value params = reply.params.count() ? Value(reply.params) : Value();
    NowPlaying nowPlaying;
    std::optional<Dictionary> keyboard;
    // State keys are reported as they are met, while the now-playing fields are only collected, so
    // that they end in one record update after the loop however the archive orders them.
    for (const auto& [key, value] : state->entries()) {
        if (const StateKey* stateKey = stateKeyNamed(key)) {
            // A null elapsedTime is reported as 0.0 and a number as it is; a value of any other
            // kind is dropped without a report.
            if (value.isNull()) {
                parser.incomingFeedback(stateKey->code, stateKey->nullValue, device, params);
            } else if (isNumber(value)) {
                parser.incomingFeedback(stateKey->code, value, device, params);
            }
        } else if (key == "trackName") {
            nowPlaying.trackName = value;
        } else if (key == "artist") {
            nowPlaying.artist = value;
        } else if (key == "album") {
            nowPlaying.album = value;
        } else if (key == "jacketimage") {
            nowPlaying.jacketImage = value;
        } else if (key == "keyboardTraits") {
            // A value that is not a dictionary leaves keyboard empty, and the work then ends after
            // the tuner update.
            keyboard = value.asDictionary();
        }
    }
    updateTuner(parser, nowPlaying);
    if (!keyboard) return;

    // The traits passed on hold just these three keys, each only when its value is a number or
    // boolean.
    MutableDictionary traits = MutableDictionary::make();
    for (const char* key : {"type", "return", "secure"}) {
        if (const Value trait = keyboard->objectForKey(key); isNumber(trait)) traits.setObject(trait, key);
    }
    const Value keyboardState = keyboard->objectForKey("state");
    // State 3 closes the keyboard and 1 opens it. A missing or non-numeric state gives an empty
    // optional, which equals neither, so nothing is opened or closed.
    const std::optional<std::int64_t> stateNumber = isNumber(keyboardState) ? keyboardState.asInteger() : std::nullopt;
    if (stateNumber == 3) {
        parser.incKeyboardClose(Value(traits.copy()), device);
    } else if (stateNumber == 1) {
        parser.incKeyboardOpen(Value(traits.copy()), device);
    }
    // The text is handled whatever the state was, and after the open or close report. A null
    // marker still produces a report; a missing text produces none.
    const Value text = keyboard->objectForKey("text");
    if (text.isString()) {
        parser.incKeyboardString(text, device);
    } else if (text.isNull()) {
        parser.incKeyboardString(Value(""), device);
    }
}

}  // namespace

void PluginFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.codeSet == kCodeSetAppleTVMediaRemote) {
        appleTVFeedback(reply, context.parser);
    } else if (context.codeSet != kCodeSetChromecast) {
        // The device record is redacted first, so that its secrets stay out of the log.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "pluginFeedback: feedback unhandled for plugin device %@",
                         redactedForLog(Value(reply.device)));
    }
}

// Oppo disc players: the control protocol (short "@" replies on serial and IP) and the HTTP
// interface (JSON). Power, play state and speed, chapter and play times, and the HTTP now-playing
// record (title, release date and cast, cover).

#include "protocols/OppoFeedback.h"

#include <optional>
#include <string>

#include "config/DeviceStatus.h"
#include "feedback/CommandParser.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Hours of a disc time go up to 255 on these players.
constexpr std::int64_t kMaxOppoHours = 255;

// Reads a stored time of the activity's progress device. Without such a device, or without a
// readable number, the result is 0, so callers cannot tell an unknown time from a real zero.
std::int64_t progressStatus(const CommandParser& parser, std::string_view key) {
    const Value progress = parser.progressDevice();
    if (!progress.objectForKey("uuid").isString()) return 0;
    return DeviceStatus::shared().statusObjectForDevice(progress, key).asInteger().value_or(0);
}

}  // namespace

// A prefix that does not match leaves the scanner where it was, so the tests can follow one
// another. Once a prefix matches, the line is finished even if its value cannot be read. A null
// scanner skips every test and ends at the verbose request.
void OppoFeedback::parseLine(CommandParser& parser, Scanner* scanner, const Dictionary& device, CommandController& cc) {
    const Value deviceValue(device);
    if (scanner && scanner->scanString("@QRE OK ")) {
        // The player sends the time remaining, so the total is derived from the last stored
        // elapsed time: 600 s elapsed and 3000 s remaining give 3600 s. With no elapsed time
        // stored, the total equals the remainder.
        if (auto remaining = scanClockTime(*scanner, kMaxOppoHours))
            parser.incProgressTotal(progressStatus(parser, "elapsedSeconds") + *remaining, deviceValue);
        return;
    }
    if (scanner && scanner->scanString("@QEL OK ")) {
        if (auto elapsed = scanClockTime(*scanner, kMaxOppoHours)) parser.incProgressElapsed(*elapsed, deviceValue);
        return;
    }
    // Title number, chapter number, a kind letter and a clock time follow: "001 003 T 00:10:05"
    // reports chapter 3 and 605 s elapsed.
    if (scanner && scanner->scanString("@UTC ")) {
        std::int64_t title = 0, chapter = 0;
        // Holds the chapter if one was read, otherwise the title. It stays empty when neither can
        // be read, and an empty value does not equal 0, so a garbled line does not clear the times
        // below.
        std::optional<std::int64_t> lastRead;
        if (scanner->scanInteger(&title)) {
            lastRead = title;
            if (scanner->scanInteger(&chapter)) {
                lastRead = chapter;
                parser.incProgressChapter(chapter, deviceValue);
            }
        }
        // A zero clears the stored times, but only those not already 0, so repeated idle updates
        // cause no repeated feedback.
        if (lastRead == 0) {
            if (progressStatus(parser, "elapsedSeconds") != 0) parser.incProgressElapsed(0, deviceValue);
            if (progressStatus(parser, "totalSeconds") != 0) parser.incProgressTotal(0, deviceValue);
        }
        static const CharacterSet kTimeKinds = CharacterSet::characterSetWithCharactersInString("ERTXCK");
        std::string kind;
        scanner->scanUpToCharactersFromSet(kTimeKinds);
        // The whole run of kind letters is taken, so only a single T, C or E passes. Times of the
        // other kinds are dropped.
        if (scanner->scanCharactersFromSet(kTimeKinds, &kind) && (kind == "T" || kind == "C" || kind == "E")) {
            if (auto time = scanClockTime(*scanner, kMaxOppoHours)) parser.incProgressElapsed(*time, deviceValue);
        }
        return;
    }
    if (scanner && scanner->scanString("@QPW OK ")) {
        // Anything other than "ON" after the prefix counts as off.
        parser.incPower(scanner->scanString("ON") ? 1 : 0, 0, deviceValue);
        return;
    }
    if (scanner && scanner->scanString("@UPL ")) {
        struct PlainState {
            const char* text;
            std::int64_t state;
        };
        static constexpr PlainState kPlainStates[] = {{"PLAY", 1}, {"PAUS", 2}, {"STOP", 3}};
        for (const PlainState& plain : kPlainStates) {
            if (scanner->scanString(plain.text)) {
                parser.incPlayState(plain.state, deviceValue);
                // Speed is set to 0 for all three states, PLAY included, so that a speed left from
                // winding does not remain.
                parser.incSpeed(0.0, deviceValue);
                return;
            }
        }
        // Stays 0 when no number follows. The speed is one more than the step, negative in
        // reverse: step 2 gives 3.0 or -3.0, and a bare "FFW" gives 1.0.
        std::int64_t steps = 0;
        if (scanner->scanString("FFW")) {
            scanner->scanInteger(&steps);
            parser.incPlayState(4, deviceValue);
            parser.incSpeed(static_cast<double>(steps + 1), deviceValue);
        } else if (scanner->scanString("FRV")) {
            scanner->scanInteger(&steps);
            parser.incPlayState(5, deviceValue);
            parser.incSpeed(-static_cast<double>(steps + 1), deviceValue);
        } else {
            // Other states reset the speed but leave the last reported play state as it is.
            parser.incSpeed(0.0, deviceValue);
        }
        return;
    }
    // Anything else: the player is not in the verbose mode whose updates this parser reads.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Oppo: unrecognised reply: %@",
                     scanner ? loggableReply(scanner->string()) : Value("(not UTF-8)"));
    // The flag is set before sending and nothing here resets it, so an unrecognised answer to the
    // request cannot start a loop of requests.
    if (!parser.familyState<OppoFeedback::State>().verbose3Sent) {
        parser.familyState<OppoFeedback::State>().verbose3Sent = true;
        sendFollowUp(cc, "FEEDBACK VERBOSE 3", device);
    }
}

void OppoFeedback::parseHTTP(CommandParser& parser, const std::string& text, const std::string& command, const Dictionary& device,
                                          CommandController& cc) {
    (void)command;
    (void)cc;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text));
    auto reply = object.asDictionary();
    if (!reply || reply->empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Oppo HTTP: not a reply object: %@", loggableReply(text));
        return;
    }
    const Value deviceValue(device);

    // The times are reported only as a pair; if either is missing or not a number, both stay as
    // they were. They are handled before the user data, so a reply without that part still updates
    // progress.
    auto elapsed = integerFromValue(reply->objectForKey("cur_time"));
    auto total = integerFromValue(reply->objectForKey("total_time"));
    if (elapsed && total) {
        parser.incProgressElapsed(*elapsed, deviceValue);
        parser.incProgressTotal(*total, deviceValue);
    }

    auto userData = reply->dictionaryForKey("userdata");
    if (!userData) return;
    // Starting from the current record keeps the fields this reply does not touch.
    MutableDictionary record = parser.tunerRecordCopy();
    const std::optional<std::string> title = userData->stringForKey("title");
    const std::optional<std::string> releaseDate = userData->stringForKey("releaseDate");
    const std::optional<std::string> actors = userData->stringForKey("actors");
    record.setObject(title ? Value(*title) : Value(), "show");
    if (releaseDate || actors) {
        // The dash is added only after a release date: "1999" with actors "X, Y" gives "1999 – X,
        // Y", and actors alone give "X, Y".
        std::string episode = releaseDate ? *releaseDate + " \u2013 " : std::string();
        episode += actors.value_or("");
        record.setObject(Value(episode), "episode");
    } else {
        record.removeObjectForKey("episode");
    }
    // A missing flag counts as no cover. The old image is then removed, so it does not stay beside
    // the new title.
    if (userData->objectForKey("coverflag").asBool() != true) record.removeObjectForKey("jacketimage");
    // The record must be stored first, because the update call below is given only the device and
    // not the record.
    storeNowPlayingRecord(parser, record);
    parser.incTunerUpdate(deviceValue);
}

void OppoFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    switch (context.stage) {
    case FeedbackStage::Binary: {
        // Replies can arrive cut anywhere: each complete one is handed over, the rest waits.
        const auto message = takeTerminatedMessage(*context.buffer, '\r');
        // One call takes at most one reply ending in a carriage return. Wait is set only when no
        // complete reply is in the buffer; otherwise the pass value is left as the caller set it.
        if (!message) {
            context.pass = BinaryFramePass::Wait;
            return;
        }
        if (const auto text = stringWithUTF8Data(*message)) {
            Scanner scanner(*text);
            parseLine(context.parser, &scanner, reply.device, reply.controller);
        } else {
            // Text that is not UTF-8 still goes to parseLine, where it can trigger the one verbose
            // request.
            parseLine(context.parser, nullptr, reply.device, reply.controller);
        }
        return;
    }
    case FeedbackStage::HTTP: parseHTTP(context.parser, reply.text, reply.command, reply.device, reply.controller); return;
    default: parseLine(context.parser, context.scanner, reply.device, reply.controller); return;
    }
}

// The feedback dispatcher: every device reply enters at CommandParser::parseReceived() and is routed
// through the tables of CommandParserRoutes.h to the family parsers.

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/CommandParserRoutes.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Relaxed ordering is enough because the count guards no other data; the atomic add alone keeps
// concurrent increments from being lost.
std::atomic<std::uint64_t> repliesParsedCount{0};

// An empty list is a wildcard: a route that names no brands accepts every brand.
template <class T>
bool listMatches(const std::vector<T>& list, const T& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void logFamilyNotSupported(const std::string& family) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: %s: no parser for this family", family.c_str());
}

// Every criterion must hold. A negative deviceType accepts any type, and the optional condition
// comes last, so it is called only once the plain fields agree. The stage is not tested here but
// in selectRoute.
bool FeedbackRoute::matches(const FeedbackReply& reply, const FeedbackContext& context) const {
    return listMatches(connectionTypes, context.connectionType) && (deviceType < 0 || deviceType == context.deviceType) &&
           listMatches(codeSets, context.codeSet) && listMatches(brands, context.brand) && (!condition || condition(reply, context));
}

// --- The dispatcher -------------------------------------------------------------------------

const FeedbackRoute* CommandParser::selectRoute(const FeedbackReply& reply, const FeedbackContext& context) const {
    // The first match wins, so table order matters: a general route placed ahead of a specific one
    // for the same stage hides it.
    for (const auto& route : *routes_)
        if (route.stage == context.stage && route.matches(reply, context)) return &route;
    return nullptr;
}

// A route without a family is only logged. Its buffer, if there is one, is emptied, so bytes that
// no parser will take do not pile up and the loop in parseBinary ends.
void CommandParser::runRoute(const FeedbackRoute& route, const FeedbackReply& reply, FeedbackContext& context) {
    if (route.family) {
        route.family->parse(reply, context);
        return;
    }
    logFamilyNotSupported(route.name);
    if (context.buffer) context.buffer->clear();
}

std::uint64_t CommandParser::repliesParsed() { return repliesParsedCount.load(std::memory_order_relaxed); }

// Finds the device record, then picks the stage from the connection type. The result is the
// route's goOn for text replies and for devices not found; the other paths return true whatever
// the family did.
bool CommandParser::parseReceived(const Value& received, CommandController& controller, const Value& deviceArgument,
                                  const Value& commandValue, const Value& paramsValue) {
    // Counted ahead of every early return, so gateway replies and dropped feedback are included.
    repliesParsedCount.fetch_add(1, std::memory_order_relaxed);
    const std::shared_ptr<const Bytes> receivedData = received.asData();
    const std::optional<std::string> receivedText = received.asString();
    Bytes stringBytes;
    if (!receivedData && receivedText) stringBytes = bytesFromString(*receivedText);
    // Refers to one of two locals that last until the function returns, so replies built below can
    // use the bytes without another copy. Input that is neither data nor text gives an empty
    // buffer.
    const Bytes& data = receivedData ? *receivedData : stringBytes;
    const std::string command = commandValue.asString().value_or("");
    const Dictionary params = paramsValue.asDictionary() ? *paramsValue.asDictionary() : Dictionary::make();

    Array list = devices();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseReceived: %p - %ld - %@ - %@ - %lu - ac: %p", static_cast<const void*>(this),
                     static_cast<long>(data.size()), command.empty() ? std::string("N/A") : command,
                     controller.address().empty() ? std::string("N/A") : controller.address(),
                     static_cast<unsigned long>(list.count()), static_cast<const void*>(activityController().get()));

    // The type comes from the controller that delivered the reply, not from its parent. Gateway
    // replies go no further than the count and the log.
    const std::int32_t connectionType = controller.controllerType();
    if (connectionType == CommandController::TypeGCGateway || connectionType == CommandController::TypeGCGateway2) return true;

    const std::string childUUID = controller.deviceUUID();
    // The configuration is consulted only when the list is empty. A list that has devices but not
    // this UUID leads to the not-found path below.
    if (list.empty()) {
        const Value found = TovrinConfiguration::shared().deviceByUUID(childUUID);
        if (found.isDictionary()) list = Array::make({found});
    }
    const auto parent = controller.parentController();
    // Families get the parent controller when there is one, while the device is still looked up by
    // the UUID of the delivering controller.
    CommandController& cc = parent ? *parent : controller;

    std::optional<Dictionary> device;
    for (const Value& candidate : list) {
        const Value uuid = candidate.objectForKey("uuid");
        const std::string* text = uuid.stringPointer();
        // Entries without a text uuid give a null pointer and are passed over.
        if (text && *text == childUUID) {
            device = *candidate.asDictionary();
            break;
        }
    }
    // Named rather than temporary, so that it outlives every reply and context built with it.
    const std::string noText;
    if (!device) {
        const Dictionary argument = deviceArgument.asDictionary() ? *deviceArgument.asDictionary() : Dictionary::make();
        const FeedbackReply reply{data, noText, command, params, cc, argument, nullptr};
        const std::string argumentCodeSet = argument.stringForKey("codesetuuid").value_or("");
        const std::string argumentBrand = argument.stringForKey("brand").value_or("");
        // The caller's device argument takes the place of the missing record, with cat and family
        // left blank. Only routes of the NotFound stage can match.
        FeedbackContext context{*this, FeedbackStage::NotFound, argument, connectionType, argument.integerForKey("type").value_or(0),
                                argumentCodeSet, argumentBrand, noText, noText};
        if (const FeedbackRoute* route = selectRoute(reply, context)) {
            runRoute(*route, reply, context);
            return context.goOn;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseReceived: DEVICE NOT FOUND, FEEDBACK DROPPED: %@ - %@", cc.address(),
                         command.empty() ? Value() : Value(command));
        return true;
    }
    const Dictionary& deviceRecord = *device;
    // "type" is a number, or its text in records written by older handsets.
    const std::int64_t deviceType = deviceRecord.integerForKey("type").value_or(
        deviceRecord.stringForKey("type") ? std::atoll(deviceRecord.stringForKey("type")->c_str()) : 0);
    const std::string codeSet = deviceRecord.stringForKey("codesetuuid").value_or("");
    const std::string brand = deviceRecord.stringForKey("brand").value_or("");
    const std::string cat = deviceRecord.stringForKey("cat").value_or("");
    const std::string family = deviceRecord.stringForKey("family").value_or("");
    // Builds a new context for each stage, so nothing a route leaves in one carries over to
    // another.
    auto contextFor = [&](FeedbackStage stage) {
        return FeedbackContext{*this, stage, deviceRecord, connectionType, deviceType, codeSet, brand, cat, family};
    };

    // Binary connections go to the byte buffer before any decoding, since their frames need not be
    // valid text. DACP and plug-in replies are handled whole; the remaining types fall through to
    // text decoding.
    switch (connectionType) {
    case CommandController::TypeBinary:
    case CommandController::TypeBinaryACK:
    case CommandController::TypeSamsung:
    case CommandController::TypeOnkyo:
    case CommandController::TypeADB: {
        const FeedbackReply reply{data, noText, command, params, cc, deviceRecord, nullptr};
        FeedbackContext context = contextFor(FeedbackStage::Binary);
        parseBinary(reply, context);
        return true;
    }
    case CommandController::TypeDACP:
    case CommandController::TypePlugin: {
        // The plug-in controller delivers data or a string: the family sees it as text when it is one.
        const std::string wholeText = receivedText.value_or("");
        const FeedbackReply reply{data, wholeText, command, params, cc, deviceRecord, nullptr};
        FeedbackContext context = contextFor(FeedbackStage::Whole);
        // Without a matching route the reply is dropped silently, and still counts as handled.
        if (const FeedbackRoute* route = selectRoute(reply, context)) runRoute(*route, reply, context);
        return true;
    }
    default: break;
    }

    std::optional<std::string> text = receivedText ? receivedText : stringWithUTF8Data(data);
    if (!text) {
        const FeedbackReply reply{data, noText, command, params, cc, deviceRecord, nullptr};
        FeedbackContext context = contextFor(FeedbackStage::Undecodable);
        // Routes for raw bytes get the first chance at data that is not UTF-8. They must come
        // before the Latin-1 fallback, which gives every byte a character (0xE9 becomes é) and
        // would pass binary data off as text.
        if (const FeedbackRoute* route = selectRoute(reply, context)) {
            runRoute(*route, reply, context);
            return true;
        }
        text = stringWithData(data, StringEncoding::ISOLatin1);
        if (!text) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: received bad input, discarding: %@", Value(data));
            return true;
        }
    }
    const FeedbackReply reply{data, *text, command, params, cc, deviceRecord, nullptr};
    FeedbackContext context = contextFor(FeedbackStage::Text);
    return parseText(reply, context);
}

// Adds the delivery to the device's own buffer, then runs one route repeatedly until the buffer is
// empty, the family waits or a pass makes no progress. What is left stays for the next delivery.
void CommandParser::parseBinary(const FeedbackReply& reply, FeedbackContext& context) {
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    Bytes& buffer = dBuffers_[uuid].bytes;
    // Checked before appending, so the buffer never grows past the limit here. The old bytes are
    // given up first: a delivery that fits by itself is still kept, and one that is too large
    // alone is dropped with them.
    if (buffer.size() + reply.data.size() > kMaxDeviceBuffer) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: binary buffer over %lu bytes without a complete frame, discarding",
                         static_cast<unsigned long>(kMaxDeviceBuffer));
        buffer.clear();
        if (reply.data.size() > kMaxDeviceBuffer) return;
    }
    buffer.insert(buffer.end(), reply.data.begin(), reply.data.end());
    context.buffer = &buffer;
    // Chosen once for the whole delivery, after the new bytes are in place and context.buffer is
    // set, so a route condition can look at them.
    const FeedbackRoute* route = selectRoute(reply, context);
    while (!buffer.empty()) {
        if (!route) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Ignoring unwanted binary feedback, length %lu: %@",
                             static_cast<unsigned long>(buffer.size()), Value(buffer));
            buffer.clear();
            break;
        }
        const std::size_t before = buffer.size();
        // Reset for each pass, so a family that does not set it counts as having moved on and the
        // size check below decides.
        context.pass = BinaryFramePass::Next;
        runRoute(*route, reply, context);
        if (context.pass == BinaryFramePass::Wait) break;
        // A pass that consumed nothing would loop for ever: treat it as waiting.
        if (buffer.size() >= before) break;
    }
}

bool CommandParser::parseText(const FeedbackReply& reply, FeedbackContext& context) {
    const FeedbackRoute* route = selectRoute(reply, context);
    // Such a route is never run itself. It only marks the reply as HTTP, and a second lookup at
    // that stage finds the family.
    if (route && route->handOnTo == FeedbackStage::HTTP) {
        // One scanner and one "<" set per reply, shared by the HTTP families.
        static const CharacterSet stopSet = CharacterSet::characterSetWithCharactersInString("<");
        const FeedbackReply httpReply{reply.data, reply.text, reply.command, reply.params, reply.controller, reply.device, &stopSet};
        Scanner scanner(reply.text);
        FeedbackContext httpContext{*this, FeedbackStage::HTTP, context.device, context.connectionType, context.deviceType,
                                    context.codeSet, context.brand, context.cat, context.family};
        httpContext.scanner = &scanner;
        if (const FeedbackRoute* httpRoute = selectRoute(httpReply, httpContext)) {
            runRoute(*httpRoute, httpReply, httpContext);
            return httpContext.goOn;
        }
        // An HTTP reply that no family wants ends here and does not reach the line buffer.
        return true;
    }
    if (route) {
        runRoute(*route, reply, context);
        // The family sees the whole text first, then the same text is also split into lines. The
        // tail uses contexts of its own, so the goOn returned below is still the family's.
        if (route->toTail) lineTail(reply, context);
        return context.goOn;
    }
    lineTail(reply, context);
    return true;
}

// One delivery may complete no line, one or several. Each line gets its own scanner and its own
// route lookup, so lines of one reply can go to different families.
void CommandParser::lineTail(const FeedbackReply& reply, const FeedbackContext& context) {
    appendToDBuffer(reply.text, reply.device);
    while (const auto line = nextDBufferLine(reply.device)) {
        Scanner scanner(*line);
        FeedbackContext lineContext{*this, FeedbackStage::Line, context.device, context.connectionType, context.deviceType,
                                    context.codeSet, context.brand, context.cat, context.family};
        lineContext.scanner = &scanner;
        // The reply still carries the full delivered text; the single line is reached through the
        // scanner. A line without a route is dropped, and goOn is ignored here.
        if (const FeedbackRoute* route = selectRoute(reply, lineContext)) runRoute(*route, reply, lineContext);
    }
}

// Bodies for the device families this build does not decode yet. Each one logs that its family
// is not supported and does nothing else; a family file that decodes one replaces its body here.

#include "feedback/CommandParser.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Callers pass their own method name, so a log line such as "cp: yamahaFeedback: family not
// supported in this build" tells which method was reached. Nothing else from the call is logged,
// which keeps replies, PINs and device records out of the log. The format uses %s, so the name has
// to be a null-terminated C string; the callers pass literals.
void notSupported(const char* family) {
    TovrinLogMessage(5, TovrinLogContextParser, "cp: %s: family not supported in this build", family);
}

}  // namespace

// The byte buffer comes in by non-const reference, but nothing is taken from it: the caller finds
// the same bytes after the call as before. The result is Wait for an empty buffer as much as for a
// full one, so the caller must not expect the buffer to shrink between two calls.
BinaryFramePass CommandParser::onkyoFramePass(Bytes&, const FeedbackReply&) {
    notSupported("onkyoFramePass");
    return BinaryFramePass::Wait;
}

// As in onkyoFramePass, the buffer keeps its bytes and the reply is not looked at, so the result
// cannot depend on the device or the connection.
BinaryFramePass CommandParser::sonyReceiverFramePass(Bytes&, const FeedbackReply&) {
    notSupported("sonyReceiverFramePass");
    return BinaryFramePass::Wait;
}

// Leaves the buffer alone as well. yamahaFeedback below is a separate entry point with its own
// kind of result, a size in place of a BinaryFramePass.
BinaryFramePass CommandParser::yamahaFramePass(Bytes&, const FeedbackReply&) {
    notSupported("yamahaFramePass");
    return BinaryFramePass::Wait;
}

// userEnteredPIN uses this same name through logFamilyNotSupported when no PIN handler is set, so
// the name in a log line does not by itself tell which of the two places wrote it. The string
// argument is left out of the log line.
void CommandParser::sakepPINReceived(const std::string&, const Dictionary&) {
    notSupported("sakepPINReceived");
}

// The two strings and the two dictionaries are neighbours of the same type, so the compiler does
// not notice if a caller swaps them. A body that starts to use them has to take their order from
// the declaration.
void CommandParser::parseOnkyoFeedback(const std::string&, const std::string&, const Dictionary&, const Dictionary&) {
    notSupported("parseOnkyoFeedback");
}

// The bytes are const here, unlike in yamahaFramePass, so the buffer cannot be shortened in place
// and the returned size is what the caller gets back directly. It is 0 for empty and non-empty
// input alike.
std::size_t CommandParser::yamahaFeedback(const Bytes&, const Dictionary&) {
    notSupported("yamahaFeedback");
    return 0;
}

void CommandParser::parseAnthemFeedback(const std::string&, const Dictionary&) {
    notSupported("parseAnthemFeedback");
}

// The controller is passed by non-const reference but is not used, so no command goes out from
// here in answer to a reply.
void CommandParser::mede8erFeedback(const std::string&, const Dictionary&, CommandController&) {
    notSupported("mede8erFeedback");
}

// The scanner is a pointer here, while the other methods that take one use a reference. A null
// pointer does no harm as long as the body ignores it; a body that reads the scanner has to test
// it first.
void CommandParser::oppoFeedback(Scanner*, const Dictionary&, CommandController&) {
    notSupported("oppoFeedback");
}

// Takes raw bytes, and no text decoding is tried, so malformed or empty data has the same outcome
// as a well-formed reply: one log line.
void CommandParser::parseADBFeedback(const Bytes&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseADBFeedback");
}

void CommandParser::parseTiVoMindFeedback(const std::string&, CommandController&, const Dictionary&) {
    notSupported("parseTiVoMindFeedback");
}

// The dictionary stands between the two strings, whereas parseSAKEPFeedback and others take both
// strings first. A call copied from one of these methods to another may need its arguments
// rearranged.
void CommandParser::parseYamahaYXCFeedback(const std::string&, const Dictionary&, const std::string&, CommandController&) {
    notSupported("parseYamahaYXCFeedback");
}

// The scanner is shared with the caller through the reference and is not advanced, so text that
// was unread before the call is still unread after it.
void CommandParser::parseISYFeedback(Scanner&, const Dictionary&) {
    notSupported("parseISYFeedback");
}

void CommandParser::parseVeraFeedback(Scanner&, const Dictionary&) {
    notSupported("parseVeraFeedback");
}

void CommandParser::parseInsteonWebFeedback(const std::string&, const Bytes&, const std::string&, const Dictionary&) {
    notSupported("parseInsteonWebFeedback");
}

void CommandParser::parseSmartthingsFeedback(const Bytes&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseSmartthingsFeedback");
}

void CommandParser::parseHueFeedback(const std::string&, const std::string&, const Dictionary&) {
    notSupported("parseHueFeedback");
}

void CommandParser::parseNestFeedback(const std::string&, const Dictionary&) {
    notSupported("parseNestFeedback");
}

void CommandParser::parseIndigoFeedback(const std::string&, const Dictionary&) {
    notSupported("parseIndigoFeedback");
}

// The controller comes before the dictionary here and in wdtvFeedback, parseSonosFeedback,
// rokuFeedback and keaosFeedback; parseSAKEPFeedback has the two the other way round.
void CommandParser::boseSTFeedback(const std::string&, const std::string&, CommandController&, const Dictionary&) {
    notSupported("boseSTFeedback");
}

void CommandParser::wdtvFeedback(const std::string&, const std::string&, CommandController&, const Dictionary&) {
    notSupported("wdtvFeedback");
}

void CommandParser::parseVizioFeedback(const Bytes&, const std::string&, const Dictionary&, const Dictionary&, CommandController&) {
    notSupported("parseVizioFeedback");
}

void CommandParser::parseSAKEPFeedback(const std::string&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseSAKEPFeedback");
}

void CommandParser::parseSonosFeedback(const std::string&, const std::string&, CommandController&, const Dictionary&) {
    notSupported("parseSonosFeedback");
}

void CommandParser::rokuFeedback(Scanner&, const std::string&, CommandController&, const Dictionary&) {
    notSupported("rokuFeedback");
}

// The result is true whatever the reply holds, so a caller cannot tell from it whether anything
// was parsed. The log line is the only sign that the content was not read.
bool CommandParser::parseDISHFeedback(const std::string&, const std::string&, const Dictionary&, const Dictionary&, CommandController&) {
    notSupported("parseDISHFeedback");
    return true;
}

void CommandParser::parseEcobeeFeedback(const Bytes&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseEcobeeFeedback");
}

// Answers true without looking at its input, just as parseDISHFeedback does.
bool CommandParser::parseHoneywellFeedback(const Bytes&, const std::string&, const Dictionary&, const Dictionary&, CommandController&) {
    notSupported("parseHoneywellFeedback");
    return true;
}

void CommandParser::parseONVIFFeedback(const std::string&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseONVIFFeedback");
}

void CommandParser::parseArloFeedback(const std::string&, const Dictionary&, const std::string&, CommandController&) {
    notSupported("parseArloFeedback");
}

// Strings and dictionaries alternate, so a caller who swaps the two dictionaries, or the two
// strings, gets no compile error.
void CommandParser::parseRingFeedback(const std::string&, const Dictionary&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseRingFeedback");
}

void CommandParser::keaosFeedback(const std::string&, const std::string&, CommandController&, const Dictionary&) {
    notSupported("keaosFeedback");
}

void CommandParser::parseOppoHTTPFeedback(const std::string&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseOppoHTTPFeedback");
}

void CommandParser::parseSonyCISIP2Feedback(const std::string&, const Dictionary&) {
    notSupported("parseSonyCISIP2Feedback");
}

void CommandParser::parseSomfyFeedback(const Bytes&, const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseSomfyFeedback");
}

void CommandParser::parseSamsungIOFeedback(const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseSamsungIOFeedback");
}

void CommandParser::parseSamsungWSFeedback(const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseSamsungWSFeedback");
}

void CommandParser::parseLutronFeedback(Scanner&, const std::string&, const Dictionary&) {
    notSupported("parseLutronFeedback");
}

void CommandParser::parseiPortFeedback(Scanner&, const std::string&, const Dictionary&) {
    notSupported("parseiPortFeedback");
}

void CommandParser::parseDenonHEOSFeedback(const std::string&, const Dictionary&, CommandController&) {
    notSupported("parseDenonHEOSFeedback");
}

// No value at all is returned, which a caller can tell apart from an array that is present but
// empty. The optional has to be tested before it is read, and the scanner stays where it was.
std::optional<Array> CommandParser::sonyAppParse(Scanner&) {
    notSupported("sonyAppParse");
    return std::nullopt;
}

// The string is an in-out argument and there is no result to check. It comes back unchanged, so a
// caller goes on with the text exactly as it was received.
void CommandParser::decodeKaleidescapeString(std::string&) {
    notSupported("decodeKaleidescapeString");
}

// The flag is ignored: true and false both end in the log line, and no request is made through the
// controller.
void CommandParser::ecobeeTokenNeedsRefresh(const Dictionary&, bool, CommandController&) {
    notSupported("ecobeeTokenNeedsRefresh");
}

void CommandParser::parseNestDict(const Dictionary&, const Dictionary&) {
    notSupported("parseNestDict");
}

// The bytes are optional, so absent data and empty data are different inputs. Both are accepted
// here because neither is read; a body that decodes them has to test the optional before using it.
void CommandParser::parseEcobeeThermostatList(const std::optional<Bytes>&, const Dictionary&) {
    notSupported("parseEcobeeThermostatList");
}

void CommandParser::parseHoneywellThermostats(const Dictionary&) {
    notSupported("parseHoneywellThermostats");
}

// The result is a default-constructed Value for each pair of arguments. It holds no climate, so
// callers have to allow for a missing one when they read it.
Value CommandParser::ecobeeCurrentClimate(const std::string&, const Dictionary&) {
    notSupported("ecobeeCurrentClimate");
    return Value();
}

// The routing family in DACPLibraryHooks.cpp calls the installed hook of the same name, not this
// member. This line is therefore logged only when the parser's own method is called.
void CommandParser::dacpFeedback(const Bytes&, const std::string&, const Dictionary&, CommandController&, const Dictionary&) {
    notSupported("dacpFeedback");
}

// For the hook of the same name, true means that the command is written now. The same answer is
// given here for each command, and the dictionary is not changed.
bool CommandParser::dacpWillSendCommand(const MutableDictionary&, CommandController&) {
    notSupported("dacpWillSendCommand");
    return true;
}

// The hook of the same name uses true for reporting a dropped command as handled. This body
// answers false, whichever command was dropped.
bool CommandParser::dacpShouldLogAbandonedCommand(const MutableDictionary&, CommandController&) {
    notSupported("dacpShouldLogAbandonedCommand");
    return false;
}

void CommandParser::vlcFeedback(const std::string&, const std::string&, const Dictionary&, CommandController&, const Dictionary&) {
    notSupported("vlcFeedback");
}

void CommandParser::plexMediaPlayerFeedback(const std::string&, const std::string&, const Dictionary&, CommandController&, const Dictionary&) {
    notSupported("plexMediaPlayerFeedback");
}

void CommandParser::plexServerFeedback(const std::string&, const std::string&, const Dictionary&, const Dictionary&) {
    notSupported("plexServerFeedback");
}

// The payload is a Value, not text or bytes, so its kind is known only at run time. It is not
// examined here; a body that uses it has to check the kind first.
void CommandParser::pluginFeedback(const Value&, const std::string&, const Dictionary&, CommandController&, const Dictionary&) {
    notSupported("pluginFeedback");
}

// No image is taken out of the reply. The reply is const, so its bytes stay as they were for other
// readers.
void CommandParser::tunerCoverImageFeedback(const FeedbackReply&) {
    notSupported("tunerCoverImageFeedback");
}

void CommandParser::denonHTTPCoverImageFeedback(const FeedbackReply&) {
    notSupported("denonHTTPCoverImageFeedback");
}

// FeedbackReply bundles what the methods above take as separate arguments: DACPLibraryFamily, for
// one, reads data, command, params, controller and device from it. The scanner is passed beside it
// and keeps its own position, which this body does not move.
void CommandParser::receiverXMLStatusFeedback(Scanner&, const FeedbackReply&) {
    notSupported("receiverXMLStatusFeedback");
}

void CommandParser::setTopBoxJSONFeedback(Scanner&, const FeedbackReply&) {
    notSupported("setTopBoxJSONFeedback");
}

void CommandParser::tvAppListStatusFeedback(Scanner&, const FeedbackReply&) {
    notSupported("tvAppListStatusFeedback");
}

void CommandParser::renderingControlFeedback(Scanner&, const FeedbackReply&) {
    notSupported("renderingControlFeedback");
}

void CommandParser::tvVolumeJSONFeedback(Scanner&, const FeedbackReply&) {
    notSupported("tvVolumeJSONFeedback");
}

void CommandParser::tvChannelsAppListFeedback(Scanner&, const FeedbackReply&) {
    notSupported("tvChannelsAppListFeedback");
}

void CommandParser::playerPositionJSONFeedback(Scanner&, const FeedbackReply&) {
    notSupported("playerPositionJSONFeedback");
}

// There is no scanner argument, so a body that decodes this reply has to start from the contents
// of the reply itself.
void CommandParser::shinybowSwitcherFeedback(const FeedbackReply&) {
    notSupported("shinybowSwitcherFeedback");
}

void CommandParser::bracketedLevelLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("bracketedLevelLineFeedback");
}

void CommandParser::channelStatusLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("channelStatusLineFeedback");
}

void CommandParser::mirageMultizoneLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("mirageMultizoneLineFeedback");
}

void CommandParser::emotivaReceiverLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("emotivaReceiverLineFeedback");
}

// Has no scanner either, unlike tvVolumeJSONFeedback and the other JSON methods that are handed
// one.
void CommandParser::webSocketTVJSONFeedback(const FeedbackReply&) {
    notSupported("webSocketTVJSONFeedback");
}

void CommandParser::movieServerLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("movieServerLineFeedback");
}

void CommandParser::pioneerReceiverLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("pioneerReceiverLineFeedback");
}

void CommandParser::yamahaReceiverLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("yamahaReceiverLineFeedback");
}

void CommandParser::russoundLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("russoundLineFeedback");
}

void CommandParser::marantzOlderLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("marantzOlderLineFeedback");
}

void CommandParser::mcintoshLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("mcintoshLineFeedback");
}

void CommandParser::nadLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("nadLineFeedback");
}

void CommandParser::sensorStateLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("sensorStateLineFeedback");
}

void CommandParser::positionLineFeedback(Scanner&, const FeedbackReply&) {
    notSupported("positionLineFeedback");
}

void CommandParser::levelReplyFeedback(Scanner&, const FeedbackReply&) {
    notSupported("levelReplyFeedback");
}

void CommandParser::tvXMLFeedback(Scanner&, const FeedbackReply&) {
    notSupported("tvXMLFeedback");
}

void CommandParser::switchStateXMLFeedback(Scanner&, const FeedbackReply&) {
    notSupported("switchStateXMLFeedback");
}

void CommandParser::playerXMLFeedback(Scanner&, const FeedbackReply&) {
    notSupported("playerXMLFeedback");
}

void CommandParser::commandResultXMLFeedback(Scanner&, const FeedbackReply&) {
    notSupported("commandResultXMLFeedback");
}

void CommandParser::casaTunesFeedback(Scanner&, const FeedbackReply&) {
    notSupported("casaTunesFeedback");
}

void CommandParser::htmlListVolumeFeedback(Scanner&, const FeedbackReply&) {
    notSupported("htmlListVolumeFeedback");
}

void CommandParser::boxeeStatusFeedback(Scanner&, const FeedbackReply&) {
    notSupported("boxeeStatusFeedback");
}

void CommandParser::mediaCentreJSONRPCFeedback(Scanner&, const FeedbackReply&) {
    notSupported("mediaCentreJSONRPCFeedback");
}

void CommandParser::commandControllerReceivedCookie(CommandController&, const std::string&, const Value&) {
    notSupported("commandControllerReceivedCookie");
}

void CommandParser::commandControllerReceivedRedirect(CommandController&, const std::string&, const Value&, const Value&,
                                                      const Value&) {
    notSupported("commandControllerReceivedRedirect");
}

bool CommandParser::commandControllerRequestUserInputWithReason(CommandController&, const std::string&, const Value&) {
    notSupported("commandControllerRequestUserInputWithReason");
    return false;
}

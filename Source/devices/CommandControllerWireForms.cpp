// The wire form of a queued command for each connection type, the WebSocket opening request, the
// hub's MAC text and Wake-on-LAN.
#include <algorithm>
#include <cctype>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "devices/CommandController.h"
#include "devices/CommandKeywords.h"
#include "devices/FrameEncoders.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessage.h"
#include "net/HTTPTraceMasking.h"
#include "net/TovrinNetwork.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLConnection.h"
#include "net/URLConnectionQueue.h"
#include "platform/Format.h"

namespace {

// Text goes out as it is and an integer in decimal, so 3 and "3" give the same result. A value
// that is neither, such as an absent key, becomes the literal "(null)" and not an empty string,
// which callers that compare or format the result have to expect.
std::string textOfValue(const Value& value) {
    if (std::optional<std::string> text = value.asString()) return *text;
    if (std::optional<std::int64_t> number = value.asInteger()) return std::to_string(*number);
    return "(null)";
}

// substr() clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The result has at least one element, even for an empty text, and httpWireForm() relies on that
// when it reads lines[0]. "a\nb" gives two lines; "a\n" also gives two, the last one empty. A '\r'
// is not removed here.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t found = text.find('\n'); found != std::string::npos; found = text.find('\n', start)) {
        lines.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// JSON string escaping for a parameter placed into a JSON command text.
std::string jsonEscaped(std::string_view text) {
    std::string result;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (byte < 0x20) {
            result += stringWithFormat("\\u%04x", static_cast<unsigned>(byte));
        } else {
            result += c;
        }
    }
    return result;
}

// The write trace of a text: credentials, tokens and cookies masked.
std::string maskedTraceText(const MutableDictionary& entry, const std::string& text) {
    // The whole text is hidden for entries named "AUTH " plus something, such as the "AUTH 1" and
    // "AUTH 2" entries that addWSConnect() queues, and for entries flagged with secretControlKey.
    // Their text is itself the credential, so no pattern inside it could be masked.
    if (beginsWith(entry.stringForKey("name").value_or(""), "AUTH ") || entry.boolForKey(CommandController::secretControlKey).value_or(false)) {
        return std::string(kMaskedSecretText);
    }
    const std::size_t headEnd = text.find("\r\n\r\n");
    // Both marks are needed before a text is treated as an HTTP message: a blank line and an
    // HTTP/1.1 line. The four bytes of the blank line stay with the head, so the head masker sees
    // complete header lines. Anything else goes through the body masker in one piece.
    if (headEnd != std::string::npos && text.find(" HTTP/1.1\r\n") != std::string::npos) {
        return maskedHTTPHeadText(text.substr(0, headEnd + 4)) + maskedHTTPBodyText(text.substr(headEnd + 4));
    }
    return maskedHTTPBodyText(text);
}

// Whether a code holds what substitution or decoding acts on: a parameter placeholder ("##", "$$",
// "^^", "~~", "@@5"), a keyword ("$NAME$") or an escape (a backslash). Without any, the code's own
// bytes are its wire form.
bool needsFillingIn(std::string_view code) {
    // One of these characters is enough, even if it turns out to be no placeholder. A needless yes
    // merely sends the code down the longer path in textWireForm(); a wrong no would put a raw
    // placeholder or escape on the wire.
    for (const char c : code) {
        switch (c) {
        case '#': case '$': case '^': case '~': case '@': case '\\':
            return true;
        default:
            break;
        }
    }
    return false;
}

// A trace is made only for writeTraces(), which writes nothing unless these hold.
bool writeTracesOn() { return TovrinConfiguration::collectingDiagnostics() && TovrinLogGate::passes(5); }

// Splits a filled-in code by its own structure: the first blank line of the code ends the head.
void splitHTTPCode(const CommandText& text, CommandText& head, Bytes& body) {
    const std::string joined = text.joined();
    // The blank line is looked for in the code's own text, not in filled-in values, so a parameter
    // that holds "\n\n" cannot move the border between head and body. The position counts from the
    // start of the joined text.
    const std::size_t split = text.findInCode("\n\n");
    std::size_t offset = 0;
    // The head is rebuilt segment by segment to keep each segment's kind, which httpWireForm()
    // needs to check inserted values. Take the code "POST /a\n\nv=" followed by the parameter "1":
    // split is 7, the first segment runs from 0 to 11 and is cut to "POST /a", the second starts
    // at 11 and is left out. The body is then taken from offset 9 and reads "v=1".
    for (const CommandText::Segment& segment : text.segments()) {
        const std::size_t end = offset + segment.text.size();
        if (split == std::string::npos || end <= split) {
            head.append(segment.text, segment.kind);
        } else if (offset < split) {
            head.append(segment.text.substr(0, split - offset), segment.kind);
        }
        offset = end;
    }
    if (split != std::string::npos) {
        const std::string bodyText = joined.substr(split + 2);
        body.assign(bodyText.begin(), bodyText.end());
    }
}

// A code's body as sent: the entry's own bytes for "$HTTP_BODY_DATA$", else its text with CRLF
// line ends.
Bytes httpBodyOfCode(const MutableDictionary& entry, Bytes body) {
    // The placeholder has to be the entire body; inside a longer text it is not replaced here. The
    // entry's bytes are used without line-end conversion, since that would corrupt binary data. If
    // the entry holds no data under "body", the result is empty.
    if (stringFromBytes(body) == "$HTTP_BODY_DATA$") {
        std::shared_ptr<const Bytes> data = entry.objectForKey("body").asData();
        body = data ? *data : Bytes();
    } else {
        Bytes crlf;
        crlf.reserve(body.size());
        for (std::uint8_t byte : body) {
            // Each line feed gains a carriage return, so "a\nb" grows from 3 to 4 bytes. The
            // length header therefore has to be computed from this function's result and not from
            // the code's body.
            if (byte == '\n') crlf.push_back('\r');
            crlf.push_back(byte);
        }
        body = std::move(crlf);
    }
    return body;
}

}  // namespace

// --- Dispatch ----------------------------------------------------------------------------------------

CommandController::WireForm CommandController::wireFormForEntry(MutableDictionary& entry) {
    // The type picks one of three builders. They take the entry by reference, and some paths
    // change it: gatewayWireForm() can store "raw" in it. What comes back is the bytes, the masked
    // trace and the flags for the caller; nothing is written to the connection here.
    switch (controllerType_) {
    case TypeGCGateway: case TypeGCGateway2:
        return gatewayWireForm(entry);
    case TypeHTTP: case TypeDACP:
        return httpWireForm(entry);
    case TypeBinaryACK: case TypeBinary: case TypeSamsung: case TypeLine: case TypeLineCRLF: case TypeMindRPC: case TypeUDP:
    case TypeRelay: case TypeOnkyo: case TypeWebSocket: case TypeSocketIO: case TypeADB:
        return textWireForm(entry);
    default: {
        // Plug-in bytes go as prepared; other types write data only and leave text to the delegate.
        WireForm form;
        const Value command = entry.objectForKey("command");
        if (std::shared_ptr<const Bytes> data = command.asData()) {
            form.out = *data;
        } else if (controllerType_ == TypePlugin) {
            form.out = bytesFromString(command.asString().value_or(""));
        }
        // The assignment inside the condition is intended: form.traced records whether a trace was
        // made, and the masking work is skipped when it would not be logged. The other builders
        // use the same pattern.
        if ((form.traced = writeTracesOn())) form.trace = maskedTraceText(entry, stringFromBytes(form.out));
        return form;
    }
    }
}

// --- IR gateway ------------------------------------------------------------------------------------

CommandController::WireForm CommandController::gatewayWireForm(MutableDictionary& entry) {
    WireForm form;
    // Without code set support the entry is marked for removal with no bytes to send.
    if (!TovrinApplication::shared().codesetSupport()) {
        form.pop = true;
        return form;
    }
    std::string text;
    // Mode 1 asks the gateway for learning mode and ignores the entry's fields; mode 0 sends the
    // entry's infrared code. In any other mode the form goes back with no bytes and no trace.
    if (controllerMode_ == 1) {
        text = "get_IRL\r\n";
    } else if (controllerMode_ == 0) {
        form.repeat = entry.doubleForKey("repeat").value_or(0);
        text = stringWithFormat("sendir,%@,%@,%@\r\n", textOfValue(entry.objectForKey("module")), textOfValue(entry.objectForKey("index")),
                                textOfValue(entry.objectForKey("command")));
        std::optional<std::string> count;
        // The count to fill in depends on the repeat value. 0 takes the entry's "retransmit" if
        // there is one, a positive value gives "0", and -1 gives "9" on TypeGCGateway2 and "0" on
        // TypeGCGateway. Without a count, a "%d" in the text stays as it is.
        if (form.repeat == 0) {
            if (entry.objectForKey("retransmit")) count = textOfValue(entry.objectForKey("retransmit"));
        } else if (form.repeat > 0) {
            count = "0";
        } else if (form.repeat == -1.0) {
            count = controllerType_ == TypeGCGateway2 ? "9" : "0";
        }
        if (count) {
            // The command text may hold "%d" where the count belongs, and each one is replaced.
            // The search resumes behind the inserted count, so the loop ends even if the count
            // itself contained "%d". With the count "12" put in at position 30, it goes on at 32.
            for (std::size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at + count->size())) text.replace(at, 2, *count);
        }
        // The finished text is kept in the entry under "raw" for this one combination, after the
        // count has been filled in.
        if (form.repeat == -1.0 && controllerType_ == TypeGCGateway2) entry.setObject(text, "raw");
    } else {
        return form;
    }
    form.out = bytesFromString(text);
    form.trace = text;
    // Set without asking writeTracesOn(), unlike the other builders. writeTraces() makes its own
    // check for diagnostics, so this alone does not cause a log line.
    form.traced = true;
    return form;
}

// --- HTTP --------------------------------------------------------------------------------------------

// The parameters placed into a code are escaped, unless the code says "noescape" or its brand's
// codes carry their own escaping.
bool CommandController::httpParametersEscaped(MutableDictionary& entry, const std::string& name) {
    bool escape = !entry.objectForKey("noescape");
    if (controllerType_ == TypeDACP && codeSetUUID_ == kCodeSetITunes && name == ".AIRPLAY SET") {
        // A list of hexadecimal numbers is sent as it is.
        const std::string param = textOfValue(entry.objectForKey("param"));
        // A space anywhere rules the list out from the start, and the loop then does not run.
        bool allHex = param.find(' ') == std::string::npos;
        std::size_t start = 0;
        // Each part between commas must be hexadecimal, with or without "0x". For "0x1A,2b" the
        // parts are "0x1A" and "2b"; the second ends at the text's end, start becomes 8, past the
        // length of 7, and the loop stops. An empty part, as in "" or after a trailing comma,
        // fails, and so does a bare "0x", because at least one digit must follow the prefix. The
        // "(null)" of an absent parameter fails too, and escaping stays on.
        while (allHex && start <= param.size()) {
            const std::size_t comma = std::min(param.find(',', start), param.size());
            const std::string part = std::string(asciiTrimmed(std::string_view(param).substr(start, comma - start)));
            std::size_t digits = part.rfind("0x", 0) == 0 || part.rfind("0X", 0) == 0 ? 2 : 0;
            allHex = digits < part.size() && part.find_first_not_of("0123456789abcdefABCDEF", digits) == std::string::npos;
            start = comma + 1;
        }
        if (allHex) escape = false;
    } else if (controllerType_ == TypeDACP && codeSetUUID_ == kCodeSetAppleTVDACP) {
        // These names hand the entry to the DACP rewriter. The entry is passed for changing, so
        // this function does more than answer a question and should run once per command.
        if (beginsWith(name, "CURSOR") || beginsWith(name, "MENU") || name == ".KEY STRING" || name == ".KEY STRING END" ||
            beginsWith(name, ".GESTURE TOUCH")) {
            dacpRewriteCommandWithOutputDict(entry, codeSet_);
        }
        // Escaping is switched off because dacpEscapeServiceName() has dealt with the service
        // name; a second pass would escape its escapes.
        if (beginsWith(name, ".PLAYLIST PROXY")) {
            dacpEscapeServiceName(entry);
            escape = false;
        }
    } else if (controllerType_ == TypeHTTP && codeSetUUID_ == kCodeSetPlexMediaServer &&
               (name == ".BROWSER ITEMS STATUS" || name == ".PLAYLIST ITEM SET" || name == ".PLAYQUEUE CREATE INTERNAL")) {
        escape = false;
    }
    return escape;
}

// The device's credentials, as Basic or as the answer to its Digest challenge; false when that
// answer cannot be made.
bool CommandController::addHTTPAuthorization(HTTPMessage& request, const std::string& methodText, const std::string& target) {
    // A digest token can be absent or an explicit null, and both count as having none.
    const bool hasDigest = digestAuthToken_ && !digestAuthToken_.isNull();
    // After a redirect to another host the device's credentials stay behind.
    if (!disableHTTPAuth_ && !isAuthTokenDevice() && mayCarryCredentials() && (auth1_ || auth2_ || hasDigest)) {
        // A digest token wins over Basic. The digest answer is computed from the method and
        // target, so both must be exactly what the request line carries; changing either
        // afterwards would invalidate the header.
        if (hasDigest) {
            std::optional<std::string> value = URLConnection::generateDigestHeaderValueFromDigestAuthToken(digestAuthToken_, methodText, target);
            if (!value || value->empty()) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: error creating digest auth header value", description());
                return false;
            }
            request.headers().setObject(*value, "Authorization");
        } else {
            // An absent user or password counts as empty, so a user "u" without a password is
            // encoded as "u:".
            request.headers().setObject("Basic " + base64String(bytesFromString(auth1_.value_or("") + ":" + auth2_.value_or(""))),
                                        "Authorization");
            // One-time credentials are dropped as soon as they have been placed into a request. A
            // later request finds auth1_ and auth2_ empty and carries no Basic header unless they
            // are set again.
            if (oneTimeAuth_) {
                auth2_.reset();
                auth1_.reset();
            }
        }
    }
    return true;
}

// The header lines of the code, in order; a "CALLBACK" line names the hub's push listener, which
// it opens. False when there is no listener to name.
bool CommandController::addCodeHeaders(HTTPMessage& request, const std::vector<std::string>& lines, const std::string& name,
                                       CodeHeaders& given) {
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::size_t colon = lines[index].find(':');
        if (colon == std::string::npos) continue;
        const std::string field = std::string(asciiTrimmed(std::string_view(lines[index]).substr(0, colon)));
        std::string value = std::string(asciiTrimmed(std::string_view(lines[index]).substr(colon + 1)));
        const std::string lower = asciiLowercased(field);
        if (field == "CALLBACK") {
            // listen() comes first because listenPort_ is put into the header value below;
            // isListening() then confirms that the port is really held by this controller.
            listen();
            // Never point the device at a port another program holds.
            if (!isListening()) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: refused %@: no listener for the device's callbacks", description(), name);
                return false;
            }
            value = stringWithFormat("<http://%@:%ld/>", TovrinNetwork::getIPAddress().value_or(""), static_cast<long>(listenPort_));
        }
        request.headers().setObject(value, field);
        // The flags tell addHubHeaders() and httpWireForm() which defaults to leave out. They
        // compare the lowercased name, so "user-agent" and "User-Agent" count alike, while the
        // header keeps the spelling of the code.
        if (lower == "user-agent") given.userAgent = true;
        if (lower == "content-length") given.contentLength = true;
        if (lower == "content-type") given.contentType = true;
        if (lower == "accept") given.accept = true;
        if (lower == "connection") {
            given.connection = true;
            // The controller's own state follows the code's header. The value is compared exactly,
            // so a different spelling of "keep-alive" counts as not keeping the connection.
            keepAlive_ = value == "keep-alive";
        }
        // Either header with this exact value marks the connection as an event stream. Such a
        // stream stays open to deliver events, hence noAutoClose_ for a controller that is not a
        // child.
        if ((lower == "content-type" || lower == "accept") && value == "text/event-stream") eventStream_ = true;
        if (eventStream_) {
            if (!isChild_) noAutoClose_ = true;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: serviceOutput: eventstream activated", description(), static_cast<const void*>(this));
        }
    }
    return true;
}

// The headers the hub adds to every request, where the code did not give its own.
void CommandController::addHubHeaders(MutableDictionary& headers, const CodeHeaders& given) {
    // Connection, Accept and User-Agent yield to the code's own headers through the flags in
    // given. Accept-Language, Accept-Encoding and Host are set whatever the code contained.
    // addCodeHeaders() must therefore have run before this.
    if (!given.connection) headers.setObject(controllerType_ == TypeDACP ? "keep-alive" : "close", "Connection");
    if (!given.accept) headers.setObject("*/*", "Accept");
    headers.setObject("en-us", "Accept-Language");
    headers.setObject("gzip", "Accept-Encoding");
    // After a redirect the Host header names the new address, and altPort_, when not 0, replaces
    // port_. addWSConnect() picks its host and port by the same rule.
    headers.setObject(stringWithFormat("%@:%ld", redirectAddress_.value_or(address_), static_cast<long>(altPort_ ? altPort_ : port_)), "Host");
    if (!given.userAgent) headers.setObject(TovrinApplication::shared().userAgentSimple(), "User-Agent");
}

// The media servers' account and target-device headers.
void CommandController::addMediaServerHeaders(MutableDictionary& headers) {
    // A non-empty token of this device selects the headers made for it; otherwise the general
    // account's headers are used. Either generator may return nothing, and then no account header
    // is added.
    std::optional<Dictionary> extra = authToken_ && !authToken_->empty() ? URLConnection::generatePlexHomeAuthHeadersForAuthToken(*authToken_)
                                                                         : URLConnection::generatePlexHomeAuthHeadersForAuthentication();
    if (extra) {
        for (const auto& [key, value] : *extra) headers.setObject(value, key);
    }
    // The target headers need three things: a device known as a Plex ATV device, a stored record
    // for it and headers generated from that record. If one is missing, the request goes out
    // without them.
    if (TovrinConfiguration::shared().isPlexATVDevice(deviceUUID_)) {
        if (std::optional<Dictionary> record = TovrinConfiguration::shared().deviceByUUID(deviceUUID_).asDictionary()) {
            if (std::optional<Dictionary> target = URLConnection::generatePlexTargetDeviceHeadersForDevice(*record)) {
                for (const auto& [key, value] : *target) headers.setObject(value, key);
            }
        }
    }
}

CommandController::WireForm CommandController::httpWireForm(MutableDictionary& entry) {
    WireForm form;
    const std::string command = entry.objectForKey("command").asString().value_or("");
    const std::string name = entry.stringForKey("name").value_or("");
    CommandText text(command);

    const bool escape = httpParametersEscaped(entry, name);

    std::optional<std::string> method;
    // The method is read from the stored code, before substitution, so a parameter cannot change
    // it. A code that starts with none of these words is sent as GET, and its first line is then
    // the target as a whole.
    for (const char* word : {"POST", "SUBSCRIBE", "PUT", "DELETE", "GET"}) {
        if (beginsWith(command, word)) {
            method = word;
            break;
        }
    }
    // The session ID goes in as a Secret segment. That kind lets the check of the head cover it
    // and lets text.masked() recognize it when the trace is made.
    if (loginSessionID_) text.replaceInCode("@@", *loginSessionID_, CommandText::Kind::Secret);
    bool reject = false;
    // Escaping takes both consents: the one worked out for this command and the controller's
    // escapeParameters_. Either one can switch it off. A rejection ends the work here, before any
    // request is built.
    substituteCommandKeywords(text, entry, escape && escapeParameters_, &reject);
    if (reject) {
        form.reject = form.pop = true;
        return form;
    }

    // A value placed into the head may not carry a line end or NUL: it would add header lines or a
    // second request.
    CommandText head;
    Bytes body;
    splitHTTPCode(text, head, body);
    // The set of characters is given with its length of 3, because a plain literal would end at
    // the NUL and leave that character unchecked. Only the head is tested: line ends in a body
    // value do not alter the header lines. Code segments are left out, since their line ends are
    // what separates the headers.
    if (head.kindContainsAnyOf(CommandText::Kind::Parameter, std::string_view("\r\n\0", 3)) ||
        head.kindContainsAnyOf(CommandText::Kind::Keyword, std::string_view("\r\n\0", 3)) ||
        head.kindContainsAnyOf(CommandText::Kind::Secret, std::string_view("\r\n\0", 3))) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: refused %@: a parameter holds a line end", description(), name);
        form.reject = form.pop = true;
        return form;
    }
    std::string headText = head.joined();
    // Cuts the method and the one character after it. "POST /a\nX: 1" becomes "/a\nX: 1", so
    // lines[0] is the target "/a" and the headers follow from index 1. A head that consists of the
    // method alone leaves an empty target.
    if (method) headText = headText.size() > method->size() ? headText.substr(method->size() + 1) : std::string();
    const std::vector<std::string> lines = splitLines(headText);
    const std::string target = lines[0];
    const std::string methodText = method.value_or("GET");
    std::optional<HTTPMessage> request = HTTPMessage::httpRequestWithMethod(methodText, target);
    if (!request) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: error creating HTTP request from URL %@ %@", description(), methodText,
                         maskedURLText(target));
        form.pop = true;
        return form;
    }

    if (!addHTTPAuthorization(*request, methodText, target)) return form;

    // addCodeHeaders() fills these flags, and the steps after it read them, so the code's headers
    // have to be handled before the hub's defaults.
    CodeHeaders given;
    if (!addCodeHeaders(*request, lines, name, given)) {
        form.reject = form.pop = true;
        return form;
    }
    MutableDictionary& headers = request->headers();
    addHubHeaders(headers, given);

    if (codeSetUUID_ == kCodeSetPlexMediaPlayer || codeSetUUID_ == kCodeSetPlexMediaServer) addMediaServerHeaders(headers);

    // The body is converted before its size is taken, so Content-Length counts the bytes that are
    // really sent. A length or type given by the code is kept.
    if (!body.empty()) {
        body = httpBodyOfCode(entry, std::move(body));
        if (!given.contentLength) headers.setObject(std::to_string(body.size()), "Content-Length");
        if (!given.contentType) headers.setObject("application/x-www-form-urlencoded", "Content-Type");
        request->setBody(body);
    }
    std::optional<Bytes> bytes = request->serialize();
    if (!bytes) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: error creating HTTP request from URL %@ %@", description(), methodText,
                         maskedURLText(target));
        form.pop = true;
        return form;
    }
    form.out = std::move(*bytes);
    // Two maskings are combined: maskedTraceText() works on known patterns in the message, and
    // text.masked() knows which segments came in as secrets.
    if ((form.traced = writeTracesOn())) form.trace = text.masked(maskedTraceText(entry, stringFromBytes(form.out)));
    return form;
}

// --- Text and binary types ----------------------------------------------------------------------------

CommandController::WireForm CommandController::textWireForm(MutableDictionary& entry) {
    WireForm form;
    const Value command = entry.objectForKey("command");
    if (std::shared_ptr<const Bytes> data = command.asData()) {
        form.out = *data;  // prepared bytes go unframed
        if ((form.traced = writeTracesOn())) form.trace = maskedTraceText(entry, stringFromBytes(form.out));
        return form;
    }
    // The code is read in place: `command` holds its node.
    const std::string* const codeText = command.stringPointer();
    const std::string_view code = codeText ? std::string_view(*codeText) : std::string_view();
    // TypeMindRPC counts as a line type for the check of parameters below but gets no line end of
    // its own, as mindRPCFrame() wraps its text.
    const bool lineType = controllerType_ == TypeLine || controllerType_ == TypeLineCRLF || controllerType_ == TypeMindRPC;
    // Whether "\r\n" or "\r" ends the line is decided by needsCRLF_, not by the type: TypeLine and
    // TypeLineCRLF are treated alike here.
    const std::string_view lineEnd = lineType && controllerType_ != TypeMindRPC ? (needsCRLF_ ? "\r\n" : "\r") : "";
    std::optional<CommandText> text;  // made only for a code with something to fill in or decode
    std::int64_t count = 0;
    bool reject = false;
    Bytes out;
    // On this path text stays empty and count stays 0, so the later steps add no checksum and have
    // no segments to mask.
    if (!needsFillingIn(code)) {
        // Substitution and decoding would leave the code as it is: its bytes go out, with the line end.
        out.resize(code.size() + lineEnd.size());
        std::copy(lineEnd.begin(), lineEnd.end(), std::copy(code.begin(), code.end(), out.begin()));
    } else {
        text.emplace(std::string(code));
        // Parameters of JSON texts go in as JSON string content, so that a quote cannot end the value.
        const bool jsonText = (controllerType_ == TypeMindRPC || controllerType_ == TypeWebSocket || controllerType_ == TypeSocketIO) &&
                              code.find('{') != std::string::npos;
        std::optional<MutableDictionary> escaped;
        if (jsonText) {
            // The escaping is done on a copy, so the queued entry keeps its parameters as they
            // were given. A parameter say "hi" goes into the JSON text as say \"hi\".
            escaped = entry.mutableCopy();
            for (const char* key : {"param", "param2", "param3", "param4", "param5"}) {
                if (std::optional<std::string> value = entry.stringForKey(key)) escaped->setObject(jsonEscaped(*value), key);
            }
        }
        // The false turns off the URL-style escaping used for HTTP; JSON parameters were already
        // prepared above. The returned count decides later whether a checksum is due.
        count = substituteCommandKeywords(*text, escaped ? *escaped : entry, false, &reject);
        // A line end inside a parameter would end the command early and start another.
        if (lineType && text->kindContainsAnyOf(CommandText::Kind::Parameter, "\r\n")) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: refused %@: a parameter holds a line end", description(),
                             entry.stringForKey("name").value_or(""));
            reject = true;
        }
        text->appendCode(lineEnd);
        // On the binary connections a parameter byte cannot start another command, and the binary
        // parameter formats arrive as "\xHH" escapes.
        const bool binary = controllerType_ == TypeBinaryACK || controllerType_ == TypeBinary;
        // For the JSON types binary is false, so the backslashes that jsonEscaped() put into
        // parameters are not decoded again here.
        out = text->decodedBytes(/*decodeParameters=*/binary);
    }
    form.reject = reject;
    if (controllerType_ == TypeMindRPC) {
        // Each frame gets a fresh 32-bit random number. A missing index counts as 0 and a missing
        // tivoTSN_ as an empty text.
        std::random_device random;
        out = bytesFromString(mindRPCFrame(stringFromBytes(out), entry.objectForKey("index").asInteger().value_or(0), tivoTSN_.value_or(""),
                                           static_cast<std::uint32_t>(random())));
    }
    // A checksum is added only when something was substituted; a fixed code goes out unchanged. It
    // is taken over the decoded bytes, so it has to follow decoding and come before any framing.
    // The first byte is left out of the sum. For 02 10 20 the sum is 0x30 and the added byte 0xD0,
    // so all bytes after the first add up to 0 modulo 256.
    if (addChecksum_ && count > 0 && !out.empty()) {
        std::uint8_t sum = 0;
        for (std::size_t index = 1; index < out.size(); ++index) sum = static_cast<std::uint8_t>(sum + out[index]);
        out.push_back(static_cast<std::uint8_t>(-sum));
    }
    // The trace is made before the framing below, so the log shows the readable command, not the
    // framed or encrypted bytes in form.out.
    if ((form.traced = writeTracesOn())) {
        std::string trace = maskedTraceText(entry, stringFromBytes(out));
        form.trace = text ? text->masked(std::move(trace)) : std::move(trace);
    }

    switch (controllerType_) {
    case TypeWebSocket:
        // Until the WebSocket is engaged, bytes go out unframed. The opening request from
        // addWSConnect() depends on this, since it must reach the server as plain HTTP.
        if (wsEngaged_) out = encodeWebSocketsPacket(out);
        break;
    case TypeSocketIO:
        // The order of nesting matters: the Socket.IO packet is the payload, and the WebSocket
        // frame goes around it.
        if (wsEngaged_) out = encodeWebSocketsPacket(encodeSocketIOPacket(out));
        break;
    case TypeOnkyo:
        // The encoder returns nothing when the command cannot be framed. The bytes are then
        // cleared and pop is set, so that an unframed command is not sent to the device. The
        // Samsung case does the same.
        if (std::optional<Bytes> frame = encodeOnkyoPacket(out)) {
            out = std::move(*frame);
        } else {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: command of %lu bytes does not fit an eISCP frame", description(),
                             static_cast<unsigned long>(out.size()));
            out.clear();
            form.pop = true;
        }
        break;
    case TypeSamsung:
        // The stored code decides, not the filled-in text: "KEY_" at its start means a remote key,
        // anything else is sent as keyboard input.
        if (std::optional<Bytes> frame = encodeSamsungPacket(out, !beginsWith(code, "KEY_"))) {
            out = std::move(*frame);
        } else {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: command does not fit a remote frame", description());
            out.clear();
            form.pop = true;
        }
        break;
    case TypeADB:
        // An entry with "fraw" set to true already holds a complete packet and is not wrapped
        // again. The encoder is also told whether this is the "AUTH 1" entry.
        if (!entry.objectForKey("fraw").asBool().value_or(false)) out = encodeADBPacket(out, entry.stringForKey("name") == std::optional<std::string>("AUTH 1"));
        break;
    default:
        break;
    }
    form.out = std::move(out);
    return form;
}

// --- Encoders with the controller's state ---------------------------------------------------------------

Bytes CommandController::encodeWebSocketsPacket(const Bytes& bytes) const { return encodedWebSocketPacketWithTextPayload(bytes, true); }

// Until both the login session and the session key are known, the bytes are returned unchanged.
// The leading "::" calls the free function; without it the name would resolve to this member.
Bytes CommandController::encodeSocketIOPacket(const Bytes& bytes) const {
    if (!loginSessionID_ || !sessionKey_) return bytes;
    return ::encodeSocketIOPacket(bytes, *loginSessionID_, *sessionKey_).value_or(bytes);
}

Bytes CommandController::decodeSocketIOPacket(const Bytes& payload) const {
    if (!loginSessionID_ || !sessionKey_) return payload;
    std::optional<Bytes> plain = ::decodeSocketIOPacket(payload, *sessionKey_);
    // A payload that cannot be decoded is returned as it arrived, so the caller cannot tell it
    // from one that came before a key existed. The log line is limited to payloads with a '{',
    // which look like JSON.
    if (!plain) {
        if (payload.size() > 0 && stringFromBytes(payload).find('{') != std::string::npos) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "decodeSocketIOPacket: DECRYPTION FAILURE");
        }
        return payload;
    }
    return *plain;
}

std::optional<Bytes> CommandController::encodeSamsungPacket(const Bytes& bytes, bool keyboard) {
    std::optional<SamsungIdentification> identification;
    // The hub's address and MAC go along with the first command. firstCommand_ is cleared only
    // after a frame was made, so if the first command does not fit, the next one still carries the
    // identification.
    if (firstCommand_) identification = SamsungIdentification{TovrinNetwork::getIPAddress().value_or(""), getMACAddressWithWarning()};
    std::optional<Bytes> frame = ::encodeSamsungPacket(bytes, keyboard, identification);
    if (frame) firstCommand_ = false;
    return frame;
}

// --- WebSocket opening ------------------------------------------------------------------------------

void CommandController::addWSConnect(bool withOrigin) {
    // The key must be 16 bytes long. One that already has this length is kept, so repeated calls
    // use the same key until wsRandom_ is changed elsewhere.
    if (wsRandom_.size() != 16) wsRandom_ = randomDataWithLength(16).value_or(Bytes(16, 0));
    WebSocketOpening opening;
    opening.host = redirectAddress_.value_or(address_);
    opening.port = altPort_ ? altPort_ : port_;
    // A parent controller that has a child opens the root path and leaves wsURL_ to the child. An
    // absent or empty path also ends up as "/", as the request line needs one.
    opening.path = hasChildController_ && !isChild_ ? "/" : wsURL_.value_or("/");
    if (opening.path.empty()) opening.path = "/";
    opening.withOrigin = withOrigin;
    opening.key = wsRandom_;
    opening.userAgent = TovrinApplication::shared().userAgentSimple();
    const std::string request = webSocketOpeningRequest(opening);

    if (!isChild_) {
        // Counts the credentials that are set, giving 0 to 2. A child controller skips this block
        // and queues just the opening request.
        authState_ = (auth1_ ? 1 : 0) + (auth2_ ? 1 : 0);
        if (authState_ != 0) {
            if (std::optional<Dictionary> record = TovrinConfiguration::shared().deviceByUUID(deviceUUID_).asDictionary()) {
                // Entries are put in at position 0, so they are inserted in reverse: AUTH 2, then
                // AUTH 1, then the opening request, which ends up in front. With both set and
                // commandID_ at 7, AUTH 1 gets index 7, AUTH 2 gets 8 and the opening request 9,
                // leaving commandID_ at 10. Swapping the insertions would swap the order of
                // sending.
                if (auth2_ && !auth2_->empty()) {
                    insertEntry(MutableDictionary::make({{"command", *auth2_}, {"name", "AUTH 2"}, {"index", commandID_ + 1}, {"device", Value(*record)},
                                                         {"priority", 100}}),
                                0);
                }
                if (auth1_ && !auth1_->empty()) {
                    insertEntry(MutableDictionary::make({{"command", *auth1_}, {"name", "AUTH 1"}, {"index", commandID_}, {"device", Value(*record)},
                                                         {"priority", 100}}),
                                0);
                }
            }
            commandID_ += static_cast<std::uint64_t>(authState_);
        }
    }
    // This has to be the last insertion, since nothing may go out on the connection before the
    // opening request.
    insertEntry(MutableDictionary::make({{"command", request}, {"index", commandID_}}), 0);
    commandID_ += 1;
}

// --- The hub's MAC text --------------------------------------------------------------------------------

std::string CommandController::getMACAddressWithWarning() const {
    // The stored MAC wins over the one read from the network, and its colons become hyphens:
    // "aa:bb" turns into "aa-bb". An empty stored text counts as none. If neither source has a
    // MAC, the result is empty.
    if (std::optional<std::string> stored = keychainSetting(localMACService)) {
        std::string text = *stored;
        for (char& c : text) if (c == ':') c = '-';
        if (!text.empty()) return text;
    }
    return TovrinNetwork::getMACAddressWithDelimeter(1).value_or("");
}

// --- Relay to the hub ----------------------------------------------------------------------------------

bool CommandController::sendRemoteRawCommand(const Value& command, const Value& refreshCode, const Value& endCode,
                                             std::optional<std::string_view> name, const std::optional<Dictionary>& device,
                                             const CommandSendOptions& options, const std::optional<Dictionary>& params) {
    // False means that nothing was sent because there is no connection to the hub. True means that
    // the command was handed over, not that the device has received it.
    if (!HubSyncConnection::haveSyncConnection()) return false;
    // Absent arguments are turned from nil into an explicit null, in line with the name, UUID and
    // parameters below.
    const auto orNull = [](const Value& value) { return value.isNil() ? Value::null() : value; };
    const std::optional<std::string> uuid = device ? device->stringForKey("uuid") : std::nullopt;
    const Dictionary relayed = Dictionary::make({
        {"raw_command", orNull(command)},
        {"refresh_code", orNull(refreshCode)},
        {"end_code", orNull(endCode)},
        {"command_name", name ? Value(*name) : Value::null()},
        {"device_uuid", uuid ? Value(*uuid) : Value::null()},
        {"delay", options.postDelay},
        {"repeat", 0},  // the hub sends the command once
        {"toggle_power", options.togglePower},
        {"hub_relay", true},
        {"params", params ? Value(*params) : Value::null()},
    });
    // The callback may run after this function has returned, so it captures its own copies. The
    // name in particular is a view into the caller's memory and is copied into a string.
    HubSyncConnection::sendSyncEvent(relayed, 14, [label = description(), command = std::string(name.value_or("(unnamed command)"))] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sent hub relay command: %@", label, command);
    });
    return true;
}

// --- Wake-on-LAN ----------------------------------------------------------------------------------------

namespace {

// A client's Wake-on-LAN goes out on the hub's network: web-service event 13, without a completion.
void commandControllerSendRemoteWOL(URLConnectionQueueRelay& relay, const std::string& address, const std::string& mac) {
    relay.sendEvent(Dictionary::make({{"ip_address", address}, {"mac_address", mac}}), TovrinWebServiceEventTypes::webServiceEventWakeOnLAN);
}

}  // namespace

void CommandController::sendWOL(const std::string& address, const std::string& mac) {
    // Remote access installs the relay to the hub.
    const std::shared_ptr<URLConnectionQueueRelay> relay = URLConnectionQueueManager::relay();
    // The relay is used only by the web front end and only while it has a remote connection.
    // Otherwise the packet is sent from this machine, and a broadcast reaches just its own
    // network.
    if (TovrinApplication::shared().tovrinWebFrontend() && relay && relay->haveRemoteConnection()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sendWOL: sending wake on LAN over remote connection. ip: %@, mac: %@", "cc", address, mac);
        commandControllerSendRemoteWOL(*relay, address, mac);
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sendWOL: %@ destMAC: %@", "cc", address, mac);
    // The address must not be empty, yet it serves only this check and the log: the packet itself
    // is broadcast, and the MAC inside it selects the machine. An unusable MAC gives no packet.
    const std::optional<Bytes> packet = address.empty() ? std::nullopt : wakeOnLANPacket(mac);
    if (!packet) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: sendWOL: invalid MAC %@ or destIP %@", "cc", mac, address);
        return;
    }
    // One broadcast to the discard port, from any address and port of the hub, sent at once: the
    // socket needs no run loop of its own.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code error;
    // The calls take an error code and so do not throw. Each step runs only if the one before
    // succeeded, and a failure ends the attempt without a log line. The socket closes when it goes
    // out of scope.
    socket.open(asio::ip::udp::v4(), error);
    if (error) return;
    // The system refuses to send to the broadcast address unless this option is set, so it has to
    // come before send_to().
    socket.set_option(asio::socket_base::broadcast(true), error);
    if (!error) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (!error) socket.send_to(asio::buffer(*packet), asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), 9), 0, error);
}

// --- Write traces ---------------------------------------------------------------------------------------

void CommandController::writeTraces(const WireForm& form) const {
    // Diagnostics are checked again because gatewayWireForm() sets traced without asking, and
    // because they may have been switched off since the form was built. A form without bytes
    // writes nothing.
    if (!form.traced || !TovrinConfiguration::collectingDiagnostics() || form.out.empty()) return;
    // The trace shows the masked text, in hex and as text: never the credential bytes themselves.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: W-B %@: %@", description(), static_cast<const void*>(this), addressPortType(),
                     hexString(bytesFromString(form.trace)));
    // Plug-in bytes get the hex line only; the other types are also logged as text.
    if (controllerType_ != TypePlugin) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@ %p: W-A %@: %@", description(), static_cast<const void*>(this), addressPortType(),
                         form.trace);
    }
}

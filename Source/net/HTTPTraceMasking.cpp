/*
 * Rewrites text so that the values of secret names show as the mask. One test on the name decides
 * for headers, parameters, JSON members and XML elements alike. The three text scanners work the
 * same way: `copied` marks how much of the source has been dealt with, stretches before a masked
 * value are appended unchanged, and the tail follows after the loop. A head is split into lines
 * and a body runs through the scanners in turn, each reading the previous one's result. Nothing is
 * kept between calls.
 */
#include "net/HTTPTraceMasking.h"

#include <array>
#include <cctype>

#include "net/HTTPText.h"

// The parts match anywhere in the name, so "X-Auth-Token" is secret and so is "monkey", which
// contains "key". The short names must match whole, because as parts they would also hide
// "shipping" (pin) or "design" (sig). An empty name is not secret.
bool isSecretHTTPFieldName(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kSecretParts = {
        "auth", "token", "passw", "secret", "key", "session", "signature", "credential", "cookie"};
    // "pairing-guid": a DACP library's only credential, sent in its login URL.
    static constexpr std::array<std::string_view, 4> kSecretNames = {"sig", "pin", "pwd", "pairing-guid"};
    for (std::string_view part : kSecretParts) {
        if (containsIgnoringASCIICase(name, part)) return true;
    }
    for (std::string_view secret : kSecretNames) {
        if (equalsIgnoringASCIICase(name, secret)) return true;
    }
    return false;
}

namespace {

bool isSchemeWord(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        // The cast is needed because isalpha is undefined for negative char values. A digit or '='
        // disqualifies the word, so a bare credential is less likely to be shown as a scheme.
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

bool isParameterNameCharacter(char c) {
    // Dots and brackets belong to the name, so "user[password]=x" is judged as "user[password]"
    // and found secret.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']';
}

bool endsParameterValue(char c) {
    // Quotes and angle brackets end a value so that a parameter inside a JSON string or an XML
    // element leaves the surrounding syntax intact. White space does the same for a request line,
    // where " HTTP/1.1" follows the query.
    return c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#' ||
           isHTTPWhitespace(c);
}

// name=value pairs of query strings, form bodies and challenge parameters.
std::string maskedParameters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // For "a=1&key=abc&q=2" the second '=' gives the name "key" and a value ending at the next
    // '&'. The output is then "a=1&key=<masked>", and "&q=2" remains to be copied.
    for (std::size_t equals = text.find('='); equals != std::string_view::npos; equals = text.find('=', equals + 1)) {
        std::size_t nameStart = equals;
        while (nameStart > copied && isParameterNameCharacter(text[nameStart - 1])) --nameStart;
        if (!isSecretHTTPFieldName(text.substr(nameStart, equals - nameStart))) continue;
        std::size_t valueEnd = equals + 1;
        while (valueEnd < text.size() && !endsParameterValue(text[valueEnd])) ++valueEnd;
        if (valueEnd == equals + 1) continue;
        out.append(text.substr(copied, equals + 1 - copied)).append(kMaskedSecretText);
        copied = valueEnd;
        // The search resumes at valueEnd, so an '=' inside the masked value, such as the padding
        // in "key=YWI=&q=1", is not taken for another pair.
        equals = valueEnd - 1;
    }
    out.append(text.substr(copied));
    return out;
}

// The end of the JSON string that starts at `quote` (the index after its closing quote), or npos.
std::size_t endOfJSONString(std::string_view text, std::size_t quote) {
    for (std::size_t i = quote + 1; i < text.size(); ++i) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        // A backslash at the very end moves the index past the text and the answer is npos.
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::size_t skipWhitespace(std::string_view text, std::size_t i) {
    while (i < text.size() && isHTTPWhitespace(text[i])) ++i;
    // Equals text.size() when nothing but white space is left, so callers compare it with the size
    // before they index.
    return i;
}

// "name": value members whose name is secret; string values keep their quotes.
std::string maskedJSONMembers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t quote = text.find('"');
    while (quote != std::string_view::npos) {
        const std::size_t nameEnd = endOfJSONString(text, quote);
        if (nameEnd == std::string_view::npos) break;
        // By default the scan goes on after the whole string. Strings are thus stepped over as
        // units, and an escaped quote inside one is never mistaken for the start of a name.
        std::size_t next = nameEnd;
        const std::size_t colon = skipWhitespace(text, nameEnd);
        // nameEnd lies one past the closing quote, so the length drops both quotes: "pin" in
        // quotes at index 0 ends at 5, and 5 - 0 - 2 gives 3.
        if (colon < text.size() && text[colon] == ':' &&
            isSecretHTTPFieldName(text.substr(quote + 1, nameEnd - quote - 2))) {
            const std::size_t valueStart = skipWhitespace(text, colon + 1);
            if (valueStart < text.size() && text[valueStart] == '"') {
                const std::size_t valueEnd = endOfJSONString(text, valueStart);
                if (valueEnd == std::string_view::npos) break;
                // The copied stretch includes the value's opening quote. The closing one is
                // written here, since `copied` moves past the original.
                out.append(text.substr(copied, valueStart + 1 - copied)).append(kMaskedSecretText).append("\"");
                copied = next = valueEnd;
            } else if (valueStart < text.size() && text[valueStart] != '{' && text[valueStart] != '[') {
                // A bare number, true, false or null runs up to a comma, a closing bracket or
                // white space. The mask replaces it without quotes, so {"pin": 1234} becomes
                // {"pin": <masked>}, which is for reading and no longer valid JSON.
                std::size_t valueEnd = valueStart;
                while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}' &&
                       text[valueEnd] != ']' && !isHTTPWhitespace(text[valueEnd])) {
                    ++valueEnd;
                }
                out.append(text.substr(copied, valueStart - copied)).append(kMaskedSecretText);
                copied = next = valueEnd;
            }
        }
        quote = text.find('"', next);
    }
    out.append(text.substr(copied));
    return out;
}

// <name>content</name> elements whose name is secret.
std::string maskedXMLElements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
        const std::size_t close = text.find('>', open);
        if (close == std::string_view::npos) break;
        std::string_view tag = text.substr(open + 1, close - open - 1);
        if (tag.empty() || tag.front() == '/' || tag.back() == '/') continue;
        // Attributes are cut off, so <token type="x"> is judged as "token". Without white space
        // find_first_of gives npos and the whole tag stays.
        tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
        if (!isSecretHTTPFieldName(tag)) continue;
        const std::size_t contentEnd = text.find('<', close + 1);
        if (contentEnd == std::string_view::npos || contentEnd == close + 1) continue;
        out.append(text.substr(copied, close + 1 - copied)).append(kMaskedSecretText);
        copied = contentEnd;
        // Steps back by one so that the loop's next search finds the '<' at contentEnd itself,
        // which may open a child element. <pin>12</pin> comes out as <pin><masked></pin>.
        open = contentEnd - 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

// A value under a harmless name is still searched for parameters, as a Location header may carry
// "?token=1" in its URL. Under a secret name the whole value goes, even an empty one, except for a
// scheme word when the name contains "auth": "Bearer abc" keeps "Bearer", while a value without a
// space is masked entirely.
std::string maskedHTTPFieldValue(std::string_view name, std::string_view value) {
    if (!isSecretHTTPFieldName(name)) return maskedParameters(value);
    const std::string_view trimmed = trimmedHTTPWhitespace(value);
    const std::size_t space = trimmed.find(' ');
    if (containsIgnoringASCIICase(name, "auth") && space != std::string_view::npos &&
        isSchemeWord(trimmed.substr(0, space))) {
        return std::string(trimmed.substr(0, space)) + " " + std::string(kMaskedSecretText);
    }
    return std::string(kMaskedSecretText);
}

// The result is collected in a new dictionary under the same names, so the caller's headers stay
// fit for sending.
Dictionary maskedHTTPHeaders(const Dictionary& headers) {
    MutableDictionary masked = MutableDictionary::make();
    for (const auto& [name, value] : headers) {
        if (auto text = value.asString()) {
            masked.setObject(maskedHTTPFieldValue(name, *text), name);
        } else {
            masked.setObject(value, name);
        }
    }
    return masked.copy();
}

std::string maskedURLText(std::string_view url) {
    std::string text(url);
    // Searched for anywhere, not just at the start, because maskedHTTPHeadText passes in a whole
    // request line, with the method before the URL.
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::size_t authorityStart = scheme + 3;
        const std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
        const std::size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            const std::size_t colon = text.find(':', authorityStart);
            if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, kMaskedSecretText);
        }
    }
    return maskedParameters(text);
}

std::string maskedHTTPHeadText(std::string_view head) {
    std::string out;
    out.reserve(head.size());
    bool firstLine = true;
    while (!head.empty()) {
        std::size_t lineEnd = head.find('\n');
        // The line end counts as part of the line, and a last line without one takes the rest.
        // Each round therefore removes at least one character and the loop ends.
        lineEnd = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
        std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd);

        std::string_view ending;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            // Grows the view backwards over the same buffer: for "\r\n" it is first "\n", then
            // "\r\n". The original line end can so be appended unchanged.
            ending = std::string_view(line.data() + line.size() - 1, ending.size() + 1);
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        if (firstLine) {
            out.append(maskedURLText(line));
        } else if (colon != std::string_view::npos) {
            const std::string_view name = trimmedHTTPWhitespace(line.substr(0, colon));
            const std::string_view rest = line.substr(colon + 1);
            const std::size_t valueStart = rest.find_first_not_of(" \t");
            // Blanks after the colon are kept as written. When nothing else follows, they make up
            // the whole rest and the value is empty.
            const std::string_view leading = rest.substr(0, valueStart == std::string_view::npos ? rest.size() : valueStart);
            out.append(line.substr(0, colon + 1)).append(leading);
            out.append(maskedHTTPFieldValue(name, rest.substr(leading.size())));
        } else {
            // The empty line that closes a head also comes here and adds nothing before its line
            // end.
            out.append(maskedParameters(line));
        }
        out.append(ending);
        firstLine = false;
    }
    return out;
}

std::string maskedHTTPBodyText(std::string_view body) {
    // A mask left by an earlier pass survives the later ones: '<' ends a parameter value at once,
    // and read as a tag, "masked" is not a secret name.
    return maskedXMLElements(maskedParameters(maskedJSONMembers(body)));
}

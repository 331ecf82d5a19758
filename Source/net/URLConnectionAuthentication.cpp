// URLConnection's authentication helpers: Basic and Digest challenges, the object store's request
// signature and the media server's identification headers. Stateless, except for the nonce count
// a Digest token keeps.

#include <cstring>

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/URLConnection.h"
#include "net/URLConnectionHost.h"

namespace {

constexpr const char* kAuthenticatingClassName = "URLConnection";
constexpr const char* kChallengeHeader = "WWW-Authenticate";

std::optional<std::string> firstChallenge(const Dictionary& headers) {
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringASCIICase(name, kChallengeHeader)) return value.asString();
    }
    return std::nullopt;
}

bool challengeBeginsWith(const Dictionary& headers, std::string_view scheme) {
    const std::optional<std::string> challenge = firstChallenge(headers);
    return challenge && hasPrefixIgnoringASCIICase(*challenge, scheme);
}

std::optional<std::string> parameter(const Dictionary& parameters, std::string_view name) {
    for (const auto& [key, value] : parameters) {
        if (equalsIgnoringASCIICase(key, name)) return value.asString();
    }
    return std::nullopt;
}

std::string md5Text(const std::string& text) { return md5String(std::string_view(text)); }

}  // namespace

bool URLConnection::isBasicAuthRequested(const Dictionary& headers) { return challengeBeginsWith(headers, "Basic"); }

bool URLConnection::isDigestAuthRequested(const Dictionary& headers) { return challengeBeginsWith(headers, "Digest"); }

Value URLConnection::generateDigestAuthTokenFromChallengeHeaders(const Value& headers, std::string_view username,
                                                                 std::string_view password) {
    const std::optional<Dictionary> dictionary = headers.asDictionary();
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing challenge headers for digest auth request", kAuthenticatingClassName);
        return {};
    }
    const std::optional<std::string> challenge = firstChallenge(*dictionary);
    if (!challenge || challenge->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: %@ header not found for digest auth request", kAuthenticatingClassName,
                         kChallengeHeader);
        return {};
    }
    if (!hasPrefixIgnoringASCIICase(*challenge, "Digest")) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: non-digest auth type found for digest auth request %@", kAuthenticatingClassName,
                         *challenge);
        return {};
    }
    const Dictionary parameters = tokenizedHTTPHeaderValueString(trimmedHTTPWhitespace(std::string_view(*challenge).substr(6)));
    const std::optional<std::string> algorithm = parameter(parameters, "algorithm");
    const std::optional<std::string> nonce = parameter(parameters, "nonce");
    const std::optional<std::string> opaque = parameter(parameters, "opaque");
    const std::optional<std::string> offeredQop = parameter(parameters, "qop");
    const std::optional<std::string> realm = parameter(parameters, "realm");

    if (algorithm && !equalsIgnoringASCIICase(*algorithm, "MD5")) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unsupported algorithm \"%@\" requested for digest auth request",
                         kAuthenticatingClassName, *algorithm);
        return {};
    }
    if (!nonce || nonce->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing nonce in digest auth request", kAuthenticatingClassName);
        return {};
    }
    std::optional<std::string> qop;
    if (offeredQop) {
        std::string_view rest = *offeredQop;
        while (!qop) {
            const std::size_t comma = rest.find(',');
            const std::string_view token = trimmedHTTPWhitespace(rest.substr(0, comma));
            if (equalsIgnoringASCIICase(token, "auth")) qop = std::string(token);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!qop) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unsupported qop \"%@\" in digest auth request", kAuthenticatingClassName,
                             *offeredQop);
            return {};
        }
    }
    if (!realm || realm->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing realm in digest auth request", kAuthenticatingClassName);
        return {};
    }

    MutableDictionary token = MutableDictionary::make({
        {"username", std::string(username)},
        {"password", std::string(password)},
        {"nonce", *nonce},
        {"realm", *realm},
        {"nc", std::uint32_t{0}},
    });
    if (algorithm) token.setObject(*algorithm, "algorithm");
    if (opaque) token.setObject(*opaque, "opaque");
    if (qop) token.setObject(*qop, "qop");
    return token;
}

std::optional<std::string> URLConnection::generateDigestHeaderValueFromDigestAuthToken(const Value& token,
                                                                                       std::string_view httpMethod,
                                                                                       std::string_view uri) {
    std::optional<MutableDictionary> dictionary = token.asMutableDictionary();
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing digest auth token", kAuthenticatingClassName);
        return std::nullopt;
    }
    if (uri.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing URI for digest header value", kAuthenticatingClassName);
        return std::nullopt;
    }
    const std::string method = httpMethod.empty() ? std::string("GET") : std::string(httpMethod);
    const std::string username = dictionary->stringForKey("username").value_or("");
    const std::string password = dictionary->stringForKey("password").value_or("");
    const std::string realm = dictionary->stringForKey("realm").value_or("");
    const std::string nonce = dictionary->stringForKey("nonce").value_or("");

    const std::string ha1 = md5Text(stringWithFormat("%@:%@:%@", username, realm, password));
    const std::string ha2 = md5Text(stringWithFormat("%@:%@", method, uri));

    std::string value;
    if (const std::optional<std::string> qop = dictionary->stringForKey("qop")) {
        const std::uint32_t nc = static_cast<std::uint32_t>(dictionary->integerForKey("nc").value_or(0)) + 1;
        dictionary->setObject(nc, "nc");
        std::uint32_t random = 0;
        if (const std::optional<Bytes> bytes = randomDataWithLength(sizeof random)) {
            std::memcpy(&random, bytes->data(), sizeof random);
        }
        const std::string cnonce = stringWithFormat("%x", random);
        const std::string response =
            md5Text(stringWithFormat("%@:%@:%08x:%@:%@:%@", ha1, nonce, nc, cnonce, *qop, ha2));
        value = stringWithFormat("%@ %@=\"%@\", %@=\"%@\", %@=\"%@\", %@=\"%@\", %@=%@, %@=\"%@\", %@=%08x, %@=\"%@\"",
                                 "Digest", "username", username, "realm", realm, "nonce", nonce, "uri", uri, "qop", *qop,
                                 "cnonce", cnonce, "nc", nc, "response", response);
    } else {
        const std::string response = md5Text(stringWithFormat("%@:%@:%@", ha1, nonce, ha2));
        value = stringWithFormat("%@ %@=\"%@\", %@=\"%@\", %@=\"%@\", %@=\"%@\", %@=\"%@\"", "Digest", "username",
                                 username, "realm", realm, "nonce", nonce, "uri", uri, "response", response);
    }
    if (const std::optional<std::string> opaque = dictionary->stringForKey("opaque")) {
        value += stringWithFormat(", %@=\"%@\"", "opaque", *opaque);
    }
    return value;
}

std::string URLConnection::generateAmazonS3DataHashFromData(const Bytes& data) {
    return data.empty() ? std::string() : base64MD5String(data);
}

std::optional<std::string> URLConnection::generateAmazonS3HeaderValueFromMethod(
    std::string_view method, std::string_view dataHash, std::string_view contentType, std::string_view rfc822Timestamp,
    std::string_view bucket, std::string_view path, std::string_view ak, std::string_view sk) {
    if (method.empty() || contentType.empty() || rfc822Timestamp.empty() || bucket.empty() || path.empty() || ak.empty() ||
        sk.empty()) {
        return std::nullopt;
    }
    if (path.front() == '/') path.remove_prefix(1);
    const bool list = method == "LIST";
    const std::string resource =
        list ? stringWithFormat("/%@", bucket) : stringWithFormat("/%@/%@", bucket, percentEscaped(path));
    const std::string stringToSign =
        stringWithFormat("%@\n%@\n%@\n%@\n%@", list ? std::string_view("GET") : method, dataHash, contentType,
                         rfc822Timestamp, resource);
    const std::optional<Bytes> signature =
        hmacSignedDataUsingAlgorithm(bytesFromString(stringToSign), HmacAlgorithmSHA1, sk.data(), sk.size());
    if (!signature) return std::nullopt;
    return stringWithFormat("AWS %@:%@", ak, base64EncodedString(*signature));
}

Dictionary URLConnection::generatePlexHomeAuthHeadersForAuthentication() {
    const URLClientIdentity identity = URLConnectionHost::current().clientIdentity();
    return Dictionary::make({
        {"X-Plex-Platform", identity.platformName},
        {"X-Plex-Platform-Version", identity.platformVersion},
        {"X-Plex-Provides", "controller"},
        {"X-Plex-Client-Identifier", identity.localSenderID},
        {"X-Plex-Product", identity.applicationName},
        {"X-Plex-Version", identity.applicationVersion},
        {"X-Plex-Device", identity.platformModel},
        {"X-Plex-Device-Name", identity.deviceName},
    });
}

std::optional<Dictionary> URLConnection::generatePlexHomeAuthHeadersForAuthToken(std::string_view authToken) {
    if (authToken.empty()) {
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    MutableDictionary headers = generatePlexHomeAuthHeadersForAuthentication().mutableCopy();
    headers.setObject(std::string(authToken), "X-Plex-Token");
    return headers.copy();
}

std::optional<Dictionary> URLConnection::generatePlexTargetDeviceHeadersForDevice(const Dictionary& device) {
    const std::optional<std::string> identifier = device.stringForKey("persistent");
    if (!identifier || identifier->empty()) return std::nullopt;
    return Dictionary::make({{"X-Plex-Target-Client-Identifier", *identifier}});
}

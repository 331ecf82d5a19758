// Challenge tests, Digest tokens and header values, the object-store signature and the media
// server's identification headers. Digest against a real server: URLConnectionServerTests.cpp.

#include <regex>

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "foundation/StringEscaping.h"
#include "net/URLConnection.h"
#include "support/FakeURLConnectionHost.h"

namespace {

// Calls URLConnection's static authentication helpers directly, with no connection and no server.
// For Digest, a challenge in a header dictionary becomes a token, and the token with a method and
// a URI becomes a header value, so the token has to be made first. A count goes up with each value
// made from a token, which makes the order of those calls matter. The signature and identification
// tests compare the results with strings and header counts worked out here.
Dictionary challenge(const std::string& value) { return Dictionary::make({{"WWW-Authenticate", value}}); }

// Splits a Digest header value into names and values, so that a test can read one field wherever
// it stands. A repeated name keeps its last value, and a name that is missing reads as an empty
// string through operator[].
std::map<std::string, std::string> digestFields(const std::string& header) {
    std::map<std::string, std::string> fields;
    // The quoted form is tried first, so a comma inside quotes does not end a value, while a bare
    // value runs to the next comma. The leading word Digest is no pair, because a space and not an
    // equals sign follows it.
    static const std::regex pair(R"re(([a-z]+)=("([^"]*)"|[^,]+))re");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), pair); it != std::sregex_iterator(); ++it) {
        // Group 3 takes part only when the value is quoted, and holds it without the quotes:
        // realm="x" gives x. For a bare value such as nc=00000001 the text is in group 2.
        fields[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
    }
    return fields;
}

TEST(HTTPAuthenticationTests, OnlyTheFirstChallengeCounts) {
    EXPECT_TRUE(URLConnection::isBasicAuthRequested(challenge("basic realm=\"x\"")));
    EXPECT_TRUE(URLConnection::isDigestAuthRequested(challenge("Digest realm=\"x\", nonce=\"n\"")));
    // The two names differ only in case and the Basic one comes first. The Digest challenge behind
    // it must not be found, even though it stands under the usual spelling.
    const Dictionary two = Dictionary::make({{"www-authenticate", "Basic realm=\"x\""}, {"WWW-Authenticate", "Digest realm=\"x\""}});
    EXPECT_TRUE(URLConnection::isBasicAuthRequested(two));
    EXPECT_FALSE(URLConnection::isDigestAuthRequested(two));
    EXPECT_FALSE(URLConnection::isBasicAuthRequested(Dictionary::make()));
}

// A usable challenge has the Digest scheme, a realm and a nonce. If it lists qop values, auth must
// be among them, and if it names an algorithm, that must be MD5 in either case; auth-int alone and
// MD5-sess give no token.
TEST(HTTPAuthenticationTests, TokensComeOnlyFromUsableChallenges) {
    struct Case {
        std::string challenge;
        bool usable;
    };
    const Case cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", true},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5", true},
        {"Digest realm=\"r\"", false},
        {"Digest nonce=\"n\"", false},
        {"Basic realm=\"r\"", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bool(URLConnection::generateDigestAuthTokenFromChallengeHeaders(challenge(c.challenge), "u", "p")), c.usable)
            << c.challenge;
    }
    // An empty Value in place of the headers gives no token, just as an unusable challenge does.
    EXPECT_FALSE(URLConnection::generateDigestAuthTokenFromChallengeHeaders(Value(), "u", "p"));

    // Empty credentials still give a token. From the qop list only the auth entry is kept, spelled
    // as the server sent it.
    const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(
        challenge("Digest realm=\"r\", nonce=\"n\", opaque=\"o\", qop=\"AUTH, auth-int\""), "", "");
    EXPECT_EQ(token.objectForKey("qop").asString(), "AUTH");
    EXPECT_EQ(token.objectForKey("opaque").asString(), "o");
    // The count starts at 0 and is raised for each header value, so the first value sent carries
    // 00000001.
    EXPECT_EQ(token.objectForKey("nc").asInteger(), 0);
    EXPECT_EQ(token.objectForKey("username").asString(), "");
    EXPECT_FALSE(token.objectForKey("algorithm"));
}

TEST(HTTPAuthenticationTests, HeaderValuesCountNoncesAndFollowRFC2617) {
    const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(
        challenge("Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                  "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5"),
        "Mufasa", "Circle Of Life");
    // Both values come from one token, and the generator keeps the count between the calls
    // although the token is const here. Swapping these two lines would swap the expected counts.
    const std::string first = *URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "GET", "/dir/index.html");
    // An empty method is accepted and uses up a nonce count like a named one.
    const std::string second = *URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "", "/dir/index.html");
    auto a = digestFields(first);
    auto b = digestFields(second);
    EXPECT_EQ(a["nc"], "00000001");
    EXPECT_EQ(b["nc"], "00000002");
    EXPECT_EQ(a["qop"], "auth");
    EXPECT_EQ(a["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
    // The challenge named MD5, but the header value does not repeat it.
    EXPECT_EQ(first.find("algorithm"), std::string::npos);
    EXPECT_TRUE(first.starts_with("Digest username=\"Mufasa\", realm=\"testrealm@host.com\""));
    // The response is the one RFC 2617 defines for this nonce count and cnonce.
    const std::string ha1 = md5String(std::string_view("Mufasa:testrealm@host.com:Circle Of Life"));
    const std::string ha2 = md5String(std::string_view("GET:/dir/index.html"));
    // The cnonce differs from call to call, so the response can't be a fixed string: it is worked
    // out again from the cnonce that the header itself reports.
    EXPECT_EQ(a["response"], md5String(std::string_view(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + a["cnonce"] +
                                                        ":auth:" + ha2)));
    EXPECT_NE(a["cnonce"], b["cnonce"]);  // 1 in 2^32 to collide

    // No value is made without a token or without a URI.
    EXPECT_FALSE(URLConnection::generateDigestHeaderValueFromDigestAuthToken(Value(), "GET", "/"));
    EXPECT_FALSE(URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "GET", ""));
}

// A challenge without qop leaves nc, cnonce and qop out of both the header and the hash, which is
// then MD5 of HA1:nonce:HA2. Nothing in it varies between runs, so the whole string can be
// compared.
TEST(HTTPAuthenticationTests, WithoutQopTheShortFormIsUsed) {
    const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(
        challenge("Digest realm=\"r\", nonce=\"n\""), "u", "p");
    const std::string value = *URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "GET", "/x");
    const std::string ha1 = md5String(std::string_view("u:r:p"));
    const std::string ha2 = md5String(std::string_view("GET:/x"));
    EXPECT_EQ(value, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"" +
                         md5String(std::string_view(ha1 + ":n:" + ha2)) + "\"");
}

TEST(HTTPAuthenticationTests, ObjectStoreSignature) {
    // No data gives an empty string, not the hash of zero bytes. Other data gives its 16-byte MD5
    // in base64, which is 24 characters.
    EXPECT_EQ(URLConnection::generateAmazonS3DataHashFromData({}), "");
    EXPECT_EQ(URLConnection::generateAmazonS3DataHashFromData(bytesFromString("abc")), "kAFQmDzST7DWlj99KOF/cg==");

    const std::string date = "Tue, 27 Mar 2007 19:36:42 GMT";
    const std::string signature = *URLConnection::generateAmazonS3HeaderValueFromMethod(
        "GET", "", "text/plain", date, "bucket", "/photos/a b.jpg", "AKID", "secret");
    // The signed text is method, content hash, content type, date and resource, one to a line. The
    // empty hash keeps its line, hence the two line ends after GET, and the space in the path is
    // signed as %20.
    const Bytes expected = *hmacSignedDataUsingAlgorithm(
        bytesFromString("GET\n\ntext/plain\n" + date + "\n/bucket/photos/a%20b.jpg"), HmacAlgorithmSHA1, "secret", 6);
    EXPECT_EQ(signature, "AWS AKID:" + base64EncodedString(expected));

    // A listing signs GET and the bucket alone.
    const std::string list =
        *URLConnection::generateAmazonS3HeaderValueFromMethod("LIST", "", "gzip", date, "bucket", "prefix/", "AKID", "secret");
    const Bytes listExpected =
        *hmacSignedDataUsingAlgorithm(bytesFromString("GET\n\ngzip\n" + date + "\n/bucket"), HmacAlgorithmSHA1, "secret", 6);
    EXPECT_EQ(list, "AWS AKID:" + base64EncodedString(listExpected));

    // Each call leaves one value empty, first the content type and then the secret, and either is
    // enough to get no signature.
    EXPECT_FALSE(URLConnection::generateAmazonS3HeaderValueFromMethod("PUT", "", "", date, "b", "p", "a", "s"));
    EXPECT_FALSE(URLConnection::generateAmazonS3HeaderValueFromMethod("PUT", "", "t", date, "b", "p", "a", ""));
}

TEST(HTTPAuthenticationTests, MediaServerHeaders) {
    FakeURLConnectionHost host;
    // The header generator takes no arguments; the identity reaches it through this host, which
    // must be filled in before the call.
    host.identity = {"Tovrin Agent", "0.1", "Linux", "6.1.0", "Box", "den", "AA-BB-CC-DD-EE-FF"};
    const Dictionary headers = URLConnection::generatePlexHomeAuthHeadersForAuthentication();
    // Seven headers come from the identity and one is the fixed X-Plex-Provides.
    EXPECT_EQ(headers.count(), 8u);
    EXPECT_EQ(headers.stringForKey("X-Plex-Provides"), "controller");
    EXPECT_EQ(headers.stringForKey("X-Plex-Product"), "Tovrin Agent");
    EXPECT_EQ(headers.stringForKey("X-Plex-Version"), "0.1");
    EXPECT_EQ(headers.stringForKey("X-Plex-Platform"), "Linux");
    EXPECT_EQ(headers.stringForKey("X-Plex-Platform-Version"), "6.1.0");
    EXPECT_EQ(headers.stringForKey("X-Plex-Device"), "Box");
    EXPECT_EQ(headers.stringForKey("X-Plex-Device-Name"), "den");
    EXPECT_EQ(headers.stringForKey("X-Plex-Client-Identifier"), "AA-BB-CC-DD-EE-FF");
    // An empty token gives no headers at all, rather than the eight without a token.
    EXPECT_FALSE(URLConnection::generatePlexHomeAuthHeadersForAuthToken(""));
    const auto withToken = URLConnection::generatePlexHomeAuthHeadersForAuthToken("T");
    ASSERT_TRUE(withToken);
    // The eight identification headers and the token.
    EXPECT_EQ(withToken->count(), 9u);
    EXPECT_EQ(withToken->stringForKey("X-Plex-Token"), "T");
    EXPECT_EQ(URLConnection::generatePlexTargetDeviceHeadersForDevice(Dictionary::make({{"persistent", "abc"}}))
                  ->stringForKey("X-Plex-Target-Client-Identifier"),
              "abc");
    // The target identifier is read from the device's "persistent" entry, and a device without one
    // gives no headers.
    EXPECT_FALSE(URLConnection::generatePlexTargetDeviceHeadersForDevice(Dictionary::make()));
}

}  // namespace

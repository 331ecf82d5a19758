// Raw HTTP text: URL reading, HTTPMessage serialisation and URLConnection's stateless text helpers.

#include <gtest/gtest.h>

#include <optional>

#include "net/HTTPMessage.h"
#include "net/URL.h"
#include "net/URLConnection.h"

namespace {


TEST(URLTests, ReadsItsParts) {
    auto url = URL::URLWithString("https://user:p%40ss@example.com:8443/a/b?c=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "p@ss");
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "c=1");
    EXPECT_EQ(url->resourceSpecifier(), "//user:p%40ss@example.com:8443/a/b?c=1#f");

    auto v6 = URL::URLWithString("http://[::1]:80/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_TRUE(v6->hostIsIPv6Literal());
}

TEST(URLTests, ANameThatBeginsWithADottedQuadIsReadWhole) {
    // Boost.URL 1.81 alone would take "127.0.0.1" for the host and the rest of the name for the path.
    struct Case {
        const char* text;
        const char* host;
        const char* encodedHost;
        std::optional<std::uint16_t> port;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1.attacker.example", "127.0.0.1.attacker.example", "127.0.0.1.attacker.example", std::nullopt, ""},
        {"http://192.168.77.1.evil.example:8080/x?q=1", "192.168.77.1.evil.example", "192.168.77.1.evil.example", 8080, "/x"},
        {"http://u:pw@10.0.0.1x/y", "10.0.0.1x", "10.0.0.1x", std::nullopt, "/y"},
        {"http://127.0.0.1%2eevil.example/", "127.0.0.1.evil.example", "127.0.0.1%2eevil.example", std::nullopt, "/"},
        {"http://127.0.0.1./", "127.0.0.1.", "127.0.0.1.", std::nullopt, "/"},
        {"http://127.0.0.1:80/", "127.0.0.1", "127.0.0.1", 80, "/"},
        {"http://%31%32%37.0.0.1/", "127.0.0.1", "%31%32%37.0.0.1", std::nullopt, "/"},
    };
    for (const Case& c : cases) {
        const auto url = URL::URLWithString(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->encodedHost(), c.encodedHost) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->absoluteString(), c.text);
    }
    EXPECT_EQ(URL::URLWithString("http://a.b@127.0.0.1.x/")->user(), "a.b");
    EXPECT_FALSE(URL::URLWithString("http://127.0.0.1.x%zz/"));  // a broken escape in the name
}

TEST(URLTests, RefusesTextThatIsNoAbsoluteURL) {
    for (const char* bad : {"", "no scheme", "/relative/path", "http://host:99999/", "http://a b/", "http://h/\"q\"",
                            "http://[::1/", "ht tp://x/"}) {
        EXPECT_FALSE(URL::URLWithString(bad)) << bad;
    }
}

TEST(URLTests, ResolvesReferencesAgainstABase) {
    auto base = URL::URLWithString("http://h:8080/a/b?c=1");
    ASSERT_TRUE(base);
    EXPECT_EQ(URL::URLWithString("../x?y", *base)->absoluteString(), "http://h:8080/x?y");
    EXPECT_EQ(URL::URLWithString("https://other/z", *base)->absoluteString(), "https://other/z");
}

TEST(HTTPMessageTests, TargetIsEverythingAfterTheAuthority) {
    auto withPath = HTTPMessage::httpRequestWithMethod("GET", *URL::URLWithString("http://h:8080/a/b?c=1"));
    ASSERT_TRUE(withPath);
    EXPECT_EQ(withPath->url(), "/a/b?c=1");
    auto hostOnly = HTTPMessage::httpRequestWithMethod("GET", *URL::URLWithString("http://h"));
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ(hostOnly->url(), "/");
    EXPECT_FALSE(HTTPMessage::httpRequestWithMethod("GET", *URL::URLWithString("mailto:someone@example.com")));
    EXPECT_FALSE(HTTPMessage::httpRequestWithMethod("", "/"));
    EXPECT_FALSE(HTTPMessage::httpRequestWithMethod("GET", ""));
}

TEST(HTTPMessageTests, SerialisesHeadersInOrderThenBody) {
    auto message = HTTPMessage::httpRequestWithMethod("POST", "/x");
    ASSERT_TRUE(message);
    message->headers().setObject("b", "Zed");
    message->headers().setObject("a", "Alpha");
    message->setBody(bytesFromString("abc"));
    EXPECT_EQ(stringFromBytes(*message->serialize()), "POST /x HTTP/1.1\r\nZed: b\r\nAlpha: a\r\n\r\nabc");

    auto bare = HTTPMessage::httpRequestWithMethod("GET", "/");
    EXPECT_EQ(stringFromBytes(*bare->serialize()), "GET / HTTP/1.1\r\n\r\n");
}

TEST(HTTPMessageTests, RefusesLineBreaksThatWouldSmuggleHeaders) {
    struct Case {
        std::string name;
        std::string value;
    };
    for (const Case& c : {Case{"X-A", "1\r\nEvil: yes"}, Case{"X-A", "1\nEvil: yes"}, Case{"X-A\r\nEvil", "1"},
                          Case{"Bad:Name", "1"}, Case{"", "1"}, Case{"X-A", std::string("a\0b", 3)}}) {
        auto message = HTTPMessage::httpRequestWithMethod("GET", "/");
        message->headers().setObject(c.value, c.name);
        EXPECT_FALSE(message->serialize()) << c.name;
    }
    EXPECT_FALSE(HTTPMessage::httpRequestWithMethod("GET", "/a\r\nX: y")->serialize());
    EXPECT_FALSE(HTTPMessage::httpRequestWithMethod("GET /evil", "/")->serialize());
}

TEST(MessageTextTests, HeaderLinesBecomeADictionary) {
    const Dictionary headers =
        URLConnection::headersFromHeadersArray({"HTTP/1.1 200 OK", " A : 1 ", "B:", "no colon", "A: 2", "C: x: y"});
    EXPECT_EQ(headers.count(), 2u);
    EXPECT_EQ(headers.stringForKey("A"), "2");
    EXPECT_EQ(headers.stringForKey("C"), "x: y");
}

TEST(MessageTextTests, FindsTheRedirectLocation) {
    EXPECT_EQ(URLConnection::hasRedirectURL(Dictionary::make({{"X", "1"}, {"location", "http://a/"}})), "http://a/");
    EXPECT_EQ(URLConnection::hasFoundLocation(Dictionary::make({{"LOCATION", "/b"}})), "/b");
    EXPECT_FALSE(URLConnection::hasRedirectURL(Dictionary::make({{"X", "1"}})));
}

TEST(MessageTextTests, ErrorCodesHaveTexts) {
    EXPECT_EQ(URLConnection::urlConnectionErrorString(6), "timeout");
    EXPECT_EQ(URLConnection::urlConnectionErrorString(42), "<unknown>");
    EXPECT_FALSE(URLConnection::errorWithError(0));
    auto error = URLConnection::errorWithError(3);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "TovrinURLConnection");
    EXPECT_EQ(error->code, 3);
    EXPECT_EQ(error->description, "resolve error");
}

}  // namespace

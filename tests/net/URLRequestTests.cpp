// URLRequest: header fields, text forms, the builders and redirects.

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/JSONSerialization.h"
#include "support/FakeURLConnectionHost.h"

namespace {


// The names come out in the order headerFields() yields them. The lists below are written
// alphabetically, so these comparisons also pin that order.
std::vector<std::string> fieldNames(const URLRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headerFields()) names.push_back(name);
    return names;
}

TEST(URLRequestTests, HeaderFieldsIgnoreCaseAndJoinAddedValues) {
    URLRequest request(*URL::URLWithString("http://h/"));
    request.setValue("1", "X-A");
    // Setting a field again under another case replaces the value but keeps the first spelling.
    // The value goes from 1 to 2, the added 3 is joined with a comma and no space to give "2,3",
    // and the only name left is "X-A".
    request.setValue("2", "x-a");
    request.addValue("3", "X-A");
    EXPECT_EQ(request.valueForHTTPHeaderField("X-a"), "2,3");
    EXPECT_EQ(fieldNames(request), std::vector<std::string>{"X-A"});
    request.removeValueForHTTPHeaderField("x-A");
    EXPECT_FALSE(request.valueForHTTPHeaderField("X-A"));
}

TEST(URLRequestTests, SslFollowsTheScheme) {
    // The capitalised scheme checks that case plays no part, and wss counts as secure just as
    // https does. The URL text is streamed after each check because a failure inside the loop
    // would not otherwise say which one it was.
    for (const char* yes : {"https://h/", "HTTPS://h/", "wss://h/"}) EXPECT_TRUE(URLRequest(*URL::URLWithString(yes)).sslEnabled()) << yes;
    for (const char* no : {"http://h/", "ws://h/"}) EXPECT_FALSE(URLRequest(*URL::URLWithString(no)).sslEnabled()) << no;
}

TEST(URLRequestTests, RequestFromAURLText) {
    // The host is never passed to the builder, yet its userAgent ends up in the request, so it has
    // to exist and be filled in before the request is built.
    FakeURLConnectionHost host;
    host.userAgent = "TovrinTest/2.5 (Build 7)";
    auto request = URLRequest::mutableURLRequestFromStringURL("HTTP://example.com:8080/a?b=1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPMethod(), "GET");
    EXPECT_EQ(request->timeoutInterval(), 60.0);
    EXPECT_EQ(request->cachePolicy(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(request->valueForHTTPHeaderField("User-Agent"), "TovrinTest/2.5 (Build 7)");
    // Each text breaks one requirement: some text at all, an http scheme, a host after the
    // slashes, both slashes, no space in the host, and a scheme in front. The builder answers with
    // an empty optional, not with a half-filled request.
    for (const char* bad : {"", "ftp://example.com/", "http://", "http:/example.com", "http://exa mple.com/", "example.com"}) {
        EXPECT_FALSE(URLRequest::mutableURLRequestFromStringURL(bad)) << bad;
    }
}

TEST(URLRequestTests, RawTextThatIsOnlyAURLIsAGetWithTheDefaults) {
    // With no method word in front, the whole text is taken as the URL and the method falls back
    // to GET. The six fields listed below are all added by the parser, since the text supplies
    // none.
    auto request = URLRequest::mutableURLRequestFromStringRequest("http://10.0.0.5/status");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPMethod(), "GET");
    EXPECT_EQ(fieldNames(*request),
              (std::vector<std::string>{"Accept", "Accept-Encoding", "Accept-Language", "Connection", "Host", "User-Agent"}));
    // The port is written out even when the URL leaves it to the scheme, so http gives 80 here and
    // https gives 443 on the next line.
    EXPECT_EQ(request->valueForHTTPHeaderField("Host"), "10.0.0.5:80");
    EXPECT_EQ(URLRequest::mutableURLRequestFromStringRequest("https://h/")->valueForHTTPHeaderField("Host"), "h:443");
}

TEST(URLRequestTests, RawTextRefusals) {
    // PATCH is refused for its method alone, as the same URL is accepted with others. A relative
    // target and a field line without a colon also fail, and so does text that stops right after a
    // single line break, whether that follows the request line or a field.
    for (const char* bad : {"PATCH http://h/", "GET /relative", "GET http://h/\nNoColonHere", "GET http://h/\n",
                            "GET http://h/\r\nA: b\r\n", "GET http://bad host/"}) {
        EXPECT_FALSE(URLRequest::mutableURLRequestFromStringRequest(bad)) << bad;
    }
}

TEST(URLRequestTests, RawTextDetails) {
    // The protocol version at the end of the request line is accepted but dropped, so it must not
    // leak into the URL.
    auto versioned = URLRequest::mutableURLRequestFromStringRequest("DELETE http://h/x HTTP/1.1");
    ASSERT_TRUE(versioned);
    EXPECT_EQ(versioned->url()->absoluteString(), "http://h/x");
    EXPECT_EQ(versioned->HTTPMethod(), "DELETE");

    // User and password are taken out of the URL and turned into an Authorization field, so the
    // URL that remains no longer shows them. The port stays.
    auto withUser = URLRequest::mutableURLRequestFromStringRequest("GET http://user:pw@h:81/x");
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->url()->absoluteString(), "http://h:81/x");
    EXPECT_EQ(withUser->valueForHTTPHeaderField("Authorization"), "Basic " + base64EncodedString(bytesFromString("user:pw")));

    // Fields given in the text win over the defaults: accept replaces the usual Accept value, and
    // the given host is kept where the URL would have led to h:80. A repeated field is joined, not
    // overwritten, so X-Two becomes "1,2".
    auto fields = URLRequest::mutableURLRequestFromStringRequest(
        "POST http://h/x\naccept: text/xml\nX-Two: 1\nX-Two: 2\nhost: given:1\n\nline1\nline2");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->valueForHTTPHeaderField("Accept"), "text/xml");
    EXPECT_EQ(fields->valueForHTTPHeaderField("X-Two"), "1,2");
    EXPECT_EQ(fields->valueForHTTPHeaderField("Host"), "given:1");
    // Bare line feeds in the body become CR LF. The length is counted after that change: 5 + 2 + 5
    // = 12, where the text as given would have been 11.
    EXPECT_EQ(stringFromBytes(fields->HTTPBody()), "line1\r\nline2");
    EXPECT_EQ(fields->valueForHTTPHeaderField("Content-Length"), "12");
    // The text names no content type, so this value is the parser's default for the POST.
    EXPECT_EQ(fields->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");

    // Only the first blank line separates fields from body. A later one belongs to the body, so
    // splitting the text at every blank line would lose "two".
    auto blankLineInBody = URLRequest::mutableURLRequestFromStringRequest("POST http://h/x\r\nA: b\r\n\r\none\r\n\r\ntwo");
    ASSERT_TRUE(blankLineInBody);
    EXPECT_EQ(stringFromBytes(blankLineInBody->HTTPBody()), "one\r\n\r\ntwo");
}

TEST(URLRequestTests, TextFormRoundTripsAndSkipsHostAndUserAgent) {
    URLRequest request(*URL::URLWithString("http://h/x?y=1"));
    request.setHTTPMethod("PUT");
    // Zeta is set before Alpha so that the expected text, with Alpha first, shows the fields are
    // written by name and not by the order of setting.
    request.setValue("z", "Zeta");
    request.setValue("a", "Alpha");
    request.setValue("h:80", "Host");
    request.setValue("agent", "User-Agent");
    EXPECT_EQ(request.absoluteString(), "PUT http://h/x?y=1\nAlpha: a\nZeta: z");
    auto back = URLRequest::mutableURLRequestFromStringRequest(*request.absoluteString());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->HTTPMethod(), "PUT");
    EXPECT_EQ(back->valueForHTTPHeaderField("Zeta"), "z");
    // A request without a URL has no text form. The dereference a few lines up is sound only
    // because that request was given one.
    EXPECT_FALSE(URLRequest().absoluteString());
}

TEST(URLRequestTests, ObjectStoreRequests) {
    // Only builds requests: the test main's loopback host is swapped for the real one, and back.
    const std::string testHost = URLRequest::amazonS3Host();
    URLRequest::setAmazonS3Host("s3.amazonaws.com");
    // The host name is shared by all requests, so it must be put back for later tests. A
    // destructor does this even when an ASSERT returns from the test early.
    struct RestoreHost {
        std::string host;
        ~RestoreHost() { URLRequest::setAmazonS3Host(host); }
    } restore{testHost};
    auto upload = URLRequest::mutableURLRequestForPutFromAmazonS3Bucket("bkt", "/dir/a b.txt", bytesFromString("data"),
                                                                        "text/plain", "AK", "SK");
    ASSERT_TRUE(upload);
    // Uploads put the bucket in the host name. The path is percent-encoded piece by piece: the
    // space turns into %20 while the slashes stay.
    EXPECT_EQ(upload->url()->absoluteString(), "https://bkt.s3.amazonaws.com/dir/a%20b.txt");
    EXPECT_EQ(upload->HTTPMethod(), "PUT");
    EXPECT_EQ(fieldNames(*upload), (std::vector<std::string>{"Authorization", "Content-Length", "Content-MD5", "Content-Type",
                                                             "Date", "Host", "User-Agent"}));
    EXPECT_EQ(upload->valueForHTTPHeaderField("Host"), "bkt.s3.amazonaws.com");
    EXPECT_EQ(upload->valueForHTTPHeaderField("Content-MD5"), base64MD5String(bytesFromString("data")));
    EXPECT_EQ(stringFromBytes(upload->HTTPBody()), "data");

    auto list = URLRequest::mutableURLRequestForListFromAmazonS3Bucket("bkt", "/dir/", "next key&x", "AK", "SK");
    ASSERT_TRUE(list);
    // Listing puts the bucket in the path instead. The ampersand in the marker has to become %26,
    // or it would end the value and start a new parameter. The prefix loses its leading slash, so
    // "/dir/" is sent as "dir/".
    EXPECT_EQ(list->url()->absoluteString(), "https://s3.amazonaws.com/bkt?marker=next%20key%26x&delimiter=/&prefix=dir/");
    EXPECT_EQ(list->HTTPMethod(), "GET");
    EXPECT_EQ(list->valueForHTTPHeaderField("Content-Type"), "gzip");
    EXPECT_EQ(list->valueForHTTPHeaderField("Content-Length"), "0");

    auto metadata = URLRequest::mutableURLRequestForMetadataFromAmazonS3Bucket("bkt", "a.txt", "AK", "SK");
    ASSERT_TRUE(metadata);
    // The question mark stays at the end even though no query follows it.
    EXPECT_EQ(metadata->url()->absoluteString(), "https://s3.amazonaws.com/bkt/a.txt?");
    EXPECT_EQ(metadata->HTTPMethod(), "HEAD");
    EXPECT_EQ(metadata->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    // The date is one of the inputs to the signature, so it is read back from the request. Taking
    // the time afresh could land on a later second and give a different signature.
    const std::string date = *metadata->valueForHTTPHeaderField("Date");
    EXPECT_EQ(metadata->valueForHTTPHeaderField("Authorization"),
              URLConnection::generateAmazonS3HeaderValueFromMethod("HEAD", "", "application/x-www-form-urlencoded; charset=utf-8",
                                                                   date, "bkt", "a.txt", "AK", "SK"));

    // An empty bucket or an empty secret yields no request at all, so nothing is sent with a
    // signature that cannot hold.
    EXPECT_FALSE(URLRequest::mutableURLRequestForFileFromAmazonS3Bucket("", "a", "AK", "SK"));
    EXPECT_FALSE(URLRequest::mutableURLRequestForFileFromAmazonS3Bucket("b", "a", "AK", ""));
}

TEST(URLRequestTests, HomeGraphRequestSync) {
    // The quotes inside the id test the escaping: pasted into JSON as they are, they would end the
    // string early. The body is parsed again below, so the check does not depend on its exact
    // layout.
    auto request = URLRequest::mutableURLRequestForPostFromGoogleHomeGraphRequestSyncForAgentUserID("agent \"1\"", "KEY");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url()->absoluteString(), "https://homegraph.googleapis.com/v1/devices:requestSync?key=KEY");
    EXPECT_EQ(request->HTTPMethod(), "POST");
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/json");
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(request->HTTPBody()).objectForKey("agent_user_id").asString(), "agent \"1\"");
    EXPECT_FALSE(URLRequest::mutableURLRequestForPostFromGoogleHomeGraphRequestSyncForAgentUserID("", "KEY"));
}

TEST(URLRequestTests, CookiesAndBasicAuthorisation) {
    URLRequest request(*URL::URLWithString("http://h/"));
    request.addNSHTTPCookies({{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(request.valueForHTTPHeaderField("Cookie"), "a=1; b=2");
    // Despite its name the call replaces the whole Cookie field: a and b are gone after the second
    // call, and only c is left.
    request.addNSHTTPCookies({{"c", "3"}});
    EXPECT_EQ(request.valueForHTTPHeaderField("Cookie"), "c=3");

    request.basicAuthWithUsername("", "");
    // "Og==" is the Base64 form of a lone colon, which is what joining an empty user and an empty
    // password gives.
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Basic Og==");
    // Without a user name the password does not reach the field, which still reads as the lone
    // colon.
    request.basicAuthWithUsername(std::nullopt, "pw");
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Basic Og==");
}

TEST(URLRequestTests, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
    URLRequest request(*URL::URLWithString("http://h:8080/a/b"));
    request.setValue("Basic secret", "Authorization");
    request.setValue("sid=1", "Cookie");
    request.setValue("h:8080", "Host");

    // The location is resolved against /a/b: its folder is /a/, one step up is /, so the result is
    // /c. Host is dropped even on the same origin, so an old value cannot travel on to the new
    // URL.
    auto same = request.requestForRedirectToLocation("../c?d=1");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->url()->absoluteString(), "http://h:8080/c?d=1");
    EXPECT_EQ(same->valueForHTTPHeaderField("Authorization"), "Basic secret");
    EXPECT_FALSE(same->valueForHTTPHeaderField("Host"));

    // Each address changes just one part of the origin: the host, the scheme or the port. Any one
    // of them is enough to drop both the Authorization and the Cookie field.
    for (const char* elsewhere : {"http://other:8080/", "https://h:8080/", "http://h:9090/"}) {
        auto next = request.requestForRedirectToLocation(elsewhere);
        ASSERT_TRUE(next) << elsewhere;
        EXPECT_FALSE(next->valueForHTTPHeaderField("Authorization")) << elsewhere;
        EXPECT_FALSE(next->valueForHTTPHeaderField("Cookie")) << elsewhere;
    }
    EXPECT_FALSE(request.requestForRedirectToLocation("http://bad host/"));
}

}  // namespace

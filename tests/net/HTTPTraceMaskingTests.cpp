// What the HTTP traces may show of secrets: nothing.

#include <gtest/gtest.h>

#include "net/HTTPTraceMasking.h"
#include "net/URLRequest.h"

namespace {

TEST(HTTPTraceMaskingTests, SecretFieldsAreMaskedKeepingTheScheme) {
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"Authorization", "Basic dXNlcjpwdw==", "Basic <masked>"},
        {"authorization", "Digest username=\"u\", response=\"abc\"", "Digest <masked>"},
        {"Authorization", "AWS AK:signature", "AWS <masked>"},
        {"Proxy-Authorization", "opaque", "<masked>"},
        {"Cookie", "a=1; b=2", "<masked>"},
        {"Set-Cookie", "session=abc; Path=/", "<masked>"},
        {"X-Plex-Token", "tok", "<masked>"},
        {"X-Api-Key", "key", "<masked>"},
        {"Accept", "*/*", "*/*"},
        {"Referer", "http://h/?access_token=abc&x=1", "http://h/?access_token=<masked>&x=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskedHTTPFieldValue(c.name, c.value), c.shown) << c.name;
}

TEST(HTTPTraceMaskingTests, URLsLoseThePasswordAndSecretParameters) {
    EXPECT_EQ(maskedURLText("https://u:pw@h:1/x?key=abc&q=1&sig=zz#frag"), "https://u:<masked>@h:1/x?key=<masked>&q=1&sig=<masked>#frag");
    EXPECT_EQ(maskedURLText("http://h/plain?q=1"), "http://h/plain?q=1");
    EXPECT_EQ(maskedURLText("http://h:3689/login?pairing-guid=0x7F30706A25A9491A"), "http://h:3689/login?pairing-guid=<masked>");
    EXPECT_EQ(maskedURLText("http://user@h/"), "http://user@h/");
}

TEST(HTTPTraceMaskingTests, HeadsAndBodies) {
    EXPECT_EQ(maskedHTTPHeadText("GET /x?token=1 HTTP/1.1\r\nCookie: a=b\r\nHost: h\r\n\r\n"),
              "GET /x?token=<masked> HTTP/1.1\r\nCookie: <masked>\r\nHost: h\r\n\r\n");
    EXPECT_EQ(maskedHTTPBodyText("{\"password\": \"p\\\"w\", \"name\": \"n\", \"pin\": 1234, \"auth\": {\"x\": 1}}"),
              "{\"password\": \"<masked>\", \"name\": \"n\", \"pin\": <masked>, \"auth\": {\"x\": 1}}");
    EXPECT_EQ(maskedHTTPBodyText("user=u&password=p%20w&x=1"), "user=u&password=<masked>&x=1");
    EXPECT_EQ(maskedHTTPBodyText("<login><user>u</user><Password>pw</Password></login>"),
              "<login><user>u</user><Password><masked></Password></login>");
}

TEST(HTTPTraceMaskingTests, RequestDescriptionsForTheLog) {
    URLRequest request(*URL::URLWithString("https://h/x?api_key=K1"));
    request.setValue("Bearer T2", "Authorization");
    request.setValue("1", "X-Visible");
    const std::string shown = request.loggingDescription();
    EXPECT_EQ(shown, "GET https://h/x?api_key=<masked>\nAuthorization: Bearer <masked>\nX-Visible: 1");
    EXPECT_NE(*request.absoluteString(), shown);  // the wire text keeps the values
}

}  // namespace

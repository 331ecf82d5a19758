// What the hub shows of secrets: nothing, in the configuration for callers without the right and in
// every log line that carries a peer's payload or a URL.

#include <gtest/gtest.h>

#include "foundation/SecretRedaction.h"
#include "platform/JSONSerialization.h"

namespace {


TEST(SecretRedactionTests, SecretKeys) {
    for (const char* key : {"auth1", "auth2", "AUTH1", "cookie", "pin", "cltk", "atv4", "hueusername", "pmspass", "passw", "pwd",
                            "token", "pairing_token", "accessToken", "password", "adminPassword", "secret", "clientSecret"}) {
        EXPECT_TRUE(isSecretKey(key)) << key;
    }
    for (const char* key : {"", "name", "address", "auth", "pins", "tokens", "username", "port", "uuid", "passwords"}) {
        EXPECT_FALSE(isSecretKey(key)) << key;
    }
}

TEST(SecretRedactionTests, ValuesLoseOrMaskTheirSecretsAtAnyDepth) {
    const Value record = Dictionary::make(
        {{"name", "TV"},
         {"auth1", "user"},
         {"devices", Array::make({Dictionary::make({{"password", "pw"}, {"port", 23}, {"state", Dictionary::make({{"pin", 1234}})}})})}});
    EXPECT_EQ(withoutSecrets(record),
              Value(Dictionary::make({{"name", "TV"},
                                      {"devices", Array::make({Dictionary::make({{"port", 23}, {"state", Dictionary::make()}})})}})));
    EXPECT_EQ(redactedForLog(record),
              Value(Dictionary::make({{"name", "TV"},
                                      {"auth1", "<redacted>"},
                                      {"devices", Array::make({Dictionary::make({{"password", "<redacted>"},
                                                                                 {"port", 23},
                                                                                 {"state", Dictionary::make({{"pin", "<redacted>"}})}})})}})));
    EXPECT_EQ(redactedForLog(Value("auth1")), Value("auth1"));  // a value, not a key
}


// A fetch of the configuration must not copy the whole home: parts without secrets are the
// document's own, and only the containers on the way to a secret are new. What comes back is
// immutable even when a mutable container went in.
TEST(SecretRedactionTests, PartsWithoutSecretsAreSharedAndTheResultNeverChangesUnderItsReader) {
    const Value room = Dictionary::make({{"name", "Hall"}, {"devices", Array::make({Dictionary::make({{"port", 23}})})}});
    const Value secretDevice = Dictionary::make({{"port", 80}, {"token", "t"}});
    const Value document = Dictionary::make({{"rooms", Array::make({room})}, {"lights", Array::make({secretDevice})}, {"home", "H"}});

    const Value kept = withoutSecrets(document);
    EXPECT_FALSE(kept.isIdenticalTo(document));
    EXPECT_TRUE(kept.objectForKey("rooms").isIdenticalTo(document.objectForKey("rooms")));
    EXPECT_FALSE(kept.objectForKey("lights").isIdenticalTo(document.objectForKey("lights")));
    EXPECT_EQ(kept.objectForKey("lights"), Value(Array::make({Dictionary::make({{"port", 80}})})));
    EXPECT_TRUE(withoutSecrets(room).isIdenticalTo(room));
    EXPECT_TRUE(redactedForLog(room).isIdenticalTo(room));

    MutableDictionary changing = MutableDictionary::make({{"name", "Hall"}, {"devices", Array::make({Dictionary::make({{"port", 23}})})}});
    const Value snapshot = withoutSecrets(Value(changing));
    changing.setObject(Value("Kitchen"), "name");
    EXPECT_FALSE(snapshot.isMutable());
    EXPECT_EQ(snapshot.objectForKey("name"), Value("Hall"));
    EXPECT_TRUE(snapshot.objectForKey("devices").isIdenticalTo(changing.objectForKey("devices")));
}
TEST(SecretRedactionTests, PayloadsAreShownAsRedactedJSONOrByTheirLength) {
    EXPECT_EQ(redactedPayloadForLog(bytesFromString(R"({"type":3,"params":{"auth2":"x","name":"Hall"}})")),
              R"({"type":3,"params":{"auth2":"<redacted>","name":"Hall"}})");
    EXPECT_EQ(redactedPayloadForLog(bytesFromString(R"([{"pairing_token":"abc"}])")), R"([{"pairing_token":"<redacted>"}])");
    EXPECT_EQ(redactedPayloadForLog(bytesFromString("\"plain\"")), "\"plain\"");
    EXPECT_EQ(redactedPayloadForLog(bytesFromString(R"({"password":"pw")")), "<16 bytes>");  // cut short: never shown
    EXPECT_EQ(redactedPayloadForLog(bytesFromString("password=pw")), "<11 bytes>");
    EXPECT_EQ(redactedPayloadForLog(Bytes{}), "<0 bytes>");
}

TEST(SecretRedactionTests, URLsKeepTheirPlaceButNoPasswordQueryValueOrFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:pw@h:8443/p?pairing_token=abc&a=2#frag", "https://u:<redacted>@h:8443/p?pairing_token=<redacted>&a=<redacted>#<redacted>"},
        {"http://h/plain", "http://h/plain"},
        {"http://user@h/", "http://user@h/"},
        {"/api/v1/config?pairing_token=abc", "/api/v1/config?pairing_token=<redacted>"},
        {"http://h/p?bare&=v&&k=", "http://h/p?<redacted>&=<redacted>&&k=<redacted>"},
        {"http://h/p?", "http://h/p?"},
        {"http://h/p#", "http://h/p#"},
        {"http://h:80?q=1", "http://h:80?q=<redacted>"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redactedURLForLog(url), shown) << url;
}

}  // namespace

// What the hub shows of secrets: nothing, in the configuration for callers without the right and in
// every log line that carries a peer's payload or a URL.

#include <gtest/gtest.h>

#include "foundation/SecretRedaction.h"
#include "platform/JSONSerialization.h"

namespace {


TEST(SecretRedactionTests, SecretKeys) {
    for (const char* key : {"auth1", "auth2", "AUTH1", "cookie", "pin", "cltk", "atv4", "hueusername", "pmspass", "passw", "passwd", "pwd",
                            "atoken", "rtoken", "vtoken",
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

// A copy made without secrets and sent back gets them back from the original, record by record;
// what the copy changed or dropped stays as the copy has it.
TEST(SecretRedactionTests, ACopySentBackKeepsTheSecretsItNeverShowed) {
    const auto device = [](const char* uuid, std::initializer_list<std::pair<std::string_view, Value>> more) {
        MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}});
        for (const auto& [key, value] : more) record.setObject(value, key);
        return Value(record.copy());
    };
    const auto home = [](const Array& devices, const Value& state) {
        MutableDictionary document = MutableDictionary::make({{"home", "H-1"}, {"hueUsername", "hue-1"},
                                                              {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"devices", devices}}), Dictionary::make({{"name", "no uuid"}, {"devices", devices}})})}});
        if (state) document.setObject(state, "state");
        return Value(document.copy());
    };
    const Value state(Dictionary::make({{"atv4", Dictionary::make({{"P-1", Dictionary::make({{"muid", "m"}, {"cltk", "k"}})}})},
                                        {"token", Dictionary::make({{"D-1", Dictionary::make({{"lasttoken", 12}, {"x", 1}})}})}}));
    const Value original = home(Array::make({device("D-1", {{"auth1", "user-1"}, {"cookie", "ck-1"}, {"pin", "1234"}}),
                                             device("D-2", {{"auth1", "user-2"}})}),
                                state);
    const Value stripped = withoutSecrets(original);
    ASSERT_NE(stripped, original);
    const Value sentBack = withUnseenSecretsKept(stripped, original);
    for (const char* key : {"home", "hueUsername", "state"}) EXPECT_EQ(sentBack.objectForKey(key), original.objectForKey(key)) << key;
    EXPECT_EQ(sentBack.objectForKey("rooms").objectAtIndex(0), original.objectForKey("rooms").objectAtIndex(0));

    const struct {
        const char* name;
        Value copy;
        Value expected;
    } cases[] = {
        {"a changed secret keeps the copy's value",
         home(Array::make({device("D-1", {{"auth1", "new-user"}}), device("D-2", {})}), withoutSecrets(state)),
         home(Array::make({device("D-1", {{"auth1", "new-user"}, {"cookie", "ck-1"}, {"pin", "1234"}}), device("D-2", {{"auth1", "user-2"}})}), state)},
        {"a dropped device stays dropped, its secrets go nowhere else",
         home(Array::make({device("D-2", {})}), withoutSecrets(state)),
         home(Array::make({device("D-2", {{"auth1", "user-2"}})}), state)},
        {"records are matched by uuid, not by place",
         home(Array::make({device("D-2", {}), device("D-1", {})}), withoutSecrets(state)),
         home(Array::make({device("D-2", {{"auth1", "user-2"}}), device("D-1", {{"auth1", "user-1"}, {"cookie", "ck-1"}, {"pin", "1234"}})}), state)},
        {"a dropped state part stays dropped", home(Array::make({device("D-2", {})}), Value()), home(Array::make({device("D-2", {{"auth1", "user-2"}})}), Value())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value kept = withUnseenSecretsKept(c.copy, original);
        // The room without a uuid is matched by nothing: its devices get nothing back.
        EXPECT_EQ(kept.objectForKey("rooms").objectAtIndex(1), c.copy.objectForKey("rooms").objectAtIndex(1));
        EXPECT_EQ(kept.objectForKey("rooms").objectAtIndex(0), c.expected.objectForKey("rooms").objectAtIndex(0));
        EXPECT_EQ(kept.objectForKey("state"), c.expected.objectForKey("state"));
        EXPECT_EQ(kept.objectForKey("hueUsername"), Value("hue-1"));
    }
    // Nothing to put back: the copy itself.
    EXPECT_TRUE(withUnseenSecretsKept(original, original).isIdenticalTo(original));

    // A record the copy sent elsewhere keeps only what it brought, at any depth; the others keep theirs.
    const Value moved = withUnseenSecretsKept(stripped, original, {"D-1"});
    EXPECT_EQ(moved.objectForKey("rooms").objectAtIndex(0),
              home(Array::make({device("D-1", {}), device("D-2", {{"auth1", "user-2"}})}), Value()).objectForKey("rooms").objectAtIndex(0));
    EXPECT_EQ(moved.objectForKey("hueUsername"), Value("hue-1"));
}

// A granule carries its key in its path, not beside its value: the value of one that sets a secret
// is hidden wherever the key sits among the path's atoms, escaped or not.
TEST(SecretRedactionTests, AGranuleThatSetsASecretShowsNoValue) {
    const struct {
        const char* path;
        const char* dataKey;
        bool hidden;
    } cases[] = {
        {"rooms[0]{devices}[2]{auth2}", nullptr, true},
        {"state{token}{D-1}", nullptr, true},
        {"rooms[0]{devices}[2]{au%74h2}", nullptr, true},  // percent-escaped name
        {"rooms[0]{devices}[2]", nullptr, false},
        {"rooms[0]{devices}[2]{name}", nullptr, false},
        {"images", "password", true},
        {"rooms[0]{devi", nullptr, false},  // cut short
    };
    for (const auto& c : cases) {
        MutableDictionary granule = MutableDictionary::make({{"path", c.path}, {"operation", 1}, {"dataValue", "v-1"}, {"timestamp", 5}});
        if (c.dataKey) granule.setObject(c.dataKey, "dataKey");
        const Value shown = redactedForLog(Value(granule));
        EXPECT_EQ(shown.objectForKey("dataValue"), Value(c.hidden ? "<redacted>" : "v-1")) << c.path;
        EXPECT_EQ(shown.objectForKey("path"), Value(c.path));
        EXPECT_EQ(shown.objectForKey("timestamp"), Value(5));
    }
    // A whole device record as the value: its own secret keys go, the rest shows.
    const Value record = redactedForLog(Dictionary::make(
        {{"path", "rooms[0]{devices}[2]"}, {"dataValue", Dictionary::make({{"uuid", "D-1"}, {"auth2", "pw"}, {"name", "TV"}})}}));
    EXPECT_EQ(record.objectForKey("dataValue"), Value(Dictionary::make({{"uuid", "D-1"}, {"auth2", "<redacted>"}, {"name", "TV"}})));
}

// Typed text (a keyboard's, a password field's) is hidden in every record that names its command,
// whether the record calls it "command" or "name"; other commands keep their parameters.
TEST(SecretRedactionTests, TypedTextIsHiddenInEveryRecordOfItsCommand) {
    for (const char* command : {".KEY STRING", ".KEY DOWN", ".KEY COMMAND DOWN"}) {
        EXPECT_TRUE(isTextEntryCommand(command)) << command;
        for (const char* key : {"command", "name"}) {
            const Value shown = redactedForLog(Dictionary::make(
                {{key, command}, {"param", "hunter2"}, {"param5", "x"}, {"device", "D-1"}, {"parameter", "kept"}}));
            EXPECT_EQ(shown, Value(Dictionary::make(
                                 {{key, command}, {"param", "<redacted>"}, {"param5", "<redacted>"}, {"device", "D-1"}, {"parameter", "kept"}})))
                << command;
        }
    }
    for (const char* command : {".KEY STRING END", "VOLUME UP", ".KEYS", "KEY STRING"}) {
        EXPECT_FALSE(isTextEntryCommand(command)) << command;
        const Value record = Dictionary::make({{"command", command}, {"param", "42"}});
        EXPECT_TRUE(redactedForLog(record).isIdenticalTo(record)) << command;
    }
    // A press as a handset posts it: the text sits one level below the command's name.
    EXPECT_EQ(redactedPayloadForLog(bytesFromString(R"({"commands":[{"type":"command","params":{"command":".KEY STRING","params":["hunter2"]}}]})")),
              R"({"commands":[{"type":"command","params":{"command":".KEY STRING","params":"<redacted>"}}]})");
    // Only the log hides typed text: a stored action keeps its parameter.
    const Value action = Dictionary::make({{"command", ".KEY STRING"}, {"param", "netflix"}});
    EXPECT_TRUE(withoutSecrets(action).isIdenticalTo(action));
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

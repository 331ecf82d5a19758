// Stored codes: sizes as documented, strings stay strings and data stays data, codes made with
// openssl decipher here and ours decipher there, and every damaged or foreign input gives nil.
#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetKeys.h"
#include "foundation/DataHelpers.h"
#include "platform/Keychain.h"
#include "support/LogCapture.h"

// Enciphers codes with CodeCrypto and deciphers them again, checking size, kind, key and agreement
// with an openssl-based tool. A stored code is the plain marker TECo followed by the enciphered
// part, whose plaintext opens with a flag byte telling text from data. Text abc therefore takes 4
// + 32 + 16 = 52 bytes. Tests that pass a key explicitly stand alone, while the Keychain test adds
// a shared item and must delete it again so that later lookups get the built-in key.
TEST(CodeCrypto, TextAndDataKeepTheirKindAndTheDocumentedSizes) {
    const std::optional<Bytes> text = CodeCrypto::encryptedCode(Value("abc"), "key");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 52u);
    EXPECT_EQ(std::string(text->begin(), text->begin() + 4), "TECo");
    EXPECT_EQ(CodeCrypto::decryptedCode(Value(*text), "key"), Value("abc"));
    EXPECT_TRUE(CodeCrypto::decryptedCode(Value(*text), "key").isString());

    // With its flag byte this fills one 16-byte block exactly, so the padding adds a whole further
    // block: 4 + 32 + 32 = 68 bytes.
    const Bytes fifteen(15, 0xA5);
    const std::optional<Bytes> data = CodeCrypto::encryptedCode(Value(fifteen), "key");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 4u + 32u + 32u);
    const Value back = CodeCrypto::decryptedCode(Value(*data), "key");
    EXPECT_TRUE(back.isData());
    EXPECT_EQ(back, Value(fifteen));
}

// Enciphering is not deterministic, so stored codes cannot be compared byte by byte; equality has
// to be decided on the deciphered values.
TEST(CodeCrypto, SameCodeTwiceDiffersButBothDecipher) {
    const Bytes first = *CodeCrypto::encryptedCode(Value("sendir,1:1,1,38000,1,1,96,24"), "key");
    const Bytes second = *CodeCrypto::encryptedCode(Value("sendir,1:1,1,38000,1,1,96,24"), "key");
    EXPECT_NE(first, second);
    EXPECT_EQ(CodeCrypto::decryptedCode(Value(first), "key"), CodeCrypto::decryptedCode(Value(second), "key"));
}

TEST(CodeCrypto, ForeignOrDamagedCodesGiveNil) {
    const Bytes good = *CodeCrypto::encryptedCode(Value("POWER"), "key");
    Bytes wrongMarker = good;
    wrongMarker[0] = 'X';
    // POWER and its flag byte make 4 + 32 + 16 = 52 bytes; keeping 40 leaves 4 of the last block's
    // 16 bytes.
    Bytes truncated(good.begin(), good.begin() + 40);
    Bytes flipped = good;
    flipped.back() ^= 0x01;
    struct Case {
        Value stored;
        const char* why;
    };
    for (const Case& c : {Case{Value(good), "wrong key"}, Case{Value(Bytes{'T', 'E', 'C', 'o'}), "four bytes"},
                          Case{Value("TECo0123456789"), "a string"}, Case{Value(wrongMarker), "another marker"},
                          Case{Value(truncated), "cut short"}, Case{Value(flipped), "damaged padding"}, Case{Value(), "nil"}}) {
        // The label picks the key. That case holds an intact code and is nil only because of the
        // other key, so this text must match the one in the table.
        const char* key = std::string(c.why) == "wrong key" ? "other" : "key";
        EXPECT_TRUE(CodeCrypto::decryptedCode(c.stored, key).isNil()) << c.why;
    }
    // Enciphering reports refusal as an empty optional, here for an empty key and for a number,
    // whereas deciphering answers with a nil Value.
    EXPECT_FALSE(CodeCrypto::encryptedCode(Value("x"), ""));
    EXPECT_FALSE(CodeCrypto::encryptedCode(Value(12), "key"));
}

TEST(CodeCrypto, TextFlagOverBytesThatAreNotUTF8GivesNil) {
    // The leading 1 flags text, but 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no
    // continuation byte (0x80 to 0xBF).
    Bytes plaintext{1, 0xC3, 0x28};
    // Enciphers in place: afterwards plaintext holds the cipher bytes, which are then appended to
    // the marker.
    ASSERT_TRUE(encryptWithKey(plaintext, "key"));
    Bytes stored{'T', 'E', 'C', 'o'};
    stored.insert(stored.end(), plaintext.begin(), plaintext.end());
    EXPECT_TRUE(CodeCrypto::decryptedCode(Value(stored), "key").isNil());
}

TEST(CodeCrypto, CodesMadeWithOpenSSLDecipherAndOursDecipherThere) {
    const std::optional<std::string> hex = runTool("code 'sendir,1:1,1,38000,1,1,96,24' 'shared key'");
    ASSERT_TRUE(hex);
    EXPECT_EQ(CodeCrypto::decryptedCode(Value(*dataWithHexBytesString(*hex)), "shared key"), Value("sendir,1:1,1,38000,1,1,96,24"));

    const Bytes ours = *CodeCrypto::encryptedCode(Value("PWR\r"), "shared key");
    EXPECT_EQ(toolJSON("read-code " + hexString(ours) + " 'shared key'"), Value(Dictionary::make({{"text", "PWR\r"}})));
    // The zero byte and 0xFF must survive, and the tool has to answer under data, in hex, which
    // shows that it reads the kind flag too.
    const Bytes raw = *CodeCrypto::encryptedCode(Value(Bytes{0x02, 0x00, 0xFF}), "shared key");
    EXPECT_EQ(toolJSON("read-code " + hexString(raw) + " 'shared key'"), Value(Dictionary::make({{"data", "0200ff"}})));
}

TEST(CodeCrypto, SecondKeyIsAKeychainSettingWithABuiltInDefault) {
    const Bytes stored = *CodeCrypto::encryptCode(Value("VOLUME UP"));
    EXPECT_EQ(CodeCrypto::decryptCode(Value(stored)), Value("VOLUME UP"));
    EXPECT_EQ(CodeCrypto::decryptedCode(Value(stored), CodeSetKeys::storedCodeKey()), Value("VOLUME UP"));

    const Dictionary item = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                              {Keychain::attrService, CodeSetKeys::storedCodeKeyService}});
    // The copy takes the secret, so item stays a plain query that also serves for the deletion.
    MutableDictionary attributes = item.mutableCopy();
    attributes.setObject(Value(bytesFromString("installation key")), Keychain::valueData);
    ASSERT_EQ(Keychain::shared().add(attributes), errSecSuccess);
    EXPECT_EQ(CodeSetKeys::storedCodeKey(), "installation key");
    // The key is looked up anew for each call: a code made under the default stops deciphering
    // once the item exists and deciphers again after its deletion.
    EXPECT_TRUE(CodeCrypto::decryptCode(Value(stored)).isNil());
    EXPECT_EQ(Keychain::shared().deleteItems(item), errSecSuccess);
    EXPECT_EQ(CodeCrypto::decryptCode(Value(stored)), Value("VOLUME UP"));
}

TEST(CodeCrypto, KeysAreNonEmptyAndDistinctAndNeverLogged) {
    // Capturing has to start before the first key is fetched, or a key logged during the fetch
    // would go unseen.
    LogCapture log;
    const std::string keys[] = {CodeSetKeys::codeSetKey(), CodeSetKeys::storedCodeKey(), CodeSetKeys::backingStoreBlobKey(),
                                CodeSetKeys::backingStoreEntryKey(), CodeSetKeys::version1CodeKey()};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_FALSE(keys[i].empty());
        for (std::size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]);
    }
    EXPECT_EQ(keys[4].size(), 64u);
    EXPECT_EQ(keys[4].find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::optional<std::string> generated = CodeCrypto::aesKeyGen();
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->size(), 64u);
    EXPECT_EQ(generated->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(CodeCrypto::aesKeyGen(), generated);
    for (const std::string& key : keys) EXPECT_EQ(log.text().find(key), std::string::npos);
}

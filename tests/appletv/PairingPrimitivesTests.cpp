// The primitives of pair-setup and pair-verify: TLV8 records, SRP-6a against RFC 5054's vectors,
// ChaCha20-Poly1305 against RFC 8439, HKDF-SHA-512 against openssl's own, Ed25519 (RFC 8032) and
// X25519 (RFC 7748).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/SRP.h"
#include "appletv/TLV8.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// Checks each primitive twice where it can: fixed inputs must give exact published or
// independently computed bytes, then both ends must agree on a round trip. The helpers turn hex,
// text and counting patterns into byte vectors, and the SRP constants built from them serve
// several tests. Refusals show up as empty optionals or false, so the negative checks test for an
// absent result rather than catching an exception. The SRP tests depend on call order: the user
// produces its public value, the server is built from it, the user answers the challenge, the
// server checks that proof and returns its own, and the user checks that last.
Bytes hexBytes(std::string text) {
    std::erase(text, ' ');
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives a counting pattern that wraps at 256, so filled(384) runs 0 to 255 and then 0 to 127.
// Neighbouring bytes differ, so a lost, repeated or shifted byte at a split shows up in a
// comparison.
Bytes filled(std::size_t length, std::uint8_t first = 0) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Reports item sizes in stored order, which lets a test see where a value was cut and not just
// that it joins back.
std::vector<std::size_t> itemLengths(const TLV8Context& context) {
    std::vector<std::size_t> lengths;
    for (const TLV8Item& item : context.items) lengths.push_back(item.value.size());
    return lengths;
}

}  // namespace

// --- TLV8 -------------------------------------------------------------------------------------------

TEST(TLV8, LongValuesSplitIntoFullItemsAndJoinBack) {
    // The lengths sit around the one-byte length field's limit of 255. An exact multiple gets no
    // closing empty item: 255 stays one item and 510 becomes two full ones.
    struct Case {
        std::size_t length;
        std::vector<std::size_t> items;
    } cases[] = {{1, {1}}, {255, {255}}, {256, {255, 1}}, {384, {255, 129}}, {510, {255, 255}}};
    for (const Case& row : cases) {
        TLV8Context out;
        const Bytes value = filled(row.length);
        ASSERT_TRUE(tlv8_insert_bytes(out, 3, value)) << row.length;
        EXPECT_EQ(itemLengths(out), row.items) << row.length;
        const std::optional<Bytes> wire = tlv8_serialize(out);
        ASSERT_TRUE(wire);
        // Each item costs two header bytes, type and length: 384 bytes in two items make 384 + 4 =
        // 388 on the wire.
        EXPECT_EQ(wire->size(), row.length + 2 * row.items.size());
        const std::optional<TLV8Context> in = tlv8_context_create(*wire);
        ASSERT_TRUE(in) << row.length;
        EXPECT_EQ(tlv8_copy_bytes(*in, 3), value) << row.length;
    }
}

TEST(TLV8, RefusedRecordsAndBuffers) {
    TLV8Context context;
    ASSERT_TRUE(tlv8_insert_bytes(context, 6, Bytes{1}));
    // An item shorter than 255 bytes ends its value, so another item of that type straight after
    // it could not be told from a continuation.
    EXPECT_FALSE(tlv8_insert_bytes(context, 6, Bytes{3})) << "a second short item of one type";
    EXPECT_FALSE(tlv8_insert_bytes(context, 1, Bytes{})) << "an empty value";

    // Each row breaks one framing rule, and the whole buffer is refused rather than the items
    // before the fault being kept. In "06 05 01 02" the header promises five bytes and two follow;
    // in "06 01 02 01" a good item comes first and the parse still fails.
    const char* malformed[] = {
        "06 01 02 06 01 02",  // a second item after a short one of its type
        "06 00",              // length 0
        "06 05 01 02",        // a value running past the end
        "06",                 // a header cut short
        "06 01 02 01",        // a second header cut short
    };
    for (const char* bytes : malformed) EXPECT_FALSE(tlv8_context_create(hexBytes(bytes))) << bytes;

    // An empty buffer is not malformed: it parses to a context without items. Going the other way
    // is refused, since a context with nothing in it does not serialize to an empty buffer.
    const std::optional<TLV8Context> empty = tlv8_context_create({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(tlv8_copy_bytes(*empty, 6));
    EXPECT_FALSE(tlv8_serialize(*empty));
}

TEST(TLV8, ItemsOfOneTypeAnywhereJoinAndIntegersAreLittleEndian) {
    // Type 1 appears twice, "ab" and then "c", with a type 6 item between them. Both pieces are
    // short, yet the parse succeeds because they are not adjacent, and the lookup joins them in
    // wire order.
    const std::optional<TLV8Context> context = tlv8_context_create(hexBytes("01 02 61 62 06 01 03 01 01 63"));
    ASSERT_TRUE(context);
    EXPECT_EQ(tlv8_copy_bytes(*context, 1), textBytes("abc"));
    EXPECT_EQ(tlv8_get_uint64(*context, 6), 3u);
    // An absent type gives no value, which a caller can tell apart from a stored 0.
    EXPECT_FALSE(tlv8_get_uint64(*context, 7));

    // Integers take as few bytes as they need, low byte first: 256 is 00 01. Zero still takes one
    // byte, because an item of length 0 would be refused on reading.
    struct Case {
        std::uint64_t value;
        const char* wire;
    } integers[] = {{0, "08 01 00"}, {256, "08 02 00 01"}, {UINT64_MAX, "08 08 FF FF FF FF FF FF FF FF"}};
    for (const Case& row : integers) {
        TLV8Context out;
        ASSERT_TRUE(tlv8_insert_uint64(out, 8, row.value));
        EXPECT_EQ(tlv8_serialize(out), hexBytes(row.wire)) << row.value;
        EXPECT_EQ(tlv8_get_uint64(*tlv8_context_create(hexBytes(row.wire)), 8), row.value);
    }
    // Only the first eight bytes count.
    EXPECT_EQ(tlv8_get_uint64(*tlv8_context_create(hexBytes("08 09 01 02 03 04 05 06 07 08 09")), 8), 0x0807060504030201u);
}

// --- SRP-6a -------------------------------------------------------------------------------------------

namespace {

// RFC 5054, appendix B: SHA-1, the 1024-bit group.
const Bytes kSalt = hexBytes("BEB25379 D1A8581E B5A72767 3A2441EE");
// Both secrets are fixed, since the published public values and premaster secret can only be
// reproduced with these exact exponents.
const Bytes kSecretA = hexBytes("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
const Bytes kSecretB = hexBytes("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
// The literals join into one string, and hexBytes drops the spaces, including those at the seams.
// The result is 128 bytes, the width of the 1024-bit group.
const Bytes kVerifier = hexBytes(
    "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 0E379BA4 729FDC59 F105B478 7E5186F5 C671085A "
    "1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 "
    "DB2BE315 E2099AFB");
const Bytes kPublicA = hexBytes(
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 "
    "79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 "
    "72FAC47B 0769447B");
const Bytes kPublicB = hexBytes(
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 "
    "53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 "
    "A8E3FB00 4B117B58");
// This is the shared value before hashing, so a mismatch here points at the group arithmetic and
// not at the session key or proof.
const Bytes kPremaster = hexBytes(
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 "
    "D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE "
    "8A469FFE CA686E5A");

}  // namespace

TEST(SRP, RFC5054VectorsOnBothSides) {
    const Bytes password = textBytes("password123");
    // The verifier is derived from name, password and salt alone, so it can be checked before
    // either side of the exchange exists.
    EXPECT_EQ(SRPCreateVerificationKeyWithSalt(SRPHashAlgorithm::SHA1, SRPGroupType::NG1024, "alice", password, kSalt), kVerifier);

    auto user = SRPUser::create(SRPHashAlgorithm::SHA1, SRPGroupType::NG1024, "alice", password);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->beginAuthenticationWithSecret(kSecretA), kPublicA);
    // The server takes the user's public value at construction, which is why the user has to begin
    // first. It holds the verifier and never sees the password.
    auto server = SRPVerifier::createWithSecret(SRPHashAlgorithm::SHA1, SRPGroupType::NG1024, "alice", kSalt, kVerifier, kPublicA, kSecretB);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->B(), kPublicB);

    const std::optional<Bytes> M1 = user->processChallenge(kSalt, kPublicB);
    ASSERT_TRUE(M1);
    // The proof is one digest long: 20 bytes for SHA-1 here, 64 for SHA-512 in the next test.
    EXPECT_EQ(M1->size(), 20u);
    EXPECT_EQ(user->premasterSecret(), kPremaster);
    EXPECT_EQ(server->premasterSecret(), kPremaster);
    const std::optional<Bytes> M2 = server->verifySession(*M1);
    ASSERT_TRUE(M2);
    // The outcome is kept in the user object and read back through isAuthenticated, so this call
    // has to come before that check.
    user->verifySession(*M2);
    EXPECT_TRUE(user->isAuthenticated());
    EXPECT_TRUE(std::equal(user->sessionKey().begin(), user->sessionKey().end(), server->sessionKey().begin()));
}

// Here the user draws its own secret, so there are no fixed vectors for the exchange. The test
// relies on sizes and on the two sides accepting each other's proofs.
TEST(SRP, PairSetupGroupWithAFreshSecret) {
    const Bytes pin = textBytes("1234");
    const Bytes salt = filled(16, 0x10);
    const std::optional<Bytes> verifier = SRPCreateVerificationKeyWithSalt(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", pin, salt);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->size(), 384u);

    auto user = SRPUser::create(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", pin);
    const std::optional<Bytes> A = user->beginAuthentication();
    ASSERT_TRUE(A);
    // 3072 bits are 384 bytes. A random public value begins with a zero byte about once in 256
    // runs, so the check expects the full group width and not the shortest encoding.
    EXPECT_EQ(A->size(), 384u);
    auto server = SRPVerifier::createWithSecret(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", salt, *verifier, *A, filled(32, 7));
    ASSERT_TRUE(server);
    const std::optional<Bytes> M1 = user->processChallenge(salt, server->B());
    ASSERT_TRUE(M1);
    EXPECT_EQ(M1->size(), 64u);
    const std::optional<Bytes> M2 = server->verifySession(*M1);
    ASSERT_TRUE(M2);

    // Two bad proofs are tried before the good one on the same user object. Neither may
    // authenticate it, and neither may spoil the session for the correct proof that follows.
    Bytes wrong = *M2;
    wrong[63] ^= 0x01;
    user->verifySession(wrong);
    EXPECT_FALSE(user->isAuthenticated()) << "one bit differs";
    // These 32 bytes are all correct, so a comparison that stopped at the end of the shorter input
    // would accept them. The length has to be checked as well.
    user->verifySession(Bytes(M2->begin(), M2->begin() + 32));
    EXPECT_FALSE(user->isAuthenticated()) << "a short proof";
    user->verifySession(*M2);
    EXPECT_TRUE(user->isAuthenticated());
    EXPECT_EQ(user->sessionKey().size(), 64u);

    // A wrong PIN gives a proof the device refuses.
    auto guesser = SRPUser::create(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", textBytes("9999"));
    // The server is built on the verifier of the real PIN, while the guesser works from 9999. The
    // guesser still gets a proof out of processChallenge, as nothing in the salt or public value
    // tells it the PIN is wrong; the mismatch only appears when the server checks that proof.
    auto other = SRPVerifier::createWithSecret(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", salt, *verifier,
                                               *guesser->beginAuthentication(), filled(32, 9));
    EXPECT_FALSE(other->verifySession(*guesser->processChallenge(salt, other->B())));
}

TEST(SRP, ABThatIsZeroModuloNAndALeadingZeroSalt) {
    auto user = SRPUser::create(SRPHashAlgorithm::SHA1, SRPGroupType::NG1024, "alice", textBytes("password123"));
    // The user needs its own secret and public value before it can process a challenge. Without
    // this step the refusals below would not show that the zero check caused them.
    ASSERT_TRUE(user->beginAuthenticationWithSecret(kSecretA));
    // The modulus of the 1024-bit group, 128 bytes. It is not zero as a byte string but is zero
    // modulo itself, so a test for zero bytes alone would let it through.
    const Bytes N = hexBytes(
        "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD1"
        "5DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3");
    EXPECT_FALSE(user->processChallenge(kSalt, Bytes(128, 0)));
    EXPECT_FALSE(user->processChallenge(kSalt, N)) << "B = N";

    // The salt enters the proofs as a number: a leading zero byte changes nothing.
    Bytes padded = kSalt;
    padded.insert(padded.begin(), 0);
    // The same user accepts a valid challenge after the two refusals, and accepts a second one
    // after that. Its secret stays fixed throughout, so the salt's extra byte is the only
    // difference between the two proofs.
    const std::optional<Bytes> plain = user->processChallenge(kSalt, kPublicB);
    const std::optional<Bytes> withZero = user->processChallenge(padded, kPublicB);
    ASSERT_TRUE(plain && withZero);
    EXPECT_EQ(*plain, *withZero);
}

// --- AEAD, HKDF, Ed25519, X25519 ------------------------------------------------------------------------

TEST(ATV4Crypto, ChaCha20Poly1305MatchesRFC8439) {
    const Bytes key = filled(32, 0x80);
    const Bytes nonce = hexBytes("07000000 40414243 44454647");
    const Bytes aad = hexBytes("50515253 c0c1c2c3 c4c5c6c7");
    const Bytes plaintext = textBytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
    Bytes ciphertext, tag;
    // The low-level calls return 1 on success and write through their last arguments. The tag
    // comes back separately from the ciphertext, which has the plaintext's length.
    ASSERT_EQ(ATV4Crypto::chacha20poly1305_seal(key, nonce, plaintext, std::span<const std::uint8_t>(aad), ciphertext, tag), 1);
    EXPECT_EQ(ciphertext, hexBytes("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
                              "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"));
    EXPECT_EQ(tag, hexBytes("1ae10b594f09e26a7e902ecbd0600691"));
    Bytes opened;
    ASSERT_EQ(ATV4Crypto::chacha20poly1305_open(key, nonce, tag, std::span<const std::uint8_t>(aad), ciphertext, opened), 1);
    EXPECT_EQ(opened, plaintext);
}

TEST(ATV4Crypto, SealAndOpenWithTheProtocolsNonce) {
    const Bytes key = filled(32, 1);
    const Bytes iv = textBytes("PS-Msg05");
    const Bytes message = filled(138);
    const std::optional<Bytes> sealed = ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, key, std::nullopt, iv);
    ASSERT_TRUE(sealed);
    // The sealed message carries its 16-byte tag at the end: 138 + 16 = 154.
    EXPECT_EQ(sealed->size(), 154u);
    EXPECT_EQ(ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(*sealed, key, std::nullopt, iv), message);

    // The nonce is four zero bytes and the IV.
    Bytes ciphertext, tag;
    // The cipher takes a 12-byte nonce and the protocol's label has 8, so four zero bytes go in
    // front. Putting them behind would give a different ciphertext.
    Bytes nonce(4, 0);
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    ASSERT_EQ(ATV4Crypto::chacha20poly1305_seal(key, nonce, message, std::nullopt, ciphertext, tag), 1);
    ciphertext.insert(ciphertext.end(), tag.begin(), tag.end());
    EXPECT_EQ(ciphertext, *sealed);

    // The step of 97 samples 13 of the 1232 bits. As 97 is one more than a multiple of 8, the bit
    // position moves on by one each time and all eight get used. The first twelve flips hit the
    // ciphertext; the last, bit 1164, is in byte 145, inside the tag that starts at byte 138.
    for (std::size_t bit = 0; bit < sealed->size() * 8; bit += 97) {
        Bytes flipped = *sealed;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(flipped, key, std::nullopt, iv)) << bit;
    }
}

TEST(ATV4Crypto, RefusalsAreLoggedAndGiveNothing) {
    const Bytes key = filled(32), iv = textBytes("PV-Msg02"), message = filled(20);
    // Each row pairs a refused call with the text it must log. The rows change one thing at a
    // time, so the text shows which check stopped the call. A 16-byte tagged message is all tag
    // and fails on size; 40 bytes leave 24 of ciphertext, pass the size check and fail on the tag.
    struct Case {
        const char* line;
        std::function<bool()> refused;
    } cases[] = {
        {"missing message", [&] { return !ATV4Crypto::chacha20poly1305EncryptAndSealMessage({}, key, std::nullopt, iv); }},
        {"missing key", [&] { return !ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, {}, std::nullopt, iv); }},
        {"invalid key size: 31", [&] { return !ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, filled(31), std::nullopt, iv); }},
        {"invalid IV size: 7", [&] { return !ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, key, std::nullopt, filled(7)); }},
        {"missing IV", [&] { return !ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(filled(40), key, std::nullopt, {}); }},
        {"invalid tagged message size: 16", [&] { return !ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(filled(16), key, std::nullopt, iv); }},
        {"unable to verify and decrypt message", [&] { return !ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(filled(40), key, std::nullopt, iv); }},
        {"invalid salt", [&] { return !ATV4Crypto::hkdfsha512WithInputKey(key, "", "info", 32); }},
        {"missing info", [&] { return !ATV4Crypto::hkdfsha512WithInputKey(key, "salt", std::nullopt, 32); }},
        {"missing key size", [&] { return !ATV4Crypto::hkdfsha512WithInputKey(key, "salt", "info", 0); }},
        {"missing secret key", [&] { return !ATV4Crypto::ed25519SignMessage(message, filled(16), filled(32)); }},
        {"verification failed", [&] { return !ATV4Crypto::ed25519VerifyMessage(message, filled(64), *ATV4Crypto::ed25519PublicKey(key)); }},
    };
    for (const Case& row : cases) {
        // A new capture for each row ties the expected text to that row's call and not to an
        // earlier one.
        LogCapture log;
        EXPECT_TRUE(row.refused()) << row.line;
        EXPECT_TRUE(log.contains(row.line)) << row.line << "\n" << log.text();
        EXPECT_TRUE(log.contains("atv4: err: -")) << log.text();
    }
    LogCapture log;
    // An empty span is passed here, not an absent one. It is no refusal: the message is sealed as
    // if no additional data had been given, and only a warning marks the difference.
    const std::optional<Bytes> withEmptyAad =
        ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, key, std::span<const std::uint8_t>(), iv);
    EXPECT_EQ(withEmptyAad, ATV4Crypto::chacha20poly1305EncryptAndSealMessage(message, key, std::nullopt, iv));
    EXPECT_TRUE(log.contains("atv4: wrn: -chacha20poly1305EncryptAndSealMessage | ignoring empty aad"));
}

// The expected bytes come from the openssl command line tool, so the test needs it installed with
// its kdf command. The last row asks for 100 bytes, more than one 64-byte SHA-512 block, so the
// expansion has to run a second round and cut it to 36 bytes.
TEST(ATV4Crypto, HKDFMatchesOpensslsOwn) {
    struct Case {
        const char* key;
        const char* salt;
        const char* info;
        int length;
    } cases[] = {
        {"0b0b0b0b", "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32},
        {"000102030405060708090a0b0c0d0e0f", "Control-Salt", "Control-Write-Encryption-Key", 32},
        {"ff", "s", "i", 100},
    };
    for (const Case& row : cases) {
        const std::string output = tempPath("hkdf.txt").string();
        ASSERT_EQ(runCommand(std::string("openssl kdf -keylen ") + std::to_string(row.length) + " -kdfopt digest:SHA512 -kdfopt hexkey:" + row.key +
                             " -kdfopt salt:" + row.salt + " -kdfopt info:" + row.info + " HKDF > '" + output + "'"),
                  0);
        std::string expected = readText(output);
        // The tool prints hex pairs separated by colons and ends with a newline. hexBytes removes
        // only spaces, so both must go first or the pairs would be misread.
        std::erase(expected, ':');
        std::erase(expected, '\n');
        EXPECT_EQ(ATV4Crypto::hkdfsha512WithInputKey(hexBytes(row.key), row.salt, row.info, row.length), hexBytes(expected)) << row.info;
    }
}

TEST(ATV4Crypto, Ed25519AndX25519MatchTheirRFCs) {
    // RFC 8032, section 7.1, test 2.
    const Bytes seed = hexBytes("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const Bytes publicKey = hexBytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes signature = hexBytes("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_EQ(ATV4Crypto::ed25519PublicKey(seed), publicKey);
    // Ed25519 signatures are deterministic, so the signature can be compared byte for byte instead
    // of only being verified.
    EXPECT_EQ(ATV4Crypto::ed25519SignMessage(Bytes{0x72}, seed, publicKey), signature);
    EXPECT_TRUE(ATV4Crypto::ed25519VerifyMessage(Bytes{0x72}, signature, publicKey));
    // 0x73 differs from the signed 0x72 in a single bit.
    EXPECT_FALSE(ATV4Crypto::ed25519VerifyMessage(Bytes{0x73}, signature, publicKey));

    // RFC 7748, sections 5.2 and 6.1.
    EXPECT_EQ(ATV4Crypto::x25519_shared_secret(hexBytes("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                                               hexBytes("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
              hexBytes("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
    const Bytes alice = hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = hexBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(ATV4Crypto::x25519_public_key(alice), hexBytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    const Bytes shared = hexBytes("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own secret with the other's public key, and both must reach the same
    // bytes.
    EXPECT_EQ(ATV4Crypto::x25519_shared_secret(alice, *ATV4Crypto::x25519_public_key(bob)), shared);
    EXPECT_EQ(ATV4Crypto::x25519_shared_secret(bob, *ATV4Crypto::x25519_public_key(alice)), shared);
    EXPECT_FALSE(ATV4Crypto::x25519_shared_secret(alice, Bytes(32, 0))) << "a small-order peer key";

    // Clamping clears the low three bits of the first byte and, in the last byte, clears the top
    // bit and sets the next, leaving 0x40 to 0x7F. An unclamped random secret would pass about
    // once in 32 draws, so twenty draws make a chance pass negligible.
    for (int i = 0; i < 20; ++i) {
        const std::optional<Bytes> secret = ATV4Crypto::x25519_generate_secret();
        ASSERT_TRUE(secret);
        EXPECT_EQ((*secret)[0] % 8, 0);
        EXPECT_GE((*secret)[31], 0x40);
        EXPECT_LE((*secret)[31], 0x7F);
    }
}

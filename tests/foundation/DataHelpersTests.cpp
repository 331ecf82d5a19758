/*
 * Checks the data helpers for Base64, hex, digests, HMAC, enciphered blobs, compression, sniffing
 * and byte appending against published vectors, OpenSSL's own encoder, and the openssl, gzip and
 * python3 commands. The command tests go through runPeer, which passes bytes by way of two fixed
 * file names in the folder that TOVRIN_HOME names. That variable must therefore be set before they
 * run, and tests sharing one folder must not run at the same time. The encipher and decipher
 * helpers change their buffer in place and report success as a bool, so those tests look at both
 * the result and the buffer afterwards.
 */
#include "foundation/DataHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/TestFiles.h"

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A bad vector is reported with EXPECT and then replaced by empty bytes, because the fatal ASSERT
// macros cannot be used in a function that returns a value.
Bytes hexBytes(std::string_view hex) {
    auto bytes = dataWithHexBytesString(hex);
    EXPECT_TRUE(bytes) << hex;
    return bytes.value_or(Bytes{});
}

// The environment variable must be set: building the path from a null pointer is undefined.
std::filesystem::path scratchPath(const std::string& name) {
    return std::filesystem::path(std::getenv("TOVRIN_HOME")) / name;
}

// Runs a shell command that reads the file "in" and writes the file "out" in the scratch folder.
std::optional<Bytes> runPeer(const std::string& command, const Bytes& input) {
    // Commands must use exactly these bare names, since the shell changes into their folder first.
    const auto in = scratchPath("peer-in"), out = scratchPath("peer-out");
    writeFile(in, input);
    // Without this, a command that succeeds but writes nothing would hand back the output of an
    // earlier call.
    std::filesystem::remove(out);
    // The single quotes keep a folder name with spaces in one piece. The error output is dropped,
    // so the exit status is what tells a failure.
    const std::string line = "cd '" + in.parent_path().string() + "' && " + command + " 2>/dev/null";
    // A failed cd and a failing command both give a nonzero status and end here.
    if (std::system(line.c_str()) != 0) return std::nullopt;
    return readFile(out);
}

// NIST SP 800-38A F.2.5, CBC-AES256.
const char* const kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Sixteen bytes, kept as hex so that the same constant serves the openssl command line and
// hexBytes.
const char* const kNistIV = "000102030405060708090a0b0c0d0e0f";
// Four 16-byte blocks, so padding adds a fifth block when a tool enciphers it.
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

}  // namespace

// --- Base64 -------------------------------------------------------------------------------------

TEST(DataHelpers, Base64MatchesRfc4648Vectors) {
    // Lengths 0 to 6 reach each remainder modulo 3 at least twice: "foob" is one full group plus
    // one byte, hence two padding signs.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64EncodedString(bytesOf(plain)), encoded);
        EXPECT_EQ(dataFromBase64String(encoded), bytesOf(plain)) << encoded;
    }
    EXPECT_EQ(base64String(Bytes{0x00}), "AA==");
    // The bits 11111011 11111111 split into 62, 63 and 60 (the last filled up with two zero bits),
    // which are '+', '/' and '8'. This pins the standard alphabet rather than the URL one.
    EXPECT_EQ(base64EncodedString(Bytes{0xFB, 0xFF}), "+/8=");
}

// The encoder takes twelve bytes at a time where it can and each group after that: every length
// around those steps, and every sextet value, against OpenSSL's encoder.
TEST(DataHelpers, Base64MatchesOpenSSLAtEveryLength) {
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(7);
    Bytes bytes;
    for (std::size_t length = 0; length <= 200; ++length) {
        const std::string encoded = base64EncodedString(bytes);
        // EVP_EncodeBlock writes four characters for each group begun and then a terminating NUL,
        // which needs the extra byte. Its return value leaves the NUL out, so the resize drops it:
        // 4 bytes give room for 9 and a text of 8.
        std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                                                                 static_cast<int>(bytes.size()))));
        ASSERT_EQ(encoded, expected) << length;
        // Growing after the check keeps bytes.size() equal to length, starting with the empty
        // input.
        bytes.push_back(static_cast<std::uint8_t>(random()));
    }
    // Three bytes of ones give "////", of zeros "AAAA": the ends of the alphabet in one block.
    Bytes ends(48, 0xFF);
    // The change at byte 24 falls between two groups of three, so no character mixes ones and
    // zeros: 24 bytes give 32 characters on each side.
    std::fill(ends.begin() + 24, ends.end(), 0x00);
    EXPECT_EQ(base64EncodedString(ends), std::string(32, '/') + std::string(32, 'A'));
}

// Appended behind other text, at every length around the encoder's steps: the same text, and what
// was there stays.
TEST(DataHelpers, Base64AppendedKeepsWhatTheTextHeld) {
    std::mt19937 random(11);
    Bytes bytes;
    std::string text = "kept";
    std::string expected = text;
    // The text is not cleared between passes, so each append starts at a new offset. Length 0 must
    // add nothing, and length 1 then adds four characters behind "kept".
    for (std::size_t length = 0; length <= 100; ++length) {
        appendBase64EncodedString(bytes, text);
        expected += base64EncodedString(bytes);
        ASSERT_EQ(text, expected) << length;
        bytes.push_back(static_cast<std::uint8_t>(random()));
    }
}

TEST(DataHelpers, Base64DecoderIsLenientAsPeersExpect) {
    EXPECT_EQ(dataWithBase64String("YWJj"), bytesOf("abc"));
    EXPECT_EQ(dataWithBase64String("YQ=="), bytesOf("a"));
    EXPECT_EQ(dataWithBase64String("YWJjZA"), bytesOf("abcd"));  // no padding
    EXPECT_EQ(dataWithBase64String("Y"), Bytes{});                 // one character decodes to nothing
    // A line break inside decodes as wrong bytes, not as a failure.
    const auto broken = dataWithBase64String("YWJj\nZGVm");
    // The line break must still yield a value, and this check has to stop the test before the
    // dereference below.
    ASSERT_TRUE(broken);
    EXPECT_NE(*broken, bytesOf("abcdef"));
    EXPECT_FALSE(dataWithBase64String("YWJj\xC3\xA9"));  // not ASCII
}

TEST(DataHelpers, Base64RoundTripsEveryByteValue) {
    Bytes all;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so long inputs end in each kind of
    // padding. The length 256 is the one that holds all byte values.
    for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        const Bytes bytes(all.begin(), all.begin() + length);
        EXPECT_EQ(dataFromBase64String(base64EncodedString(bytes)), bytes) << length;
    }
}

// --- Hex ----------------------------------------------------------------------------------------

TEST(DataHelpers, HexDecodingFollowsTheCLibraryReading) {
    // Each pair of characters is read by itself, and a pair that is no number gives a zero byte
    // instead of a failure. An odd or zero count of characters gives no value. The count is in
    // UTF-16 units: "é0" is three UTF-8 bytes but two units, so it passes as one pair.
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"0aFF", Bytes{0x0A, 0xFF}},
        {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
        {"zz", Bytes{0x00}},  // no leading hex digit
        {"5z", Bytes{0x05}},  // second character ignored
        {" 5", Bytes{0x05}},  // leading white space skipped
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"\xC3\xA9" "0", Bytes{0x00}},  // "é0": two UTF-16 units, the first no hex digit
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(dataWithHexBytesString(text), expected) << text;
}

TEST(DataHelpers, HexEncodingInBothCases) {
    EXPECT_EQ(hexString(Bytes{0x0A, 0xFF, 0x00}), "0aff00");
    EXPECT_EQ(hexString(Bytes{0x0A, 0xFF, 0x00}, HexCase::Upper), "0AFF00");
    EXPECT_EQ(hexString(Bytes{}), "");
}

// --- Digests and HMAC ---------------------------------------------------------------------------

TEST(DataHelpers, Md5MatchesRfc1321Suite) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : vectors) EXPECT_EQ(md5String(bytesOf(text)), digest) << text;
    // The Base64 form encodes the 16 raw digest bytes, not their 32 hex digits.
    EXPECT_EQ(base64MD5String(bytesOf("abc")), base64EncodedString(hexBytes("900150983cd24fb0d6963f7d28e17f72")));
}

TEST(DataHelpers, ShaDigestsMatchPublishedVectors) {
    EXPECT_EQ(hexString(sha1Digest(bytesOf("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(base64SHA1String(bytesOf("abc")), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(hexString(sha256Digest(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input has a digest like any other, whereas the HMAC helper refuses empty data.
    EXPECT_EQ(hexString(sha256Digest(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DataHelpers, HmacMatchesRfc2202AndRfc4231) {
    struct Case {
        int algorithm;
        Bytes key;
        const char* data;
        const char* mac;
    };
    const Bytes key16(16, 0x0B), key20(20, 0x0B), jefe = bytesOf("Jefe");
    const char* const question = "what do ya want for nothing?";
    const Case cases[] = {
        {HmacAlgorithmMD5, key16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {HmacAlgorithmMD5, jefe, question, "750c783e6ab0b503eaa86e310a5db738"},
        {HmacAlgorithmSHA1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {HmacAlgorithmSHA1, jefe, question, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {HmacAlgorithmSHA224, jefe, question, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {HmacAlgorithmSHA256, key20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {HmacAlgorithmSHA256, jefe, question, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {HmacAlgorithmSHA384, jefe, question,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {HmacAlgorithmSHA512, jefe, question,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    };
    for (const auto& c : cases) {
        const auto mac = hmacSignedDataUsingAlgorithm(bytesOf(c.data), c.algorithm, c.key.data(), c.key.size());
        // Stops before the dereference below when the helper returns no value.
        ASSERT_TRUE(mac) << c.algorithm;
        EXPECT_EQ(hexString(*mac), c.mac) << c.algorithm;
    }
}

TEST(DataHelpers, HmacRefusesWhatItCannotSign) {
    const Bytes key = bytesOf("key"), data = bytesOf("data");
    // Each call spoils one argument of an otherwise valid request: empty data, a zero key length,
    // a null key with a nonzero length, then two algorithm numbers that must be refused.
    EXPECT_FALSE(hmacSignedDataUsingAlgorithm(Bytes{}, HmacAlgorithmSHA256, key.data(), key.size()));
    EXPECT_FALSE(hmacSignedDataUsingAlgorithm(data, HmacAlgorithmSHA256, key.data(), 0));
    EXPECT_FALSE(hmacSignedDataUsingAlgorithm(data, HmacAlgorithmSHA256, nullptr, 3));
    EXPECT_FALSE(hmacSignedDataUsingAlgorithm(data, 6, key.data(), key.size()));
    EXPECT_FALSE(hmacSignedDataUsingAlgorithm(data, -1, key.data(), key.size()));
}

// --- Enciphered blob ----------------------------------------------------------------------------

TEST(DataHelpers, BlobSizesFollowTheLayout) {
    const Bytes key(32, 0x42);
    // A blob is a 16-byte IV, 16 filler bytes and the padded ciphertext. Padding adds 1 to 16
    // bytes, so 15 bytes become 16 and 16 become 32. For 100 bytes it is 32 + 112 = 144.
    for (const auto& [plainLength, blobLength] : {std::pair{0u, 48u}, {15u, 48u}, {16u, 64u}, {17u, 64u}, {100u, 144u}}) {
        Bytes data(plainLength, 0x61);
        ASSERT_TRUE(encryptWithKeyData(data, key));
        EXPECT_EQ(data.size(), blobLength) << plainLength;
        ASSERT_TRUE(decryptWithKeyData(data, key));
        EXPECT_EQ(data, Bytes(plainLength, 0x61));
    }
}

TEST(DataHelpers, BlobPrefixIsFreshEveryTime) {
    const Bytes key(32, 0x01);
    Bytes first = bytesOf("same plaintext"), second = first;
    ASSERT_TRUE(encryptWithKeyData(first, key));
    ASSERT_TRUE(encryptWithKeyData(second, key));
    EXPECT_NE(first, second);
    // The comparison above would hold if the filler alone changed. The IV itself must differ,
    // because under CBC the same key, IV and plaintext give the same ciphertext.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
}

TEST(DataHelpers, BlobDeciphersTheNistVectorWrittenByOpenssl) {
    // With -K and -iv the tool takes the raw key and derives nothing, so its output is bare
    // ciphertext without a salt header.
    const std::string command = std::string("openssl enc -aes-256-cbc -K ") + kNistKey + " -iv " + kNistIV +
                                " -in peer-in -out peer-out";
    const auto cipher = runPeer(command, hexBytes(kNistPlain));
    ASSERT_TRUE(cipher) << "openssl enc failed";
    // Must hold before the first 64 bytes are cut out below.
    ASSERT_EQ(cipher->size(), 80u);  // four blocks plus a whole block of padding
    EXPECT_EQ(hexString(Bytes(cipher->begin(), cipher->begin() + 64)), kNistCipher);

    // Builds the blob by hand, IV first and ciphertext from offset 32, so the layout is checked
    // without help from the enciphering side.
    Bytes blob = hexBytes(kNistIV);
    blob.insert(blob.end(), 16, 0xEE);  // the filler is never read
    blob.insert(blob.end(), cipher->begin(), cipher->end());
    ASSERT_TRUE(decryptWithKeyData(blob, hexBytes(kNistKey)));
    EXPECT_EQ(hexString(blob), kNistPlain);
}

TEST(DataHelpers, OpensslDeciphersOurBlob) {
    const Bytes plain = bytesOf("The hub's configuration package, long enough to span blocks.");
    // The second pass shows that a text key stands for the SHA-256 of its bytes, which is the key
    // then given to openssl.
    for (const bool textKey : {false, true}) {
        Bytes blob = plain;
        Bytes key = hexBytes(kNistKey);
        if (textKey) {
            ASSERT_TRUE(encryptWithKey(blob, "correct horse"));
            key = sha256Digest(bytesOf("correct horse"));
        } else {
            ASSERT_TRUE(encryptWithKeyData(blob, key));
        }
        const Bytes iv(blob.begin(), blob.begin() + 16);
        // Skips the filler at offsets 16 to 31, which openssl knows nothing of.
        const Bytes cipher(blob.begin() + 32, blob.end());
        const auto out = runPeer("openssl enc -d -aes-256-cbc -K " + hexString(key) + " -iv " + hexString(iv) +
                                     " -in peer-in -out peer-out",
                                 cipher);
        ASSERT_TRUE(out) << "openssl enc -d failed";
        EXPECT_EQ(*out, plain);
    }
}

TEST(DataHelpers, TextKeyHashesAsManyBytesAsUtf16Units) {
    // "é" is one UTF-16 unit but two UTF-8 bytes: only the first byte is hashed.
    Bytes blob = bytesOf("payload");
    ASSERT_TRUE(encryptWithKey(blob, "\xC3\xA9"));
    Bytes copy = blob;
    // Deciphering with the raw digest shows exactly which bytes were hashed. Hashing the whole
    // text instead would change the key for non-ASCII texts, and blobs written earlier would no
    // longer open.
    ASSERT_TRUE(decryptWithKeyData(copy, sha256Digest(Bytes{0xC3})));
    EXPECT_EQ(copy, bytesOf("payload"));
    // A character outside the BMP is two units: its first two bytes are hashed.
    blob = bytesOf("payload");
    ASSERT_TRUE(encryptWithKey(blob, "k\xF0\x9F\x98\x80"));
    // 'k' is one unit and the emoji two, so three of the five UTF-8 bytes count.
    ASSERT_TRUE(decryptWithKeyData(blob, sha256Digest(Bytes{'k', 0xF0, 0x9F})));
    EXPECT_EQ(blob, bytesOf("payload"));
}

TEST(DataHelpers, BlobFailuresLeaveTheBufferAsItWas) {
    const Bytes key(32, 0x07);
    Bytes data = bytesOf("secret");
    // A raw key must be exactly 32 bytes, and a text key must not be empty.
    EXPECT_FALSE(encryptWithKeyData(data, Bytes(31, 0x07)));
    EXPECT_FALSE(encryptWithKey(data, ""));
    EXPECT_EQ(data, bytesOf("secret"));

    ASSERT_TRUE(encryptWithKeyData(data, key));
    // Six bytes of plaintext pad to one block, so this is the smallest possible blob, 48 bytes,
    // and the cut at 47 below is one byte short.
    const Bytes blob = data;
    EXPECT_FALSE(decryptWithKeyData(data, Bytes(31, 0x07)));
    EXPECT_FALSE(decryptWithKey(data, ""));
    EXPECT_EQ(data, blob);

    // Shorter than the prefix plus one block: refused without reading past the end.
    for (std::size_t length : {0u, 16u, 32u, 47u}) {
        Bytes shortBlob(blob.begin(), blob.begin() + length);
        EXPECT_FALSE(decryptWithKeyData(shortBlob, key)) << length;
        EXPECT_EQ(shortBlob.size(), length);
    }
    // A ciphertext that is not whole blocks.
    Bytes ragged = blob;
    // 49 bytes pass the minimum length but leave 17 bytes of ciphertext, which is no multiple of
    // 16.
    ragged.push_back(0);
    EXPECT_FALSE(decryptWithKeyData(ragged, key));
    EXPECT_EQ(ragged.size(), blob.size() + 1);
}

TEST(DataHelpers, WrongKeyFailsThePaddingTest) {
    // Fixed IV and ciphertext so that the outcome does not depend on chance.
    Bytes blob = hexBytes(kNistIV);
    blob.insert(blob.end(), 16, 0x00);
    const Bytes cipher = hexBytes(kNistCipher);
    blob.insert(blob.end(), cipher.begin(), cipher.end());
    const Bytes original = blob;
    // The blob carries no authentication tag, so a wrong key shows up through bad padding. By
    // chance about one wrong key in 256 would produce a last byte that reads as valid padding,
    // which is why the input is fixed.
    EXPECT_FALSE(decryptWithKey(blob, "not the key"));
    // The padding is known to be bad only after deciphering, so the buffer may not be overwritten
    // before that check has passed.
    EXPECT_EQ(blob, original);
}

// --- Random bytes -------------------------------------------------------------------------------

TEST(DataHelpers, RandomBytes) {
    // Zero bytes is a valid request that gives an empty value, not a failure.
    EXPECT_EQ(randomDataWithLength(0), Bytes{});
    const auto a = randomDataWithLength(32), b = randomDataWithLength(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

// --- Compression --------------------------------------------------------------------------------

TEST(DataHelpers, GzipRoundTripsAndRefusesEmptyInput) {
    EXPECT_FALSE(compressGZip(Bytes{}));
    EXPECT_FALSE(dataWithGZIPData(Bytes{}));
    Bytes text;
    // The literal has 13 characters, so the index never reaches its terminating NUL. The
    // repetition is what makes the smaller size checked below certain.
    for (int i = 0; i < 5000; ++i) text.push_back(static_cast<std::uint8_t>("configuration"[i % 13]));
    const auto compressed = compressGZip(text);
    ASSERT_TRUE(compressed);
    EXPECT_TRUE(dataIsGZIP(*compressed));
    EXPECT_LT(compressed->size(), text.size());
    EXPECT_EQ(dataWithGZIPData(*compressed), text);
}

TEST(DataHelpers, GzipInteroperatesWithTheGzipTool) {
    const Bytes text = bytesOf("rooms, devices, activities and triggers\n");
    const auto compressed = compressGZip(text);
    ASSERT_TRUE(compressed);
    // An empty optional never equals a value, so this comparison also fails when the tool itself
    // does.
    EXPECT_EQ(runPeer("gzip -dc < peer-in > peer-out", *compressed), text);

    const auto fromTool = runPeer("gzip -9c < peer-in > peer-out", text);
    ASSERT_TRUE(fromTool);
    EXPECT_EQ(dataWithGZIPData(*fromTool), text);
}

// Level 9, as stored code-set contents and configuration packages are compressed: the same bytes
// as python's zlib at level 9 with the gzip wrapper.
TEST(DataHelpers, GzipCompressesAtTheBestLevel) {
    Bytes text;
    // The literal has 22 characters, and the added 0 to 6 stretches the repeat to 154 bytes, the
    // least common multiple of 22 and 7.
    for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("<key>codesetuuid</key>"[i % 22] + i % 7));
    const auto compressed = compressGZip(text);
    ASSERT_TRUE(compressed);
    ASSERT_GT(compressed->size(), 9u);
    EXPECT_EQ((*compressed)[8], 2);  // the header's extra flags: best compression
    // The window argument 31 is 15 for the largest window plus 16 for the gzip wrapper. The
    // comparison covers the header too, so a time stamp in it would fail, and it needs both sides
    // to use deflate code that makes the same choices.
    const auto fromPython = runPeer("python3 -c \"import zlib; c = zlib.compressobj(9, zlib.DEFLATED, 31); "
                                    "open('peer-out','wb').write(c.compress(open('peer-in','rb').read()) + c.flush())\"",
                                    text);
    ASSERT_TRUE(fromPython);
    EXPECT_EQ(*compressed, *fromPython);
}

TEST(DataHelpers, InflatesZlibStreams) {
    const Bytes text = bytesOf("zlib stream from another peer");
    const auto zlibStream =
        runPeer("python3 -c \"import sys,zlib; open('peer-out','wb').write(zlib.compress(open('peer-in','rb').read()))\"", text);
    ASSERT_TRUE(zlibStream);
    ASSERT_GE(zlibStream->size(), 2u);
    // 0x78 0x9C is the zlib header for the default level, the same pair that dataIsGZIP accepts.
    // The inflater must take this wrapper as well as gzip's.
    EXPECT_EQ((*zlibStream)[0], 0x78);
    EXPECT_EQ((*zlibStream)[1], 0x9C);
    EXPECT_EQ(dataWithGZIPData(*zlibStream), text);
}

TEST(DataHelpers, DamagedOrTruncatedStreamsFail) {
    Bytes text(100000, 0);
    // The values run from 0 to 250 and repeat after 251 bytes: 0, 138, 25 and so on.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    const auto compressed = compressGZip(text);
    ASSERT_TRUE(compressed);
    // The cuts lose the last trailer byte, the whole 8-byte trailer of checksum and length, half
    // the stream, and all but the fixed 10-byte header. The second leaves the deflate data
    // complete, so the inflater must insist on the trailer and not return what it has so far.
    for (std::size_t cut : {compressed->size() - 1, compressed->size() - 8, compressed->size() / 2, std::size_t(10)}) {
        EXPECT_FALSE(dataWithGZIPData(Bytes(compressed->begin(), compressed->begin() + cut))) << cut;
    }
    EXPECT_FALSE(dataWithGZIPData(bytesOf("plain text, not compressed")));
}

TEST(DataHelpers, GzipFiles) {
    const auto path = scratchPath("export.gz").string();
    const Bytes text = bytesOf("log export\n");
    ASSERT_TRUE(writeToGZipFile(text, path));
    EXPECT_EQ(initWithGZipFile(path), text);
    // This command reads export.gz directly, so the empty input merely fills the unused peer-in.
    EXPECT_EQ(runPeer("gzip -dc < export.gz > peer-out", {}), text);
    EXPECT_FALSE(initWithGZipFile(scratchPath("missing.gz").string()));
    // A missing folder is a failure; the helper does not create it.
    EXPECT_FALSE(writeToGZipFile(text, scratchPath("no-such-folder/x.gz").string()));
}

// --- Sniffers, integers, text -------------------------------------------------------------------

TEST(DataHelpers, Sniffers) {
    // The two leading bytes alone are not enough. Despite its name the sniffer also accepts a zlib
    // stream, but only the 0x9C header and not 0xDA.
    EXPECT_FALSE(dataIsGZIP(Bytes{0x1F, 0x8B}));
    EXPECT_TRUE(dataIsGZIP(Bytes{0x1F, 0x8B, 0x08}));
    EXPECT_TRUE(dataIsGZIP(Bytes{0x78, 0x9C, 0x01}));
    EXPECT_FALSE(dataIsGZIP(Bytes{0x78, 0xDA, 0x01}));

    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD9};
    EXPECT_TRUE(dataIsJPEG(jpeg));
    // Removes the closing 0xD9, after which the intact start must no longer suffice.
    jpeg.pop_back();
    EXPECT_FALSE(dataIsJPEG(jpeg));

    // The eight-byte signature with two more bytes is accepted, and with one more it is not.
    Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
    EXPECT_TRUE(dataIsPNG(png));
    png.pop_back();
    EXPECT_FALSE(dataIsPNG(png));

    Bytes plist = bytesOf("bplist00");
    // Zero-fills behind the marker up to 41 bytes, one below the smallest size accepted.
    plist.resize(41);
    EXPECT_FALSE(isBinaryPropertyList(plist));
    plist.push_back(0);
    EXPECT_TRUE(isBinaryPropertyList(plist));
}

TEST(DataHelpers, IntegersInHostOrder) {
    Bytes bytes;
    appendUInt8(bytes, 0x01);
    appendUInt16(bytes, 0x0302);
    appendUInt32(bytes, 0x07060504);
    // The digits are chosen so that the 1 + 2 + 4 + 8 bytes count upwards when each value is
    // stored lowest byte first: 0x0302 becomes 02 03.
    appendUInt64(bytes, 0x0F0E0D0C0B0A0908);
    EXPECT_EQ(hexString(bytes), "0102030405060708090a0b0c0d0e0f");  // little-endian host
}

TEST(DataHelpers, LittleEndianCounter) {
    // The carry runs from the first byte upwards. A counter of all 0xFF wraps to zeros and returns
    // false, and an empty one returns false as well.
    const std::tuple<Bytes, Bytes, bool> cases[] = {
        {{0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x01}, true},
        {{0xFF, 0xFF}, {0x00, 0x00}, false},
        {{0x01}, {0x02}, true},
        {{}, {}, false},
    };
    // Bound by value, so each pass changes a copy of the constant case in place.
    for (auto [counter, expected, result] : cases) {
        EXPECT_EQ(incrementLittleEndianCounter(counter), result);
        EXPECT_EQ(counter, expected);
    }
}

TEST(DataHelpers, Utf8AndLogTexts) {
    // The literal is split because 'c' is a hex digit and would otherwise become part of the \xBC
    // escape.
    EXPECT_EQ(utf8String(bytesOf("K\xC3\xBC" "che")), "K\xC3\xBC" "che");
    EXPECT_FALSE(utf8String(Bytes{0xFF}));
    EXPECT_FALSE(utf8String(Bytes{0xC0, 0x80}));  // overlong
    EXPECT_FALSE(utf8String(Bytes{0xED, 0xA0, 0x80}));  // surrogate

    EXPECT_EQ(dataDescription(hexBytes("0a1b2c3d4e")), "<0a1b2c3d 4e>");
    EXPECT_EQ(obfuscatedString(Bytes{}), "<>");
    // Up to 12 bytes, the cases here show the first half rounded down: none of 1, 2 of 5, 6 of 12.
    // At 13 bytes the form changes to the first four and the last four.
    EXPECT_EQ(obfuscatedString(Bytes{0x0A}), "< ...>");
    EXPECT_EQ(obfuscatedString(hexBytes("0a1b2c3d4e")), "<0a1b ...>");
    EXPECT_EQ(obfuscatedString(hexBytes("000102030405060708090a0b")), "<00010203 0405 ...>");
    EXPECT_EQ(obfuscatedString(hexBytes("000102030405060708090a0b0c")), "<00010203 ... 090a0b0c>");
}

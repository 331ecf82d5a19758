// Authentication tokens (master key, sealing, verification) and the login cookie store.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "platform/Directories.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace {

using Auth = TovrinAgentAuthenticator;

// A record as the generator lays it out, with the fields a test wants to vary.
Bytes tokenRecord(std::uint8_t version, std::string_view deviceId, std::uint32_t issued, std::uint32_t lifetime,
                  std::size_t length) {
    // Five leading bytes, then two four-byte numbers, so the identifier starts at 5 + 4 + 4 = 13,
    // the offset the seal test reads it from.
    Bytes record{version, 0, 0, 0, 7};
    for (const std::uint32_t value : {issued, lifetime}) {
        // Most significant byte first: a lifetime of 3600 is 0x00000E10 and goes in as 00 00 0E
        // 10.
        for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    record.insert(record.end(), deviceId.begin(), deviceId.end());
    // Pads with zeros or cuts to the wanted length. "phone-1" ends at byte 20, so a length of 49
    // adds 29 zeros, while an identifier of 36 characters fills 49 bytes exactly.
    record.resize(length, 0);
    return record;
}

// Whole seconds in 32 bits, as the record stores them. The fraction is dropped, so the result can
// lie up to a second before the real time.
std::uint32_t nowSinceReferenceDate() { return static_cast<std::uint32_t>(Date::now().timeIntervalSinceReferenceDate()); }

// The master key is shared by the whole process and kept in the keychain, so it is cleared on both
// sides of each test. The next use then makes a new key, and no token of one test verifies in
// another.
class AuthenticatorTokens : public ::testing::Test {
protected:
    void SetUp() override { Auth::clearMasterEncryptionKey(); }
    void TearDown() override { Auth::clearMasterEncryptionKey(); }

    // A function that returns a value cannot use ASSERT, so a failed issue is reported here and
    // yields an empty string, which no later verification accepts.
    static std::string token(std::string_view deviceId) {
        const auto made = Auth::generateAuthenticationTokenForDeviceWithName("Phone", deviceId);
        EXPECT_TRUE(made) << deviceId;
        return made.value_or("");
    }
};

// --- Issue and verification ---------------------------------------------------------------------

TEST_F(AuthenticatorTokens, VerifiesOnlyForTheWholeIdentifierItWasIssuedFor) {
    // Issued with capitals on purpose: the three spellings of the same identifier must verify,
    // while a shorter, longer or different one must not.
    const std::string issued = token("ABC123");
    struct Case {
        const char* deviceId;
        bool verifies;
    };
    for (const Case& c : {Case{"abc123", true}, Case{"ABC123", true}, Case{"aBc123", true}, Case{"abc", false},
                          Case{"abc12", false}, Case{"abc1234", false}, Case{"abd123", false}, Case{"", false}}) {
        EXPECT_EQ(Auth::verifyAuthenticationToken(issued, c.deviceId), c.verifies) << c.deviceId;
    }
    // An identifier that stops where the field's padding begins is no match either.
    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, std::string("abc123\0\0", 8)));
}

// The layout is shared with every holder of the master key: the record enciphered under
// SHA-256 of the key's Base64 text, then HMAC-SHA-256 of that under the key derived as
// HMAC-SHA-256(master key, "Tovrin authentication token MAC key"). Checked against the one-shot
// helpers both ways: what the hub issues, and what the hub accepts.
TEST_F(AuthenticatorTokens, TheSealIsHMACSHA256OfTheEncipheredRecordUnderTheDerivedKey) {
    const std::string issued = token("phone-1");
    // Read after the token was issued, so it is the key that sealed it.
    const Bytes master = Auth::masterEncryptionKey().value();
    const std::string label = "Tovrin authentication token MAC key", keyText = base64EncodedString(master);
    // The label is the message and the master key is the HMAC key. Swapping them gives another MAC
    // key, and the comparison below fails.
    const Bytes macKey = hmacSignedDataUsingAlgorithm(Bytes(label.begin(), label.end()), HmacAlgorithmSHA256, master.data(), master.size()).value();
    // Digests the Base64 text and not the 32 raw bytes; with the raw bytes the record would not
    // decipher.
    const Bytes cipherKey = sha256Digest(Bytes(keyText.begin(), keyText.end()));

    const Bytes sealed = dataFromBase64String(issued).value();
    ASSERT_GT(sealed.size(), 32u);
    // The last 32 bytes are the MAC and all before them is the enciphered record. The size check
    // above keeps this subtraction within the buffer.
    const Bytes blob(sealed.begin(), sealed.end() - 32);
    EXPECT_EQ(Bytes(sealed.end() - 32, sealed.end()), hmacSignedDataUsingAlgorithm(blob, HmacAlgorithmSHA256, macKey.data(), macKey.size()));
    // Deciphering works in place, so it is done on a copy.
    Bytes record = blob;
    ASSERT_TRUE(decryptWithKeyData(record, cipherKey));
    // 13 bytes of header and 36 for the identifier make 49. The fixed offsets below rely on this
    // size.
    ASSERT_EQ(record.size(), 49u);
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(std::string(record.begin() + 13, record.begin() + 20), "phone-1");

    // The other direction: tokens put together here, without the generator, must be accepted. The
    // second identifier has 36 characters and so fills its field with no padding at all.
    for (const char* deviceId : {"phone-2", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
        Bytes made = tokenRecord(2, deviceId, nowSinceReferenceDate(), 0, 49);
        ASSERT_TRUE(encryptWithKeyData(made, cipherKey));
        // Must come after the enciphering, which changed the buffer in place, because the MAC
        // covers the enciphered bytes and not the plain record.
        const Bytes mac = hmacSignedDataUsingAlgorithm(made, HmacAlgorithmSHA256, macKey.data(), macKey.size()).value();
        made.insert(made.end(), mac.begin(), mac.end());
        EXPECT_TRUE(Auth::verifyAuthenticationToken(base64EncodedString(made), deviceId)) << deviceId;
        EXPECT_FALSE(Auth::verifyAuthenticationToken(base64EncodedString(made), "phone-1")) << deviceId;
    }
}

// A token that was verified once is accepted again without being deciphered, but only for the
// identifier it names and only under the key that sealed it; an expiring token is checked anew.
TEST_F(AuthenticatorTokens, AVerifiedTokenIsAcceptedAgainOnlyForItsIdentifierAndKey) {
    const std::string issued = token("phone-1");
    // The first round verifies the token for the first time, the second meets it as already
    // accepted. Both must give the same answers, so a remembered token may not vouch for "phone-2"
    // or for the shortened "phone-".
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(Auth::verifyAuthenticationToken(issued, "phone-1"));
        EXPECT_TRUE(Auth::verifyAuthenticationToken(issued, "PHONE-1"));
        EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, "phone-2"));
        EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, "phone-"));
        // Differs from the accepted text only in its last two characters, so a match on the
        // beginning is not enough.
        EXPECT_FALSE(Auth::verifyAuthenticationToken(issued.substr(0, issued.size() - 2) + "==", "phone-1"));
    }
    // Clearing the key also has to end the acceptance of tokens that were verified before.
    Auth::clearMasterEncryptionKey();
    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, "phone-1"));

    // Valid now and for two seconds at most: verified once, then refused once its time is past.
    const std::uint32_t issuedAt = nowSinceReferenceDate();
    // Seals the given record as it is, which lets the test choose a lifetime that the generator
    // does not take as an argument.
    const std::optional<std::string> expiring = Auth::authenticationTokenWithRecord(tokenRecord(2, "phone-1", issuedAt, 2, 49));
    ASSERT_TRUE(expiring);
    EXPECT_TRUE(Auth::verifyAuthenticationToken(*expiring, "phone-1"));
    // The issue time was cut to a whole second: at 100.9 it is stored as 100, the token ends at
    // 102 and really lasts 1.1 seconds. The loop waits until the clock is past that end, so the
    // outcome does not hang on an equal time.
    const Date expiry = Date::dateWithTimeIntervalSinceReferenceDate(issuedAt + 2);
    while (Date::now() <= expiry) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Auth::verifyAuthenticationToken(*expiring, "phone-1"));
}

// An identifier of exactly the field's length is accepted, and one character more is refused both
// when issuing and when verifying.
TEST_F(AuthenticatorTokens, IdentifierFieldLimits) {
    const std::string longest(Auth::tokenDeviceIdLength, 'x');
    const std::string issued = token(longest);
    EXPECT_TRUE(Auth::verifyAuthenticationToken(issued, longest));
    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, longest + "x"));
    // All characters are the same, so this shorter text equals the beginning of the field and must
    // still fail for not being the whole of it.
    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, longest.substr(1)));
    EXPECT_FALSE(Auth::generateAuthenticationTokenForDeviceWithName("Phone", longest + "x"));
    EXPECT_FALSE(Auth::generateAuthenticationTokenForDeviceWithName("Phone", ""));
    // The explicit length keeps the zero byte inside the string; without it the literal would end
    // after "ab". Zeros are the padding of the field, so an identifier may not contain one.
    EXPECT_FALSE(Auth::generateAuthenticationTokenForDeviceWithName("Phone", std::string("ab\0c", 4)));
    // Cloud users get the same tokens under their user identifier.
    const auto cloud = Auth::generateAuthenticationTokenForUserId("user-42");
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(Auth::verifyAuthenticationToken(*cloud, "USER-42"));
}

// The same device asks twice, and the second token must differ from the first.
TEST_F(AuthenticatorTokens, TokensAreOpaqueAndNeverRepeat) {
    const std::string first = token("phone-1");
    const std::string second = token("phone-1");
    EXPECT_NE(first, second);
    const auto bytes = dataFromBase64String(first);
    ASSERT_TRUE(bytes);
    const std::string raw(bytes->begin(), bytes->end());
    EXPECT_EQ(raw.find("phone-1"), std::string::npos);
    // Encoding the decoded bytes again gives the identical text, so a token is issued in one
    // canonical Base64 form without line breaks.
    EXPECT_EQ(base64EncodedString(*bytes), first);
}

TEST_F(AuthenticatorTokens, EveryChangedByteIsRefused) {
    const std::string issued = token("phone-1");
    const Bytes sealed = *dataFromBase64String(issued);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Starts from the untouched bytes in each round, so exactly one bit differs. The loop runs
        // over the enciphered record and the MAC alike.
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_FALSE(Auth::verifyAuthenticationToken(base64EncodedString(changed), "phone-1")) << "byte " << i;
    }
    // The refusals before must not have spoiled the unchanged token.
    EXPECT_TRUE(Auth::verifyAuthenticationToken(issued, "phone-1"));
}

TEST_F(AuthenticatorTokens, MalformedTokensAreRefused) {
    const std::string issued = token("phone-1");
    const Bytes sealed = *dataFromBase64String(issued);
    // Keeps the first bytes of the sealed token and encodes them again, so the text is proper
    // Base64 and only the content is too short.
    const auto cut = [&](std::size_t keep) { return base64EncodedString(Bytes(sealed.begin(), sealed.begin() + keep)); };
    Bytes longer = sealed;
    longer.insert(longer.end(), 16, 0);
    // The cuts take away one byte, half of the MAC and all of it. The text variants show that the
    // Base64 is read strictly: a newline at the end, a space in front or one missing character is
    // enough for a refusal.
    for (const std::string& bad : {std::string("x"), std::string("not base64 at all!"), cut(sealed.size() - 1),
                                   cut(sealed.size() - 16), cut(sealed.size() - 32), cut(40), base64EncodedString(longer),
                                   issued + "\n", " " + issued, issued.substr(0, issued.size() - 1),
                                   std::string(100000, 'A'), std::string()}) {
        // Only 40 characters go into the failure message, as one of the inputs is 100000 long.
        EXPECT_FALSE(Auth::verifyAuthenticationToken(bad, "phone-1")) << bad.substr(0, 40);
    }
}

TEST_F(AuthenticatorTokens, RecordRules) {
    const std::uint32_t now = nowSinceReferenceDate();
    struct Case {
        const char* what;
        Bytes record;
        bool verifies;
    };
    // All records are sealed properly, so a refusal comes from the content and not from the MAC.
    // Version 2 must have exactly 49 bytes and version 1 exactly 85. A lifetime of 0 means no end,
    // while a token issued 7200 seconds ago for 3600 ended an hour ago. The upper-case field fails
    // because only the caller's identifier is folded to lower case, so whoever writes a record has
    // to store it in lower case.
    const Case cases[] = {
        {"version 2", tokenRecord(2, "phone-1", now, 0, 49), true},
        {"version 2, 50 bytes", tokenRecord(2, "phone-1", now, 0, 50), false},
        {"version 2, 48 bytes", tokenRecord(2, "phone-1", now, 0, 48), false},
        {"version 1", tokenRecord(1, "phone-1", now, 0, 85), true},
        {"version 1, 84 bytes", tokenRecord(1, "phone-1", now, 0, 84), false},
        {"version 1, 49 bytes", tokenRecord(1, "phone-1", now, 0, 49), false},
        {"version 3", tokenRecord(3, "phone-1", now, 0, 49), false},
        {"version 0", tokenRecord(0, "phone-1", now, 0, 49), false},
        {"lifetime still running", tokenRecord(2, "phone-1", now, 3600, 49), true},
        {"lifetime over", tokenRecord(2, "phone-1", now - 7200, 3600, 49), false},
        {"upper-case field", tokenRecord(2, "PHONE-1", now, 0, 49), false},
        {"junk after the identifier", [&] {
             Bytes record = tokenRecord(2, "phone-1", now, 0, 49);
             // Byte 48 is the last of the identifier field. Everything after "phone-1", from byte
             // 20 on, has to be zero.
             record[48] = 'x';
             return record;
         }(), false},
    };
    for (const Case& c : cases) {
        const auto sealed = Auth::authenticationTokenWithRecord(c.record);
        // Sealing does not judge the record: the bad ones get a token too and are refused only
        // when verified.
        ASSERT_TRUE(sealed) << c.what;
        EXPECT_EQ(Auth::verifyAuthenticationToken(*sealed, "phone-1"), c.verifies) << c.what;
    }
}

TEST_F(AuthenticatorTokens, RefusalsAreLoggedWithoutTheToken) {
    // Started before the token is issued, so the search at the end covers the lines from issuing
    // as well.
    LogCapture log;
    const std::string issued = token("phone-1");
    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, "phone-2"));
    EXPECT_TRUE(log.logged("verifyAuthenticationToken: invalid token"));
    // The device identifiers may appear in the log; the token and the key may not.
    EXPECT_TRUE(log.logged("verifyAuthenticationToken: device ID (phone-1) doesn't match phone-2"));

    Bytes changed = *dataFromBase64String(issued);
    // Falls into the enciphered part, and the integrity check reports it before anything in the
    // record is looked at.
    changed[5] ^= 0x80;
    EXPECT_FALSE(Auth::verifyAuthenticationToken(base64EncodedString(changed), "phone-1"));
    EXPECT_TRUE(log.logged("verifyAuthenticationToken: authentication token failed its integrity check"));

    // Has a valid MAC, so it gets past the integrity check and the length rule is what refuses it.
    const auto fifty = Auth::authenticationTokenWithRecord(tokenRecord(2, "phone-1", nowSinceReferenceDate(), 0, 50));
    EXPECT_FALSE(Auth::verifyAuthenticationToken(*fifty, "phone-1"));
    EXPECT_TRUE(log.logged("verifyAuthenticationToken: V2 authentication token is not of the correct length: 50"));

    EXPECT_FALSE(Auth::verifyAuthenticationToken(issued, ""));
    // Taken last, so it holds the lines of all the refusals above. Even the first 24 characters of
    // the token must not show up in it.
    const std::string text = log.text();
    EXPECT_EQ(text.find(issued), std::string::npos);
    EXPECT_EQ(text.find(issued.substr(0, 24)), std::string::npos);
    EXPECT_EQ(text.find(base64EncodedString(*Auth::masterEncryptionKey())), std::string::npos);
}

// --- Master key and serial numbers --------------------------------------------------------------

TEST_F(AuthenticatorTokens, MasterKeyLivesInTheOwnerOnlySecretStore) {
    const auto key = Auth::masterEncryptionKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(Auth::masterEncryptionKey(), key);  // kept for the run

    // Starts from the attributes the key is stored under and adds the request for its data, so the
    // lookup finds that very entry.
    MutableDictionary query = Auth::masterEncryptionKeyAttributes().mutableCopy();
    query.setObject(Value(true), Keychain::returnData);
    Value stored;
    ASSERT_EQ(Keychain::shared().copyMatching(query.copy(), &stored), errSecSuccess);
    // The store keeps the key as Base64 text, not as raw bytes.
    EXPECT_EQ(stringFromBytes(*stored.asData()), base64EncodedString(*key));

    struct stat info{};
    ASSERT_EQ(::stat((Directories::settingsDirectory() + "/" + Keychain::fileName).c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // anybody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AuthenticatorTokens, ClearingTheKeychainInvalidatesEveryEarlierToken) {
    const std::string before = token("phone-1");
    const auto oldKey = Auth::masterEncryptionKey();

    Auth::clearKeychain(2);  // not the master key's bit
    EXPECT_TRUE(Auth::verifyAuthenticationToken(before, "phone-1"));

    // A mask of 0 clears the master key although it names no bit, and 3 clears it further down
    // because it contains the bit that 2 lacks.
    Auth::clearKeychain(0);
    EXPECT_FALSE(Auth::verifyAuthenticationToken(before, "phone-1"));
    // Asking for the key after a clear makes a new one, so new tokens work at once while the
    // earlier ones stay refused.
    const auto newKey = Auth::masterEncryptionKey();
    ASSERT_TRUE(newKey);
    EXPECT_NE(newKey, oldKey);
    const std::string after = token("phone-1");
    EXPECT_TRUE(Auth::verifyAuthenticationToken(after, "phone-1"));

    Auth::clearKeychain(3);
    EXPECT_FALSE(Auth::verifyAuthenticationToken(after, "phone-1"));
}

TEST_F(AuthenticatorTokens, ADamagedStoredKeyMakesAndVerifiesNothing) {
    const std::string before = token("phone-1");
    // Issuing the token stored a good key, which has to go before the damaged one can be added in
    // its place.
    Auth::clearMasterEncryptionKey();
    MutableDictionary attributes = Auth::masterEncryptionKeyAttributes().mutableCopy();
    // Proper Base64, so only the length of the decoded bytes gives the damage away.
    attributes.setObject(Value(bytesFromString("c2hvcnQ=")), Keychain::valueData);  // 5 bytes, not a key
    ASSERT_EQ(Keychain::shared().add(attributes.copy()), errSecSuccess);

    LogCapture log;
    // A damaged key is not replaced by a new one: there is no key, so issuing and verifying both
    // fail until it is cleared.
    EXPECT_FALSE(Auth::masterEncryptionKey());
    EXPECT_FALSE(Auth::generateAuthenticationTokenForDeviceWithName("Phone", "phone-1"));
    EXPECT_FALSE(Auth::verifyAuthenticationToken(before, "phone-1"));
    EXPECT_TRUE(log.logged("masterEncryptionKey: stored key is damaged"));
}

TEST_F(AuthenticatorTokens, SerialNumbersGrowAndSurviveInTheUserDefaults) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // Other tests of the same run use up numbers too, so the count is compared with this start and
    // not with zero.
    const std::int64_t start = defaults.integerForKey(Auth::lastAuthTokenSerialNumberKey);
    token("phone-1");
    EXPECT_EQ(defaults.integerForKey(Auth::lastAuthTokenSerialNumberKey), start + 1);
    // Issuing the token took start + 1, so the direct call gets the number after it.
    EXPECT_EQ(Auth::nextAuthenticationTokenSerialNumber(), static_cast<std::uint32_t>(start + 2));
    // Written through at once, so a restart continues the count.
    UserDefaults reread(defaults.path());
    // The second object reads the file anew, so this sees what is on disk and not what the first
    // one holds in memory.
    EXPECT_EQ(reread.integerForKey(Auth::lastAuthTokenSerialNumberKey), start + 2);
}

TEST_F(AuthenticatorTokens, ConcurrentFirstUsesShareOneKeyAndDistinctSerials) {
    constexpr int kThreads = 6;
    constexpr int kEach = 5;
    // Sized before the threads start, so each thread only touches its own element and no lock is
    // needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::vector<std::uint32_t>> serials(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // This is the first use of the key since it was cleared, so the threads compete to
                // create it. An empty string stands for a failure and shows up in the verification
                // below.
                made[t].push_back(Auth::generateAuthenticationTokenForDeviceWithName("Phone", "phone-" + std::to_string(t)).value_or(""));
                serials[t].push_back(Auth::nextAuthenticationTokenSerialNumber());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::uint32_t> distinct;
    for (int t = 0; t < kThreads; ++t) {
        // Had two threads each made a key of their own, the tokens sealed with the one that was
        // lost would fail here.
        for (const std::string& issued : made[t]) EXPECT_TRUE(Auth::verifyAuthenticationToken(issued, "phone-" + std::to_string(t)));
        distinct.insert(serials[t].begin(), serials[t].end());
    }
    // 6 threads with 5 direct numbers each must give 30 different ones. Issuing tokens uses up
    // numbers in between, but those are not collected.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

// --- Revocation ---------------------------------------------------------------------------------

class AuthenticatorRevocations : public AuthenticatorTokens {
protected:
    // Revocations are kept in the user defaults and outlive a test, so they are removed before and
    // after, in addition to the key handled by the base fixture.
    void SetUp() override {
        AuthenticatorTokens::SetUp();
        UserDefaults::standardUserDefaults().removeObjectForKey(Auth::revokedAuthTokenSerialNumbersKey);
    }
    void TearDown() override {
        UserDefaults::standardUserDefaults().removeObjectForKey(Auth::revokedAuthTokenSerialNumbersKey);
        AuthenticatorTokens::TearDown();
    }
};

// Unpairing revokes every token the device had, in any case of its identifier, for good (on disk,
// and also for one this thread verified last); the tokens it gets later verify, and so do the other
// devices'. The hub's own token for the cloud is never a handset's to revoke.
TEST_F(AuthenticatorRevocations, ARevokedDevicesTokensNeverVerifyAgainItsLaterOnesDo) {
    const std::string first = token("PHONE-R"), second = token("phone-r"), other = token("TABLET-1"), cloud = token(Auth::cloudDeviceId);
    // Verified once before the revocation, so the check below also covers a token that is already
    // remembered as good.
    ASSERT_TRUE(Auth::verifyAuthenticationToken(first, "phone-r"));
    Auth::revokeAuthenticationTokensOfDeviceId("Phone-R");
    // Neither this call nor the one with an empty identifier may leave an entry, as the single key
    // checked at the end proves.
    Auth::revokeAuthenticationTokensOfDeviceId(Auth::cloudDeviceId);
    Auth::revokeAuthenticationTokensOfDeviceId("");
    LogCapture log;
    EXPECT_FALSE(Auth::verifyAuthenticationToken(first, "phone-r"));
    EXPECT_FALSE(Auth::verifyAuthenticationToken(second, "PHONE-R"));
    EXPECT_TRUE(log.logged("verifyAuthenticationToken: the token of device phone-r was revoked when it was unpaired")) << log.text();
    EXPECT_TRUE(Auth::verifyAuthenticationToken(other, "TABLET-1"));
    EXPECT_TRUE(Auth::verifyAuthenticationToken(cloud, Auth::cloudDeviceId));
    // Issued after the revocation and so with a later serial number, which is why the same device
    // is accepted again.
    EXPECT_TRUE(Auth::verifyAuthenticationToken(token("PHONE-R"), "phone-r"));

    UserDefaults reread(UserDefaults::standardUserDefaults().path());
    const auto kept = reread.dictionaryForKey(Auth::revokedAuthTokenSerialNumbersKey);
    ASSERT_TRUE(kept);
    // Kept under the lower-case identifier, so one entry serves all spellings.
    EXPECT_EQ(kept->allKeys(), std::vector<std::string>{"phone-r"});
}

// The revocations a hub keeps are bounded: beyond the limit the oldest goes first.
TEST_F(AuthenticatorRevocations, AtMostTheLimitIsKeptTheOldestGoesFirst) {
    const std::string oldest = token("PHONE-0");
    Auth::revokeAuthenticationTokensOfDeviceId("PHONE-0");
    // Without this the serial number would not move between the revocations, and PHONE-0 would not
    // stand out as the oldest.
    token("PHONE-1");  // a later serial number for the others
    // Together with PHONE-0 this makes one more than the limit, so exactly one entry has to go.
    for (std::size_t i = 1; i <= Auth::maximumRevokedDevices; ++i) Auth::revokeAuthenticationTokensOfDeviceId("PHONE-" + std::to_string(i));
    const auto kept = UserDefaults::standardUserDefaults().dictionaryForKey(Auth::revokedAuthTokenSerialNumbersKey);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->count(), Auth::maximumRevokedDevices);
    EXPECT_FALSE(kept->containsKey("phone-0"));
    EXPECT_TRUE(kept->containsKey("phone-1"));
}

// --- Login cookies ------------------------------------------------------------------------------

class AuthenticatorCookies : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reads the fixture's member at each call, so a test moves time by assigning to
        // now.
        authenticator.setClock([this] { return now; });
    }
    // A login that names no device.
    std::string remember() { return authenticator.authenticationCookieForServerURL(std::nullopt)->value; }
    // Puts the values, in the given order, into one request under the right cookie name.
    bool valid(std::initializer_list<std::string> values) {
        std::vector<HTTPCookie> cookies;
        for (const std::string& value : values) cookies.push_back({Auth::cookieName, value});
        return authenticator.haveValidAuthenticationCookie(cookies);
    }

    // A fixed start instead of the real time, so expiry can be compared exactly.
    Date now = Date::dateWithTimeIntervalSinceReferenceDate(800000000);
    Auth authenticator;
};

TEST_F(AuthenticatorCookies, CookieIsSecureHttpOnlyAndExpires) {
    const auto cookie = authenticator.authenticationCookieForServerURL(std::string("https://hub.example:47148/"));
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->name, "ra");
    // 32 hexadecimal digits are 128 bits.
    EXPECT_EQ(cookie->value.size(), 32u);
    EXPECT_EQ(cookie->value.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cookie->originURL, "https://hub.example:47148/");
    EXPECT_EQ(cookie->expires, now.dateByAddingTimeInterval(Auth::cookieLifetime));
    EXPECT_EQ(authenticator.authenticationCookieForServerURL(std::nullopt)->originURL, "http://0.0.0.0/");

    // Built by hand with the real time, because the header counts Max-Age from the real clock and
    // not from the fixture's.
    Auth::AuthenticationCookie fresh;
    fresh.value = "0123456789abcdef0123456789abcdef";
    fresh.expires = Date::now().dateByAddingTimeInterval(Auth::cookieLifetime);
    const std::string header = fresh.setCookieHeaderValue();
    EXPECT_EQ(header.rfind("ra=0123456789abcdef0123456789abcdef; Path=/; Expires=", 0), 0u) << header;
    // 30 days are 2592000 seconds, and a second lost on the way makes 2591999. Only the digits
    // common to both are checked.
    EXPECT_NE(header.find(" GMT; Max-Age=259"), std::string::npos) << header;
    EXPECT_NE(header.find("; Secure; HttpOnly"), std::string::npos) << header;
}

// A real cookie parser reads the header as meant: a Secure, HttpOnly cookie for the whole site that
// lives 30 days.
TEST_F(AuthenticatorCookies, SetCookieHeaderReadsBackInPython) {
    Auth::AuthenticationCookie cookie;
    cookie.value = "00112233445566778899aabbccddeeff";
    cookie.expires = Date::now().dateByAddingTimeInterval(Auth::cookieLifetime);
    const std::string folder = std::getenv("TOVRIN_HOME");
    writeText(folder + "/header.txt", cookie.setCookieHeaderValue());
    // The script allows for a slow start: Max-Age may be up to 100 seconds short, and the expiry
    // date may be off by less than 120 seconds.
    writeText(folder + "/check.py", R"(import sys, time, email.utils
from http.cookies import SimpleCookie
c = SimpleCookie()
c.load(open(sys.argv[1]).read())
m = c["ra"]
expires = email.utils.parsedate_to_datetime(m["expires"]).timestamp()
ok = (m.value == "00112233445566778899aabbccddeeff" and m["path"] == "/" and m["secure"] is True
      and m["httponly"] is True and 2591900 <= int(m["max-age"]) <= 2592000
      and abs(expires - (time.time() + 2592000)) < 120)
sys.exit(0 if ok else 1)
)");
    EXPECT_EQ(runCommand("python3 '" + folder + "/check.py' '" + folder + "/header.txt'"), 0) << cookie.setCookieHeaderValue();
}

TEST_F(AuthenticatorCookies, OnlyRememberedValuesNamedRaAreAccepted) {
    const std::string value = remember();
    EXPECT_TRUE(valid({value}));
    EXPECT_FALSE(valid({}));
    // Has the right form but was never handed out, so the form alone does not count.
    EXPECT_FALSE(valid({"0123456789abcdef0123456789abcdef"}));
    EXPECT_FALSE(valid({value.substr(1)}));
    // The right value under another cookie name.
    EXPECT_FALSE(authenticator.haveValidAuthenticationCookie({{"rb", value}}));
    EXPECT_TRUE(valid({"stale", value}));  // any remembered one of several
    authenticator.clearAuthenticationCookies();
    EXPECT_FALSE(valid({value}));
}

// Ending a device's logins forgets its cookies (its identifier in any case) and those made without
// naming a device; the other devices stay logged in.
TEST_F(AuthenticatorCookies, EndingADevicesLoginsLeavesTheOtherDevicesLoggedIn) {
    const std::string phone = authenticator.authenticationCookieForServerURL(std::nullopt, "PHONE-E")->value;
    const std::string again = authenticator.authenticationCookieForServerURL(std::nullopt, "phone-e")->value;
    const std::string tablet = authenticator.authenticationCookieForServerURL(std::nullopt, "TABLET-F")->value;
    const std::string unnamed = remember();
    authenticator.endLoginsOfDevice("Phone-E");
    EXPECT_FALSE(valid({phone}));
    EXPECT_FALSE(valid({again}));
    EXPECT_FALSE(valid({unnamed}));
    EXPECT_TRUE(valid({tablet}));
    // The ended logins are gone from the store and not merely refused; only the tablet's is left.
    EXPECT_EQ(authenticator.authenticationCookieCount(), 1u);
}

TEST_F(AuthenticatorCookies, ExpiredValuesAreForgotten) {
    const std::string value = remember();
    now = now.dateByAddingTimeInterval(Auth::cookieLifetime - 1);
    EXPECT_TRUE(valid({value}));  // being seen does not extend its life
    // Exactly at the end of its lifetime the cookie is no longer valid, and the check that notices
    // this also removes it.
    now = now.dateByAddingTimeInterval(1);
    EXPECT_FALSE(valid({value}));
    EXPECT_EQ(authenticator.authenticationCookieCount(), 0u);
}

TEST_F(AuthenticatorCookies, AFullStoreDropsTheLeastRecentlySeenHalf) {
    std::vector<std::string> values;
    // One login per second, so each has its own time and the first is the least recently seen.
    for (std::size_t i = 0; i < Auth::cookieStoreLimit; ++i) {
        values.push_back(remember());
        now = now.dateByAddingTimeInterval(1);
    }
    // The two oldest are seen again; with two remembered cookies in one request only the first is.
    EXPECT_TRUE(valid({"unknown", values[0], values[2]}));
    EXPECT_TRUE(valid({values[1]}));
    now = now.dateByAddingTimeInterval(1);

    LogCapture log;
    // One login more than the store holds. Of the 32 cookies 16 are dropped and the new one is
    // added, which leaves 17.
    const std::string newest = remember();
    EXPECT_EQ(authenticator.authenticationCookieCount(), Auth::cookieStoreLimit - Auth::cookieStorePruneCount + 1);
    EXPECT_TRUE(log.logged("Pruning auth cookie store (count=32)"));
    EXPECT_EQ(log.text().find(values[0]), std::string::npos);

    EXPECT_TRUE(valid({newest}));
    EXPECT_TRUE(valid({values[0]}));
    EXPECT_TRUE(valid({values[1]}));
    EXPECT_FALSE(valid({values[2]}));  // not seen by the request that carried it second
    // With values[2] these 15 are the dropped half. The kept 16 are the two seen again and the 14
    // latest, 18 to 31.
    for (std::size_t i = 3; i < 18; ++i) EXPECT_FALSE(valid({values[i]})) << i;
    for (std::size_t i = 18; i < values.size(); ++i) EXPECT_TRUE(valid({values[i]})) << i;
}

TEST_F(AuthenticatorCookies, ConcurrentLoginsAndChecks) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads with 50 logins each make 200, far above the limit, so pruning happens while
        // other threads check their cookies. They all read the fixture's time, which nobody
        // changes during this test.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto cookie = authenticator.authenticationCookieForServerURL(std::nullopt);
                if (!cookie) {
                    failures++;
                    continue;
                }
                // The result is ignored on purpose: logins of other threads may already have
                // pushed this cookie out.
                authenticator.haveValidAuthenticationCookie({{Auth::cookieName, cookie->value}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(authenticator.authenticationCookieCount(), Auth::cookieStoreLimit);
}

}  // namespace

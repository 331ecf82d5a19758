// Android Debug Bridge replies: the authentication answers (checked with the installed openssl),
// the installation's key in the keychain, and the power query's output, reassembled however the
// device's reads cut the messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "FamilyTranscriptHarness.h"
#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "foundation/DataHelpers.h"
#include "platform/Directories.h"
#include "platform/Keychain.h"
#include "protocols/AndroidDebugBridgeFeedback.h"
#include "protocols/AndroidDebugBridgeKey.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

Dictionary androidTV(const char* codeSet = kCodeSetFireTV) {
    return Dictionary::make({{"uuid", "ATV-1"}, {"type", 23}, {"method", "adb"}, {"codesetuuid", codeSet}, {"address", "127.0.0.1"}});
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes token() {
    Bytes bytes;
    for (std::uint8_t i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return bytes;
}

std::uint32_t wordAt(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The AUTH messages queued for the device, as sent.
std::vector<Bytes> authMessages(const ReceiverFamilyHarness& h) {
    std::vector<Bytes> out;
    for (const Value& entry : h.controller->outputArray()) {
        EXPECT_EQ(entry.objectForKey("name"), Value(".AUTH REGISTER"));
        EXPECT_EQ(entry.objectForKey("priority"), Value(100));
        EXPECT_EQ(entry.objectForKey("fraw"), Value(true));
        if (const auto data = entry.objectForKey("command").asData()) out.push_back(*data);
    }
    return out;
}

void expectWellFormed(const Bytes& message, std::uint32_t argument0) {
    ASSERT_GE(message.size(), AndroidDebugBridgeFeedback::kHeaderLength);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "AUTH");
    EXPECT_EQ(wordAt(message, 4), argument0);
    EXPECT_EQ(wordAt(message, 8), 0u);
    EXPECT_EQ(wordAt(message, 12), message.size() - AndroidDebugBridgeFeedback::kHeaderLength);
    std::uint32_t sum = 0;
    for (std::size_t i = AndroidDebugBridgeFeedback::kHeaderLength; i < message.size(); ++i) sum += message[i];
    EXPECT_EQ(wordAt(message, 16), sum);
    EXPECT_EQ(wordAt(message, 20), wordAt(message, 0) ^ 0xFFFFFFFFu);
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes powerTranscript(const std::string& firstOutput, const std::string& secondOutput) {
    using Bridge = AndroidDebugBridgeFeedback;
    return concat({Bridge::message("OKAY", 7, 1, {}), Bridge::message("WRTE", 7, 1, textBytes(firstOutput)),
                   Bridge::message("WRTE", 7, 1, textBytes(secondOutput)), Bridge::message("CLSE", 7, 1, {})});
}

// Bytes as the connection delivers them, answering `command`.
void deliver(ReceiverFamilyHarness& h, const Bytes& bytes, const char* command) {
    h.parser->parseReceived(Value(bytes), *h.controller, Value(h.device), Value(command), Value());
}

}  // namespace

TEST(AndroidDebugBridge, TokenIsSignedWithTheInstallationKeyThenTheKeyIsOffered) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"openssl"}, &whyNot)) GTEST_SKIP() << whyNot;
    ReceiverFamilyHarness h(androidTV());
    const Bytes challenge = AndroidDebugBridgeFeedback::message("AUTH", 1, 0, token());
    deliver(h, challenge, ".AUTH STATUS");
    deliver(h, challenge, ".AUTH STATUS");
    const std::vector<Bytes> sent = authMessages(h);
    ASSERT_EQ(sent.size(), 2u);
    expectWellFormed(sent[0], 2);
    expectWellFormed(sent[1], 3);

    // The signature verifies against the public key, as the device checks it.
    const auto key = AndroidDebugBridgeKey::shared();
    ASSERT_TRUE(key);
    const std::filesystem::path folder = LocalServers::makeDirectory("adb-signature");
    writeFile(folder / "public.pem", textBytes(key->publicKeyPEM()));
    writeFile(folder / "token", token());
    writeFile(folder / "signature", Bytes(sent[0].begin() + 24, sent[0].end()));
    std::string output;
    EXPECT_TRUE(LocalServers::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (folder / "public.pem").string(), "-pkeyopt",
                                   "digest:sha1", "-in", (folder / "token").string(), "-sigfile", (folder / "signature").string()},
                                  &output))
        << output;
    writeFile(folder / "other-token", Bytes(20, 0x01));
    EXPECT_FALSE(LocalServers::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (folder / "public.pem").string(), "-pkeyopt",
                                    "digest:sha1", "-in", (folder / "other-token").string(), "-sigfile", (folder / "signature").string()}));

    // The public key: the device's structure, base64, the name, and a NUL.
    const std::string offered(sent[1].begin() + 24, sent[1].end());
    ASSERT_EQ(offered.back(), '\0');
    EXPECT_EQ(offered.substr(0, offered.size() - 1), key->publicKeyText());
    const std::size_t space = offered.find(' ');
    EXPECT_EQ(offered.substr(space + 1, offered.size() - space - 2), "tovrin-hub");
    const auto structure = dataFromBase64String(offered.substr(0, space));
    ASSERT_TRUE(structure);
    ASSERT_EQ(structure->size(), 4u + 4u + 256u + 256u + 4u);
    EXPECT_EQ(wordAt(*structure, 0), 64u);
    EXPECT_EQ(wordAt(*structure, structure->size() - 4), 65537u);
    EXPECT_EQ(wordAt(*structure, 4) * wordAt(*structure, 8), 0xFFFFFFFFu);  // n0inv * n[0] == -1 mod 2^32
}

TEST(AndroidDebugBridge, ConnectMessageEndsTheExchangeAndTheNextTokenIsSignedAgain) {
    ReceiverFamilyHarness h(androidTV());
    const Bytes challenge = AndroidDebugBridgeFeedback::message("AUTH", 1, 0, token());
    deliver(h, challenge, ".AUTH STATUS");
    EXPECT_TRUE(h.parser->familyState<AndroidDebugBridgeFeedback::State>().signedADBToken);
    h.deliver(AndroidDebugBridgeFeedback::message("CNXN", 0x01000000, 4096, textBytes("device::ro.product.name=tv;")));
    EXPECT_FALSE(h.parser->familyState<AndroidDebugBridgeFeedback::State>().signedADBToken);
    deliver(h, challenge, ".AUTH STATUS");
    const std::vector<Bytes> sent = authMessages(h);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(wordAt(sent[1], 4), 2u);
}

TEST(AndroidDebugBridge, KeyIsMadeOnceAndKeptInTheKeychainOnly) {
    const auto first = AndroidDebugBridgeKey::shared();
    ASSERT_TRUE(first);
    EXPECT_EQ(AndroidDebugBridgeKey::shared(), first);
    Value stored;
    ASSERT_EQ(Keychain::shared().copyMatching(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                                {Keychain::attrService, AndroidDebugBridgeKey::keychainService},
                                                                {Keychain::returnData, true}}),
                                              &stored),
              errSecSuccess);
    const auto reread = AndroidDebugBridgeKey::fromPEM(std::string(stored.asData()->begin(), stored.asData()->end()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->publicKeyText(), first->publicKeyText());
    struct stat info {};
    ASSERT_EQ(::stat((std::filesystem::path(Directories::settingsDirectory()) / Keychain::fileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(AndroidDebugBridgeKey::fromPEM("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"));
}

TEST(AndroidDebugBridge, MessagesThatAreNotChallengesAreIgnored) {
    const std::pair<const char*, Bytes> cases[] = {
        {"12 bytes", Bytes(12, 0x41)},
        {"signature request of another length", AndroidDebugBridgeFeedback::message("AUTH", 1, 0, Bytes(19, 1))},
        {"another AUTH type", AndroidDebugBridgeFeedback::message("AUTH", 3, 0, token())},
        {"output of another command", AndroidDebugBridgeFeedback::message("WRTE", 1, 1, textBytes("mWakefulness=Awake"))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ReceiverFamilyHarness h(androidTV());
        deliver(h, bytes, ".AUTH STATUS");
        EXPECT_TRUE(h.controller->outputArray().empty());
        EXPECT_TRUE(h.delegate.feedback.empty());
    }
}

TEST(AndroidDebugBridge, OversizedAnnouncementDropsTheBuffer) {
    LogCapture log;
    ReceiverFamilyHarness h(androidTV());
    Bytes header = AndroidDebugBridgeFeedback::message("WRTE", 1, 1, {});
    header[15] = 0x7F;  // a payload of about 2 GB
    deliver(h, header, ".POWER STATUS");
    EXPECT_TRUE(log.contains("adb: message announces")) << log.text();
    // What follows is read from a clean start.
    deliver(h, powerTranscript("mWakefulness=", "Awake\n"), ".POWER STATUS");
    EXPECT_EQ(h.delegate.summaries(), (Lines{"5=1@0"}));
}

TEST(AndroidDebugBridge, PowerQueryOutputAtEverySplit) {
    struct Case {
        const char* name;
        const char* codeSet;
        std::string first, second;
        Lines feedback;
    };
    const Case cases[] = {
        {"awake", kCodeSetFireTV, "Power Manager State:\n  mWakefulness=Awake\n", "  mWakefulnessChanging=false\n", {"5=1@0"}},
        {"marker in the later output", kCodeSetFireTV, "Power Manager State:\n", "  mWakefulness=Awake\n", {"5=1@0"}},
        {"marker cut between outputs", kCodeSetFireTV, "  mWakefulness=Aw", "ake\n", {"5=1@0"}},
        {"asleep", kCodeSetFireTV, "  mWakefulness=Asleep\n", "\n", {"5=0@0"}},
        {"display code set reads its own marker", kCodeSetShield, "  mWakefulness=Awake\n", "\n", {"5=0@0"}},
        {"display on", kCodeSetShield, "Display Power: state=", "ON\n", {"5=1@0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FamilyTranscriptHarness h(androidTV(c.codeSet));
        h.command = Value(".POWER STATUS");
        EXPECT_EQ(h.feedAtEverySplit(powerTranscript(c.first, c.second)).summaries(), c.feedback);
    }
}

// Controllers of several devices ask at once on their own threads: one key comes out of it.
TEST(AndroidDebugBridge, KeyAskedFromSeveralThreadsAtOnce) {
    std::vector<std::shared_ptr<const AndroidDebugBridgeKey>> keys(4);
    std::vector<std::thread> threads;
    for (auto& key : keys) threads.emplace_back([&key] { key = AndroidDebugBridgeKey::shared(); });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(keys[0]);
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    Value items;
    ASSERT_EQ(Keychain::shared().copyMatching(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                                {Keychain::attrService, AndroidDebugBridgeKey::keychainService},
                                                                {Keychain::returnAttributes, true}}),
                                              &items),
              errSecSuccess);
}

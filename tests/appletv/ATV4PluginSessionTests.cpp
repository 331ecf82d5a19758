// The Apple TV plug-in's session past the probe, against the device's side played here with the
// SRP verifier and the crypto primitives: pair-setup with a PIN (the SRP proof worked out off the
// loop), pair-verify and the sealed session, the registration frames, command translation,
// incoming message dispatch and now-playing feedback.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "appletv/SRP.h"
#include "appletv/TLV8.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "feedback/PairingPINRequests.h"
#include "foundation/StringDisplay.h"
#include "platform/KeyedArchiver.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Drives the plug-in's handlers directly, with no socket: the bytes a handler puts out go to
// FakeAppleTVSide, and its answer goes into the next handler call. Pairing data is TLV8 inside a
// MediaRemote message inside a length-prefixed frame; after pair-verify the message in the frame
// is sealed as well. The fake keeps keys from step to step, so its methods work only in the order
// pairM2, pairM4, pairM6, verifyM2, verifyM4, and sealedFrame and open only after those. The
// fixture's pairThroughM4 and pairAndVerify walk that path, and several tests start from the
// session it leaves.
constexpr const char* kSessionPersistent = "51E55104-0000-4000-8000-00000000A7V4";
// Saved as cpid before the plug-in is made; pairM6 expects the same text back as the identifier in
// M5.
constexpr const char* kSessionClientID = "client-pairing-1";
constexpr const char* kSessionServerID = "AA:BB:CC:DD:EE:FF";

Bytes sessionText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes exactly eight bytes, without the terminating zero, to serve as the nonce. A label such as
// "PS-Msg05" is just that long; a shorter one would be read past its end.
std::span<const std::uint8_t> sessionLabel(const char* label) { return {reinterpret_cast<const std::uint8_t*>(label), 8}; }

// Puts the payload's length in front as a varint, so a three-byte payload becomes four bytes, the
// first of them 3.
Bytes sessionFramed(const Bytes& payload) {
    Bytes frame = ATV4VarintWrite(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The payloads of every frame in a run of frames.
std::vector<Bytes> sessionPayloads(const Bytes& frames) {
    std::vector<Bytes> payloads;
    std::size_t position = 0;
    while (position < frames.size()) {
        const ATV4Varint prefix = ATV4VarintRead(std::span(frames).subspan(position));
        // A result of 1 means a whole prefix was read. On anything else the walk stops and the
        // payloads found so far are returned, so callers check the count to notice a broken tail.
        if (prefix.result != 1) break;
        // Two steps forward per frame: first over the prefix, then over the payload, which leaves
        // position on the next prefix or at the end.
        position += prefix.bytesUsed;
        payloads.emplace_back(frames.begin() + position, frames.begin() + position + prefix.value);
        position += prefix.value;
    }
    return payloads;
}

// Builds the TLV8 bytes from type and value pairs. The types used here are 0 method, 1 identifier,
// 2 salt, 3 public key, 4 proof, 5 sealed data, 6 sequence, 7 error, 8 retry delay and 10
// signature.
Bytes sessionTLV(std::initializer_list<std::pair<std::uint8_t, Bytes>> items) {
    TLV8Context context;
    for (const auto& [type, value] : items) EXPECT_TRUE(tlv8_insert_bytes(context, type, value));
    return *tlv8_serialize(context);
}

// Wraps TLV8 data as a device's pairing reply, with error code and status both 0. A refusal is
// therefore told only by type 7 inside the TLV8, which is how the tests below express it.
Bytes sessionPairingEnvelope(const Bytes& tlv8) {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::CryptoPairing);
    message.set_error_code(0);
    message.mutable_crypto_pairing_message()->set_pairing_data(std::string(tlv8.begin(), tlv8.end()));
    message.mutable_crypto_pairing_message()->set_status(0);
    return sessionFramed(*MediaRemoteEnvelope::encode(message));
}

// The pairing data of the request frame the plug-in wrote.
TLV8Context sessionRequestTLV(const Value& frame) {
    const std::vector<Bytes> payloads = sessionPayloads(*frame.asData());
    // A pairing step must write one frame and no more. If there is none, at(0) below throws
    // instead of reading past an empty vector.
    EXPECT_EQ(payloads.size(), 1u);
    std::unique_ptr<atv4::MediaRemoteMessage> message = MediaRemoteEnvelope::decode(payloads.at(0));
    EXPECT_TRUE(message && message->type() == atv4::MediaRemoteMessage::CryptoPairing);
    const std::string& data = message->crypto_pairing_message().pairing_data();
    return *tlv8_context_create(Bytes(data.begin(), data.end()));
}

// The Apple TV's side of pair-setup, pair-verify and the sealed session.
class FakeAppleTVSide {
public:
    explicit FakeAppleTVSide(std::string pin, std::string serverID = kSessionServerID) : pin_(std::move(pin)), serverID_(std::move(serverID)) {
        // A fixed signing key, with the public key worked out from it, gives each fake the same
        // identity, and the signatures made with it can be checked against the public key sent in
        // M6.
        serverLTSK_ = Bytes(32, 0x5A);
        serverLTPK_ = *ATV4Crypto::ed25519PublicKey(serverLTSK_);
    }

    // Answers M1 with the salt and the SRP public value B. The PIN enters only through the
    // verifier computed here, so a wrong PIN on the plug-in's side stays unnoticed until the proof
    // in M3.
    Bytes pairM2(const TLV8Context& m1) {
        EXPECT_EQ(tlv8_copy_bytes(m1, 6), Bytes{1});
        EXPECT_EQ(tlv8_copy_bytes(m1, 0), Bytes{0});
        // Sixteen bytes is a length the plug-in takes; the reply checks below show a salt of 15
        // being refused.
        salt_ = Bytes(16, 0x33);
        verifier_ = *SRPCreateVerificationKeyWithSalt(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", sessionText(pin_), salt_);
        // B does not depend on A: a stand-in A gives the B the real exchange will have.
        Bytes standIn(384, 0);
        // Makes A the number 2 in 384 big-endian bytes. Left at zero it would be 0 modulo the
        // group's prime, a value SRP servers refuse.
        standIn.back() = 2;
        // Salt, verifier and secretB_ are the same ones pairM4 uses. If any of them differed
        // there, the B sent now would not be the B of the real exchange and a right PIN would
        // fail.
        auto probe = SRPVerifier::createWithSecret(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", salt_, verifier_, standIn, secretB_);
        return sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {2, salt_}, {3, probe->B()}}));
    }

    Bytes pairM4(const TLV8Context& m3) {
        EXPECT_EQ(tlv8_copy_bytes(m3, 6), Bytes{3});
        // Built anew, now with the plug-in's real A from M3, so that the session key and the
        // proofs are those of this exchange.
        verifier = SRPVerifier::createWithSecret(SRPHashAlgorithm::SHA512, SRPGroupType::NG3072, "Pair-Setup", salt_, verifier_,
                                                 *tlv8_copy_bytes(m3, 3), secretB_);
        std::optional<Bytes> proof = verifier->verifySession(*tlv8_copy_bytes(m3, 4));
        // A wrong proof is answered with sequence 4 and error 2 and leaves K_ as it was, so pairM6
        // must not follow. The plug-in answers this reply with a new M1 as long as attempts are
        // left.
        if (!proof) return sessionPairingEnvelope(sessionTLV({{6, Bytes{4}}, {7, Bytes{2}}}));
        // The SRP session key is kept because pairM6 derives the encryption key and both signing
        // prefixes from it.
        K_.assign(verifier->sessionKey().begin(), verifier->sessionKey().end());
        return sessionPairingEnvelope(sessionTLV({{6, Bytes{4}}, {4, *proof}}));
    }

    // Opens M5, checks the hub's identity and signature, and answers with the device's own. It
    // also stores the hub's public key, which verifyM4 needs to check the later signature.
    Bytes pairM6(const TLV8Context& m5) {
        EXPECT_EQ(tlv8_copy_bytes(m5, 6), Bytes{5});
        const Bytes key = *ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32);
        std::optional<Bytes> plain = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(*tlv8_copy_bytes(m5, 5), key, std::nullopt,
                                                                                             sessionLabel("PS-Msg05"));
        EXPECT_TRUE(plain);
        // The expectation above does not stop the method, so this return keeps a failed decryption
        // from being dereferenced.
        if (!plain) return {};
        const TLV8Context inner = *tlv8_context_create(*plain);
        const Bytes identifier = *tlv8_copy_bytes(inner, 1);
        clientLTPK = *tlv8_copy_bytes(inner, 3);
        // The signed text is this derived prefix, then the identifier, then the public key. The
        // order has to match on both sides, or the signature check fails although the keys are
        // right.
        const Bytes x = *ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", 32);
        Bytes info = x;
        info.insert(info.end(), identifier.begin(), identifier.end());
        info.insert(info.end(), clientLTPK.begin(), clientLTPK.end());
        EXPECT_TRUE(ATV4Crypto::ed25519VerifyMessage(info, *tlv8_copy_bytes(inner, 10), clientLTPK));
        EXPECT_EQ(std::string(identifier.begin(), identifier.end()), kSessionClientID);

        // The device's signature uses its own salt and info strings, so its prefix differs from
        // the hub's even though both come from the same K_.
        const Bytes serverX = *ATV4Crypto::hkdfsha512WithInputKey(K_, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", 32);
        Bytes serverInfo = serverX;
        serverInfo.insert(serverInfo.end(), serverID_.begin(), serverID_.end());
        serverInfo.insert(serverInfo.end(), serverLTPK_.begin(), serverLTPK_.end());
        const Bytes signature = *ATV4Crypto::ed25519SignMessage(serverInfo, serverLTSK_, serverLTPK_);
        // The key is the one that opened M5. Only the label changes, from PS-Msg05 to PS-Msg06, so
        // no nonce is used twice with this key.
        const Bytes sealed = *ATV4Crypto::chacha20poly1305EncryptAndSealMessage(
            sessionTLV({{1, sessionText(serverID_)}, {3, serverLTPK_}, {10, signature}}), key, std::nullopt, sessionLabel("PS-Msg06"));
        return sessionPairingEnvelope(sessionTLV({{5, sealed}, {6, Bytes{6}}}));
    }

    // Answers the first pair-verify message under claimedID. The signature is made over that same
    // ID with the real device key, so a foreign ID comes with a valid signature and the plug-in
    // can refuse it only by comparing identities.
    Bytes verifyM2(const TLV8Context& m1, const std::string& claimedID) {
        EXPECT_EQ(tlv8_copy_bytes(m1, 6), Bytes{1});
        clientSVPK_ = *tlv8_copy_bytes(m1, 3);
        // A new key pair is drawn for each verify, so the shared secret, and the session keys
        // derived from it later, differ from run to run.
        serverSVSK_ = *ATV4Crypto::x25519_generate_secret();
        serverSVPK_ = *ATV4Crypto::x25519_public_key(serverSVSK_);
        shared_ = *ATV4Crypto::x25519_shared_secret(serverSVSK_, clientSVPK_);
        // The device signs its own ephemeral key, the ID, then the hub's ephemeral key. In
        // verifyM4 the two keys change places, because there the hub is the signer.
        Bytes info = serverSVPK_;
        info.insert(info.end(), claimedID.begin(), claimedID.end());
        info.insert(info.end(), clientSVPK_.begin(), clientSVPK_.end());
        const Bytes signature = *ATV4Crypto::ed25519SignMessage(info, serverLTSK_, serverLTPK_);
        const Bytes key = *ATV4Crypto::hkdfsha512WithInputKey(shared_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);
        const Bytes sealed = *ATV4Crypto::chacha20poly1305EncryptAndSealMessage(sessionTLV({{1, sessionText(claimedID)}, {10, signature}}), key,
                                                                                std::nullopt, sessionLabel("PV-Msg02"));
        return sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {3, serverSVPK_}, {5, sealed}}));
    }

    // Checks the hub's signature in M3 against the long-term key from pairM6, then sets up the
    // session cipher. It needs shared_ and both ephemeral keys from the verifyM2 just before it.
    Bytes verifyM4(const TLV8Context& m3) {
        EXPECT_EQ(tlv8_copy_bytes(m3, 6), Bytes{3});
        const Bytes key = *ATV4Crypto::hkdfsha512WithInputKey(shared_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);
        std::optional<Bytes> plain = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(*tlv8_copy_bytes(m3, 5), key, std::nullopt,
                                                                                             sessionLabel("PV-Msg03"));
        EXPECT_TRUE(plain);
        const TLV8Context inner = *tlv8_context_create(*plain);
        Bytes info = clientSVPK_;
        const Bytes identifier = *tlv8_copy_bytes(inner, 1);
        info.insert(info.end(), identifier.begin(), identifier.end());
        info.insert(info.end(), serverSVPK_.begin(), serverSVPK_.end());
        EXPECT_TRUE(ATV4Crypto::ed25519VerifyMessage(info, *tlv8_copy_bytes(inner, 10), clientLTPK));
        // The device writes with the hub's read key and reads with its write key.
        cipher.emplace(*ATV4Crypto::hkdfsha512WithInputKey(shared_, "MediaRemote-Salt", "MediaRemote-Read-Encryption-Key", 32),
                       *ATV4Crypto::hkdfsha512WithInputKey(shared_, "MediaRemote-Salt", "MediaRemote-Write-Encryption-Key", 32));
        // This reply itself still goes out unsealed; the cipher first applies to the next frame.
        return sessionPairingEnvelope(sessionTLV({{6, Bytes{4}}}));
    }

    // A sealed frame of this message, from the device.
    Bytes sealedFrame(const atv4::MediaRemoteMessage& message) { return sessionFramed(*cipher->seal(*MediaRemoteEnvelope::encode(message))); }

    // The messages of the hub's sealed frames.
    std::vector<std::unique_ptr<atv4::MediaRemoteMessage>> open(const Bytes& frames) {
        std::vector<std::unique_ptr<atv4::MediaRemoteMessage>> messages;
        for (const Bytes& payload : sessionPayloads(frames)) {
            // Opening moves the read counter, so each frame of the hub has to pass through here
            // once and in order. A frame that does not open is left out, which callers see as a
            // lower count.
            std::optional<Bytes> plain = cipher->open(payload);
            EXPECT_TRUE(plain);
            if (plain) messages.push_back(MediaRemoteEnvelope::decode(*plain));
        }
        return messages;
    }

    const Bytes& serverLTPK() const { return serverLTPK_; }
    Bytes clientLTPK;
    std::unique_ptr<SRPVerifier> verifier;
    // Empty until verifyM4 has run; sealedFrame and open dereference it without a check.
    std::optional<ATV4SessionCipher> cipher;

private:
    std::string pin_;
    std::string serverID_;
    // secretB_ is fixed, which is what lets pairM2 and pairM4 arrive at the same B from two
    // separate verifiers.
    Bytes salt_, verifier_, secretB_ = Bytes(32, 0x44), K_;
    Bytes serverLTSK_, serverLTPK_;
    Bytes clientSVPK_, serverSVSK_, serverSVPK_, shared_;
};

// The record a plug-in is made from. Its persistent value is the key for both the saved state and
// the stored secret, so a second plug-in built from the same record finds the pairing of the
// first.
Dictionary sessionDevice() {
    return Dictionary::make({{"uuid", "ATV-S"}, {"name", "Den Apple TV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"},
                             {"address", "127.0.0.1"}, {"port", 49152}, {"persistent", kSessionPersistent}});
}

// Replaces the hub configuration with one that has no further content than this device's atv4
// state.
void installSessionState(const Dictionary& state) {
    installHubConfiguration(MutableArray::make(),
                            {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make({{kSessionPersistent, state}})}})}});
}

class ATV4PluginSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before initWithDevice, which picks up a saved pairing; a key left by an
        // earlier test could otherwise be found there.
        ATV4Plugin::storeClientLTSK(kSessionPersistent, {});
        installSessionState(Dictionary::make({{"muid", "MESH-UUID-1"}, {"cpid", kSessionClientID}}));
        plugin = ATV4Plugin::initWithDevice(Value(sessionDevice()));
        ASSERT_TRUE(plugin);
        plugin->setStepsForTesting(3, 0, 0, 0, 0);  // the probe found an unpaired Apple TV
    }
    void TearDown() override { ATV4Plugin::storeClientLTSK(kSessionPersistent, {}); }

    // M1 (the one in *out, or a new one) to M4 of pair-setup with the given PIN; the result of the
    // pair handler on M4.
    bool pairThroughM4(FakeAppleTVSide& device, const std::string& pin, Value* out, Error* error) {
        // A caller that already holds an M1 in *out, as after a wrong PIN, goes on with that one;
        // only an empty *out asks the plug-in for a new M1.
        if (!*out) { EXPECT_TRUE(plugin->pluginHandlePairExchange(Value(), out, error)); }
        const Bytes m2 = device.pairM2(sessionRequestTLV(*out));
        *out = Value();
        // False is not a failure here: with errorNeedsUserInput the handler says that it took M2
        // and cannot go on until a PIN has been given.
        EXPECT_FALSE(plugin->pluginHandlePairExchange(Value(m2), out, error));
        EXPECT_EQ(error->code, ATV4Plugin::errorNeedsUserInput);
        EXPECT_EQ(error->description, "To add Apple TV control, enter the 4-digit passcode shown on the television screen.");
        EXPECT_TRUE(plugin->pluginPairProvideUserInput(pin));
        // The proof is worked out off this loop; the step answers "nothing yet" meanwhile.
        EXPECT_TRUE(plugin->pluginHandlePairExchange(Value(), out, error));
        // True with an empty output means there is nothing to send yet, which a caller must keep
        // apart from an error.
        EXPECT_FALSE(*out);
        EXPECT_TRUE(plugin->isComputingSRPProof());
        // The loop has to run for the finished proof to be taken in. Only then does the next
        // handler call produce M3; without this wait *out would still be empty when it is decoded
        // below.
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !plugin->isComputingSRPProof(); }, 60.0));
        EXPECT_TRUE(plugin->pluginHandlePairExchange(Value(), out, error));
        const Bytes m4 = device.pairM4(sessionRequestTLV(*out));
        *out = Value();
        // True covers two outcomes. After the right PIN *out holds M5 for pairM6, and after a
        // wrong one with attempts left it holds a new M1. False means that the attempts are used
        // up.
        return plugin->pluginHandlePairExchange(Value(m4), out, error);
    }

    // Takes the plug-in from the finished probe to an open session, using the right PIN of a
    // device made with "1234". A failed assertion returns from this helper only, not from the test
    // that called it.
    void pairAndVerify(FakeAppleTVSide& device) {
        Value out;
        Error error;
        ASSERT_TRUE(pairThroughM4(device, "1234", &out, &error)) << error.description;
        const Bytes m6 = device.pairM6(sessionRequestTLV(out));
        ASSERT_TRUE(plugin->pluginHandlePairExchange(Value(m6), &out, &error)) << error.description;
        ASSERT_TRUE(plugin->pluginIsPairComplete());
        out = Value();
        ASSERT_TRUE(plugin->pluginHandleLoginExchange(Value(), &out, &error));
        // The ID has to be the one sent in M6, which is the default identity of FakeAppleTVSide; a
        // device made with another serverID would be refused at this step.
        const Bytes v2 = device.verifyM2(sessionRequestTLV(out), kSessionServerID);
        out = Value();
        ASSERT_TRUE(plugin->pluginHandleLoginExchange(Value(v2), &out, &error)) << error.description;
        const Bytes v4 = device.verifyM4(sessionRequestTLV(out));
        out = Value();
        ASSERT_TRUE(plugin->pluginHandleLoginExchange(Value(v4), &out, &error)) << error.description;
        ASSERT_TRUE(plugin->pluginIsLoginComplete());
        // Login done and control state 1 is the point from which the tests feed sealed frames in
        // both directions.
        ASSERT_EQ(plugin->controlState(), 1);
    }

    // The feedback dictionary of an incoming sealed message (nil when none came out).
    Value receive(FakeAppleTVSide& device, const atv4::MediaRemoteMessage& message) {
        Value out;
        Error error;
        // The handler must accept the message even when it yields nothing, so tests of refused
        // messages call the handler themselves instead of using this helper.
        EXPECT_EQ(plugin->pluginHandleHostToControllerData(Value(device.sealedFrame(message)), &out, &error), true) << error.description;
        return out ? KeyedUnarchiver::unarchiveObjectWithData(*out.asData()) : Value();
    }

    // Declared before the plug-in and so destroyed after it, which keeps the capture alive for
    // lines written while the plug-in goes away.
    LogCapture log;
    std::shared_ptr<ATV4Plugin> plugin;
};

}  // namespace

TEST_F(ATV4PluginSessionTest, PairSetupVerifyAndTheSealedSession) {
    FakeAppleTVSide device("1234");
    pairAndVerify(device);

    // The pairing is kept: the identifiers and the device's key in the state part, the hub's
    // secret key only in the secret store.
    const Value state = TovrinConfiguration::shared().atv4StateForPersistentUUID(kSessionPersistent);
    EXPECT_EQ(state.objectForKey("spid").asString(), std::string(kSessionServerID));
    EXPECT_EQ(*state.objectForKey("sltk").asData(), device.serverLTPK());
    EXPECT_FALSE(state.objectForKey("cltk"));
    const std::optional<Bytes> secret = ATV4Plugin::storedClientLTSK(kSessionPersistent);
    ASSERT_TRUE(secret);
    // Deriving the public key from the stored secret and comparing it with the key sent in M5
    // shows that the matching secret was saved, not just some 32 bytes.
    EXPECT_EQ(ATV4Crypto::ed25519PublicKey(*secret), device.clientLTPK);
    EXPECT_TRUE(log.logged("atv4: nfo: -pluginHandlePairExchangeInputData | pairing complete!"));
    EXPECT_TRUE(log.logged("atv4: nfo: -pluginHandleLoginExchangeInputData | login complete!"));
    EXPECT_FALSE(log.containsWord("1234")) << "the PIN reached the log";
    // Bytes would normally be logged as hex, so the search is for the key's hex form.
    EXPECT_EQ(log.text().find(hexStringWithData(*secret)), std::string::npos) << "the secret key reached the log";

    // Registration: four sealed frames in one write; an older build waits for the HID result.
    Value out;
    Error error;
    ASSERT_TRUE(plugin->pluginHandleConfigExchange(Value(), &out, &error));
    // One output value holds four frames one after the other; open splits them and unseals them in
    // the order they were written.
    auto registration = device.open(*out.asData());
    ASSERT_EQ(registration.size(), 4u);
    EXPECT_EQ(registration[0]->type(), atv4::MediaRemoteMessage::SetDisconnectingStateMessage);
    EXPECT_EQ(registration[0]->set_connection_state_message().state(), 2);
    EXPECT_EQ(registration[1]->type(), atv4::MediaRemoteMessage::ClientUpdatesConfiguration);
    EXPECT_TRUE(registration[1]->client_updates_config_message().updates_flag_4());
    EXPECT_FALSE(registration[1]->client_updates_config_message().has_updates_flag_5());
    EXPECT_EQ(registration[2]->register_hid_device_message().device_descriptor().width(), 1000.0F);
    EXPECT_TRUE(registration[2]->register_hid_device_message().device_descriptor().has_flag_1());
    EXPECT_EQ(registration[3]->register_voice_input_device_message().device_descriptor().supported_formats_size(), 1);
    // The frames are out but the step stays at 1: configuration is complete only once the result
    // message below has been taken in.
    EXPECT_EQ(plugin->configStep(), 1);
    atv4::MediaRemoteMessage result;
    result.set_type(atv4::MediaRemoteMessage::RegisterHIDDeviceResult);
    result.mutable_register_hid_device_result_message()->set_error_code(0);
    // This identifier must be stored by the plug-in, as touch events carry it as their virtual
    // device.
    result.mutable_register_hid_device_result_message()->set_device_identifier(5);
    ASSERT_TRUE(plugin->pluginHandleConfigExchange(Value(device.sealedFrame(result)), &out, &error));
    EXPECT_TRUE(plugin->pluginIsConfigComplete());
    EXPECT_EQ(plugin->hidDeviceIdentifier(), 5u);

    // A button press: key down then key up, the first renamed, the delays as the press needs.
    Array hosts = Array::make();
    // One controller command turns into two host commands. The press gets a short delay of 0.1 and
    // a changed name, while the release keeps the caller's 0.5 and the original name, so the name
    // the caller sent appears on the last one only.
    ASSERT_EQ(plugin->pluginHandleControllerToHostCommand(MutableDictionary::make({{"name", "CURSOR UP"}, {"delay", 0.5}}), &hosts, &error), true);
    ASSERT_EQ(hosts.count(), 2u);
    EXPECT_EQ(hosts.objectAtIndex(0).objectForKey("name").asString(), std::string("CURSOR UP REWRITE"));
    EXPECT_EQ(hosts.objectAtIndex(0).objectForKey("delay").asDouble(), 0.1);
    EXPECT_EQ(hosts.objectAtIndex(1).objectForKey("name").asString(), std::string("CURSOR UP"));
    EXPECT_EQ(hosts.objectAtIndex(1).objectForKey("delay").asDouble(), 0.5);
    for (std::size_t index = 0; index < 2; ++index) {
        auto messages = device.open(*hosts.objectAtIndex(index).objectForKey("command").asData());
        ASSERT_EQ(messages.size(), 1u);
        const std::string& record = messages[0]->send_hid_event_message().hid_event_data();
        // The record has a fixed size of 52 bytes. Byte 44 holds the page, byte 46 the usage and
        // byte 48 is 1 for the press and 0 for the release, which makes CURSOR UP page 12, usage
        // 0x42.
        ASSERT_EQ(record.size(), 52u);
        // The string holds plain char, which may be signed; without the cast a byte such as 0xCD
        // could compare as a negative number.
        EXPECT_EQ(std::uint8_t(record[44]), 12);
        EXPECT_EQ(std::uint8_t(record[46]), 0x42);
        EXPECT_EQ(std::uint8_t(record[48]), index == 0 ? 1 : 0);
    }

    // Now playing becomes one feedback dictionary.
    atv4::MediaRemoteMessage playing;
    playing.set_type(atv4::MediaRemoteMessage::SetState);
    auto* info = playing.mutable_set_state_message()->mutable_now_playing_info();
    info->set_title("Blue Train");
    info->set_artist("John Coltrane");
    info->set_duration(643.0);
    info->set_elapsed_time(10.0);
    // Stamping the position with the present moment keeps the reported elapsed time near 10. With
    // an older stamp, the time passed since then could be added for a playing track.
    info->set_timestamp(Date::now().timeIntervalSinceReferenceDate());
    info->set_playback_rate(1.0F);
    playing.mutable_set_state_message()->set_playback_state(1);
    const Value feedback = receive(device, playing);
    ASSERT_TRUE(feedback.asDictionary()) << log.text();
    EXPECT_EQ(feedback.objectForKey("trackName").asString(), std::string("Blue Train"));
    EXPECT_EQ(feedback.objectForKey("totalTime").asDouble(), 643.0);
    EXPECT_EQ(feedback.objectForKey("mediaPlayState").asInteger(), 1);
    // Time goes on between building the message and reading the feedback, hence a tolerance of one
    // second instead of an exact match.
    EXPECT_NEAR(feedback.objectForKey("elapsedTime").asDouble().value_or(0), 10.0, 1.0);
    EXPECT_TRUE(plugin->elapsedTimerRunning());

    // A new connection registers again, so touches never go out for device 0.
    plugin->pluginRemoteClosed();
    EXPECT_FALSE(plugin->elapsedTimerRunning());
    EXPECT_EQ(plugin->configStep(), 0);
    // A closed connection resets registration and the timer but not the pairing, so the next
    // connection needs no PIN.
    EXPECT_TRUE(plugin->hasPairingKeys());
}

TEST_F(ATV4PluginSessionTest, AWrongPinIsAskedAgainOnTheSameConnection) {
    FakeAppleTVSide device("1234");
    Value out;
    Error error;
    // The Apple TV refuses the PIN: pair-setup starts again with M1 and asks for the PIN again.
    ASSERT_TRUE(pairThroughM4(device, "9753", &out, &error)) << error.description;
    EXPECT_TRUE(log.contains("P M4, error: 2 (")) << log.text();
    EXPECT_TRUE(log.contains("wrong PIN, asking again (1 of 5)")) << log.text();
    // Pair step 2 waits for M2 and probe step 3 stays as set, so the retry runs on the same
    // connection without probing again. The new M1 is already in out.
    EXPECT_EQ(plugin->pairStep(), 2);
    EXPECT_EQ(plugin->probeStep(), 3);
    EXPECT_EQ(tlv8_copy_bytes(sessionRequestTLV(out), 6), Bytes{1});
    // out still holds the M1 of the retry, so the helper skips asking for one and goes straight to
    // M2.
    ASSERT_TRUE(pairThroughM4(device, "1234", &out, &error)) << error.description;
    const Bytes m6 = device.pairM6(sessionRequestTLV(out));
    ASSERT_TRUE(plugin->pluginHandlePairExchange(Value(m6), &out, &error)) << error.description;
    EXPECT_TRUE(plugin->pluginIsPairComplete());
    EXPECT_TRUE(ATV4Plugin::storedClientLTSK(kSessionPersistent));
    EXPECT_FALSE(log.containsWord("9753")) << log.text();
    EXPECT_FALSE(log.containsWord("1234"));
}

TEST_F(ATV4PluginSessionTest, WrongPINsRunOutAndKeepNothing) {
    FakeAppleTVSide device("1234");
    Value out;
    Error error;
    // Stops one short of the limit. The log of the test above reads "1 of 5", so four wrong PINs
    // each lead to another round and the fifth, after the loop, ends the pairing.
    for (int attempt = 1; attempt < PairingPINRequests::maximumAttempts; ++attempt) {
        ASSERT_TRUE(pairThroughM4(device, "0000", &out, &error)) << attempt;
    }
    EXPECT_FALSE(pairThroughM4(device, "0000", &out, &error));
    EXPECT_EQ(error.code, ATV4Plugin::errorPair);
    // The 2 is the error value pairM4 put under type 7, kept apart from errorPair, the plug-in's
    // own code.
    EXPECT_EQ(plugin->lastPairingErrorCode(), 2);
    EXPECT_FALSE(plugin->hasPairingKeys());
    EXPECT_FALSE(ATV4Plugin::storedClientLTSK(kSessionPersistent));
    EXPECT_FALSE(TovrinConfiguration::shared().atv4StateForPersistentUUID(kSessionPersistent).objectForKey("spid"));
    // The next connection starts over with the probe, and the PIN is asked again.
    EXPECT_EQ(plugin->probeStep(), 0);
    EXPECT_EQ(plugin->pairStep(), 0);
    // Waiting at the prompt: nothing until a PIN comes; a text that is no PIN asks again, as long
    // as answers are left.
    plugin->setStepsForTesting(3, 3, 0, 0, 0);
    out = Value();
    EXPECT_TRUE(plugin->pluginHandlePairExchange(Value(), &out, &error));
    EXPECT_FALSE(out);
    // Answers that are no PIN count against the limit too, and the count begins afresh after the
    // failure above: four times the handler asks again, the fifth time it gives up with errorPair.
    for (int attempt = 1; attempt < PairingPINRequests::maximumAttempts; ++attempt) {
        EXPECT_FALSE(plugin->pluginPairProvideUserInput("12"));
        // The refusal of the text is reported twice: at once by the input call, and then by this
        // step, whose error code tells the caller whether to ask again or stop.
        EXPECT_FALSE(plugin->pluginHandlePairExchange(Value(), &out, &error));
        EXPECT_EQ(error.code, ATV4Plugin::errorNeedsUserInput) << attempt;
    }
    EXPECT_FALSE(plugin->pluginPairProvideUserInput("12"));
    EXPECT_FALSE(plugin->pluginHandlePairExchange(Value(), &out, &error));
    EXPECT_EQ(error.code, ATV4Plugin::errorPair);
}

TEST_F(ATV4PluginSessionTest, PinChecks) {
    // "0042" shows that leading zeros are allowed and "12a4" that one letter among the four
    // characters does not lead to refusal, whereas "abcd", "-123" and text of another length do.
    struct Case {
        const char* pin;
        bool accepted;
    } cases[] = {{"0042", true}, {"12a4", true}, {"12345", false}, {"", false}, {"-123", false}, {"abcd", false}};
    for (const Case& row : cases) EXPECT_EQ(plugin->pluginPairProvideUserInput(row.pin), row.accepted) << row.pin;
    EXPECT_EQ(log.text().find("12a4"), std::string::npos);
}

TEST_F(ATV4PluginSessionTest, PairSetupReplyChecks) {
    // Each row gives a device reply to M1, the parser's result for it and a line the log must
    // hold. Result 1 goes with a payload that cannot be parsed and 0 with the salt of 15 bytes;
    // the other refusals give 2. The retry delay 0x1E is 30 seconds and is logged as its raw hex
    // byte.
    struct Case {
        const char* name;
        Bytes reply;
        std::uint8_t result;
        const char* line;
    } cases[] = {
        {"no salt", sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {3, Bytes(384, 1)}})), 2, "needs salt"},
        {"short salt", sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {2, Bytes(15, 1)}, {3, Bytes(384, 1)}})), 0, "unexpected s size: 15"},
        {"retry delay", sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {7, Bytes{3}}, {8, Bytes{0x1E}}})), 2, ", seconds until retry: tlv8_uint64_t (1E)"},
        {"no retry delay", sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {7, Bytes{3}}})), 2, ", missing retry delay value"},
        {"wrong sequence", sessionPairingEnvelope(sessionTLV({{6, Bytes{4}}})), 2, "unexpected sequence: 4"},
        {"not a pairing", sessionFramed(*MediaRemoteEnvelope::encode([] {
             atv4::MediaRemoteMessage message;
             message.set_type(atv4::MediaRemoteMessage::DeviceInfo);
             return message;
         }())),
         2, "P M2, unexpected sub-message type: 15"},
        {"garbage", sessionFramed(Bytes{0xFF, 0xFF, 0xFF}), 1, "P M2, unable to parse message"},
    };
    for (const Case& row : cases) {
        // The parser works on a payload without its length prefix, so the frame is taken apart
        // first. Its second argument is the sequence expected in the reply, 2 for M2.
        const std::vector<Bytes> payloads = sessionPayloads(row.reply);
        EXPECT_EQ(plugin->parseCryptoPairingResponse(payloads.at(0), 2), row.result) << row.name;
        // One log serves all rows, so a new row needs a line no earlier row has written, or the
        // check proves nothing.
        EXPECT_TRUE(log.contains(row.line)) << row.name << "\n" << log.text();
    }
    // M1 is exactly the method and the sequence.
    Value out;
    Error error;
    ASSERT_TRUE(plugin->pluginHandlePairExchange(Value(), &out, &error));
    // Read as type, length, value, the bytes are 00 01 00 for method 0 and 06 01 01 for sequence
    // 1, in that order.
    EXPECT_EQ(*tlv8_serialize(sessionRequestTLV(out)), (Bytes{0x00, 0x01, 0x00, 0x06, 0x01, 0x01}));
}

TEST_F(ATV4PluginSessionTest, VerifyRefusalsDropThePairingOnlyWhenItIsRefused) {
    FakeAppleTVSide device("1234");
    pairAndVerify(device);

    // Separates replies that mean the pairing is no longer good from those that only spoil this
    // attempt. A foreign identity or error 2 drops the keys and asks for a new pairing; error 7,
    // bytes that do not parse or a message of another type fail the login and keep them, so a
    // passing fault does not cost the user a new PIN.
    struct Case {
        const char* name;
        std::function<Bytes(const TLV8Context&)> reply;
        std::int64_t code;
        bool keepsPairing;
    } cases[] = {
        {"another identity", [&](const TLV8Context& m1) { return device.verifyM2(m1, "11:22:33:44:55:66"); }, ATV4Plugin::errorNeedsPairing, false},
        {"forgotten pairing", [](const TLV8Context&) { return sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {7, Bytes{2}}})); },
         ATV4Plugin::errorNeedsPairing, false},
        {"busy", [](const TLV8Context&) { return sessionPairingEnvelope(sessionTLV({{6, Bytes{2}}, {7, Bytes{7}}})); }, ATV4Plugin::errorLogin, true},
        {"garbled", [](const TLV8Context&) { return sessionFramed(Bytes{0xFF, 0xFF}); }, ATV4Plugin::errorLogin, true},
        {"another message", [](const TLV8Context&) { return sessionFramed(*MediaRemoteEnvelope::encode([] {
             atv4::MediaRemoteMessage message;
             message.set_type(atv4::MediaRemoteMessage::DeviceInfo);
             return message;
         }())); },
         ATV4Plugin::errorLogin, true},
    };
    for (const Case& row : cases) {
        // A fresh plug-in from the saved pairing for every case.
        plugin = ATV4Plugin::initWithDevice(Value(sessionDevice()));
        // That this holds for the rows after a dropped pairing shows that the saved pairing was
        // still there; only the plug-in object of that row had let go of its keys.
        ASSERT_TRUE(plugin->hasPairingKeys()) << row.name;
        // Pair step 7 stands for a finished pairing, so the handler starts pair-verify with its
        // own M1.
        plugin->setStepsForTesting(3, 7, 0, 0, 0);
        Value out;
        Error error;
        ASSERT_TRUE(plugin->pluginHandleLoginExchange(Value(), &out, &error));
        EXPECT_FALSE(plugin->pluginHandleLoginExchange(Value(row.reply(sessionRequestTLV(out))), &out, &error)) << row.name;
        EXPECT_EQ(error.code, row.code) << row.name;
        EXPECT_EQ(plugin->hasPairingKeys(), row.keepsPairing) << row.name;
    }
}

TEST_F(ATV4PluginSessionTest, CommandTranslation) {
    FakeAppleTVSide device("1234");
    pairAndVerify(device);
    // Sets the identifier directly instead of running the registration, and a value other than 0
    // makes it visible in the touch events checked below.
    plugin->setHidDeviceIdentifier(7);
    // Unusable numbers are treated by command: "soon" for a skip falls back to the 10.0 that plain
    // SKIP uses, and a rate of "0" becomes 1.0, while .PLAY SET with "-5" produces nothing at all.
    struct Case {
        MutableDictionary command;
        // The number of host commands expected: 2 for a key with press and release, 1 for a single
        // message, 0 for a command that is dropped, as the touch with a param3 of 2 is. LONG PRESS
        // HOME comes out as 47 frames.
        std::size_t hosts;
        atv4::MediaRemoteMessage::MessageType type;
        std::function<void(const atv4::MediaRemoteMessage&)> check;
    } cases[] = {
        {MutableDictionary::make({{"name", ".KEY STRING END"}}), 2, atv4::MediaRemoteMessage::SendHIDEvent,
         [](const auto& m) { EXPECT_EQ(std::uint8_t(m.send_hid_event_message().hid_event_data()[44]), 7); }},
        {MutableDictionary::make({{"name", "MENU"}}), 2, atv4::MediaRemoteMessage::SendHIDEvent,
         [](const auto& m) { EXPECT_EQ(std::uint8_t(m.send_hid_event_message().hid_event_data()[44]), 1); }},
        {MutableDictionary::make({{"name", "PLAY PAUSE TOGGLE"}}), 2, atv4::MediaRemoteMessage::SendHIDEvent,
         [](const auto& m) { EXPECT_EQ(std::uint8_t(m.send_hid_event_message().hid_event_data()[46]), 0xCD); }},
        {MutableDictionary::make({{"name", "SKIP"}}), 1, atv4::MediaRemoteMessage::SendCommand,
         [](const auto& m) { EXPECT_EQ(m.send_command_message().options().skip_interval(), 10.0F); }},
        {MutableDictionary::make({{"name", ".SKIP SET"}, {"param", "30"}}), 1, atv4::MediaRemoteMessage::SendCommand,
         [](const auto& m) { EXPECT_EQ(m.send_command_message().options().skip_interval(), 30.0F); }},
        {MutableDictionary::make({{"name", ".SKIP SET"}, {"param", "soon"}}), 1, atv4::MediaRemoteMessage::SendCommand,
         [](const auto& m) { EXPECT_EQ(m.send_command_message().options().skip_interval(), 10.0F); }},
        {MutableDictionary::make({{"name", "SET ELAPSED"}, {"param", "75.5"}}), 1, atv4::MediaRemoteMessage::SendCommand,
         [](const auto& m) {
             // The position goes out as playback command 45 with the time in its options, and
             // keeps its fraction.
             EXPECT_EQ(m.send_command_message().command(), 45);
             EXPECT_EQ(m.send_command_message().options().playback_position(), 75.5);
         }},
        {MutableDictionary::make({{"name", ".RATE SET"}, {"param", "0"}}), 1, atv4::MediaRemoteMessage::SendCommand,
         [](const auto& m) { EXPECT_EQ(m.send_command_message().options().playback_rate(), 1.0F); }},
        {MutableDictionary::make({{"name", ".PLAY SET"}, {"param", "-5"}}), 0, atv4::MediaRemoteMessage::Unknown, nullptr},
        {MutableDictionary::make({{"name", "CURSOR SIDEWAYS"}}), 0, atv4::MediaRemoteMessage::Unknown, nullptr},
        {MutableDictionary::make({{"name", "FLY AWAY"}}), 0, atv4::MediaRemoteMessage::Unknown, nullptr},
        {MutableDictionary::make({{"name", ".KEY STRING"}, {"param", "hunter2"}}), 1, atv4::MediaRemoteMessage::TextInput,
         [](const auto& m) {
             EXPECT_EQ(m.text_input_message().text(), "hunter2");
             EXPECT_EQ(m.text_input_message().action_type(), 2);
         }},
        {MutableDictionary::make({{"name", ".GESTURE TOUCH MOVE SET"}, {"param", "1200"}, {"param2", "-3"}, {"param3", 0}}), 1,
         atv4::MediaRemoteMessage::SendVirtualTouchEvent,
         [](const auto& m) {
             EXPECT_EQ(m.send_virtual_touch_event_message().virtual_device_id(), 7u);
             // Coordinates are held to the touch surface of 0 to 1000, the width given at
             // registration: an x of 1200 becomes 1000 and a y of -3 becomes 0.
             EXPECT_EQ(m.send_virtual_touch_event_message().event().x(), 1000.0);
             EXPECT_EQ(m.send_virtual_touch_event_message().event().y(), 0.0);
             EXPECT_EQ(m.send_virtual_touch_event_message().event().phase(), 2);
         }},
        {MutableDictionary::make({{"name", ".GESTURE TOUCH DOWN SET"}, {"param", "1"}, {"param2", "1"}, {"param3", 2}}), 0,
         atv4::MediaRemoteMessage::Unknown, nullptr},
        {MutableDictionary::make({{"name", "LONG PRESS HOME"}}), 47, atv4::MediaRemoteMessage::SendVirtualTouchEvent, nullptr},
    };
    for (const Case& row : cases) {
        const std::string name = row.command.stringForKey("name").value_or("");
        Array hosts = Array::make();
        Error error;
        // Dropped commands are accepted too: the handler answers true and the empty host list is
        // the sign that nothing is sent. An error here would make a mistyped name look like a
        // failed connection.
        ASSERT_EQ(plugin->pluginHandleControllerToHostCommand(row.command, &hosts, &error), true) << name;
        ASSERT_EQ(hosts.count(), row.hosts) << name;
        if (row.hosts == 0) continue;
        // In a sequence of several host commands the last one carries the controller command's own
        // name, as the press test above shows for CURSOR UP.
        EXPECT_EQ(hosts.objectAtIndex(row.hosts - 1).objectForKey("name").asString(), name == "SET ELAPSED" ? std::string("SET ELAPSED") : name);
        // Every host command is one sealed frame, in order (the counters must match).
        for (const Value& host : hosts) {
            auto messages = device.open(*host.objectForKey("command").asData());
            ASSERT_EQ(messages.size(), 1u) << name;
            // Skips only the content check. The frame has been opened by then, which must happen
            // for rows without a check as well, or the counters would be out of step for the rows
            // after it.
            if (!row.check) continue;
            EXPECT_EQ(messages[0]->type(), row.type) << name;
            // Runs for both frames of a key, so the check may look only at what press and release
            // have in common, such as page and usage.
            row.check(*messages[0]);
        }
    }
    EXPECT_TRUE(log.contains("missing out host commands for controller command")) << log.text();
    EXPECT_TRUE(log.contains("dropping unknown command: FLY AWAY"));
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << "typed text reached the log";

    // A playback command the Apple TV does not offer is dropped quietly.
    plugin->setSupportedCommands(Dictionary::make({{"1", Dictionary::make({{"available", false}})}}));
    Array hosts = Array::make();
    Error error;
    EXPECT_EQ(plugin->pluginHandleControllerToHostCommand(MutableDictionary::make({{"name", "PLAY"}}), &hosts, &error), true);
    EXPECT_EQ(hosts.count(), 0u);
}

TEST_F(ATV4PluginSessionTest, IncomingMessages) {
    FakeAppleTVSide device("1234");
    pairAndVerify(device);
    // Builds a message of the given type; with a null fill the type is all that is set, which is
    // how a message without its inner part is made.
    auto message = [](atv4::MediaRemoteMessage::MessageType type, const std::function<void(atv4::MediaRemoteMessage&)>& fill) {
        atv4::MediaRemoteMessage built;
        built.set_type(type);
        if (fill) fill(built);
        return built;
    };
    using M = atv4::MediaRemoteMessage;

    // The stopped state, from an empty state message or none at all.
    for (const M& stopped : {message(M::SetState, [](M& m) { m.mutable_set_state_message(); }), message(M::SetState, nullptr)}) {
        const Value feedback = receive(device, stopped);
        // The value 3 is the stopped state. A state message that is empty and one that is missing
        // must read alike, so a device that sends only the type still ends the old track.
        EXPECT_EQ(feedback.objectForKey("mediaPlayState").asInteger(), 3);
        EXPECT_TRUE(feedback.objectForKey("trackName").isNull());
        EXPECT_EQ(feedback.objectForKey("repeatMode").asInteger(), 0);
    }

    // Rates other than 1 report 4 and 5; a stop inside a fuller message is reported too.
    struct Rate {
        // A row gives the rate, the device's playback state and the value to report. Playing at
        // 2.0 is reported as 4 and at 0.5 as 5, even though both states are 1; a paused track at
        // rate 0 stays 2, and state 4 at normal rate is reported as 3.
        float rate;
        std::uint32_t playback;
        std::int64_t reported;
    } rates[] = {{2.0F, 1, 4}, {0.5F, 1, 5}, {-1.0F, 5, 5}, {0.0F, 2, 2}, {1.0F, 3, 3}, {1.0F, 4, 3}};
    for (const Rate& row : rates) {
        const Value feedback = receive(device, message(M::SetState, [&](M& m) {
            auto* info = m.mutable_set_state_message()->mutable_now_playing_info();
            info->set_duration(100.0);
            info->set_elapsed_time(5.0);
            // A current timestamp and a position well inside the 100 seconds keep the end of the
            // track out of these rows, so only rate and state decide the result.
            info->set_timestamp(Date::now().timeIntervalSinceReferenceDate());
            info->set_playback_rate(row.rate);
            m.mutable_set_state_message()->set_playback_state(row.playback);
        }));
        EXPECT_EQ(feedback.objectForKey("mediaPlayState").asInteger(), row.reported) << row.rate << " " << row.playback;
    }

    // Keyboard sessions.
    Value feedback = receive(device, message(M::Keyboard, [](M& m) {
        m.mutable_keyboard_message()->set_state(static_cast<atv4::KeyboardMessage::EditingState>(2));
        m.mutable_keyboard_message()->mutable_attributes()->mutable_traits()->set_secure_text_entry(false);
    }));
    // Editing state 2 is reported to the feedback as 1, and since the message carries no text, the
    // text entry must be null rather than an empty string.
    EXPECT_EQ(feedback.objectForKey("keyboardTraits").objectForKey("state").asInteger(), 1);
    EXPECT_TRUE(feedback.objectForKey("keyboardTraits").objectForKey("text").isNull());
    EXPECT_FALSE(feedback.objectForKey("keyboardTraits").objectForKey("secure"));
    feedback = receive(device, message(M::Keyboard, [](M& m) {
        m.mutable_keyboard_message()->set_state(static_cast<atv4::KeyboardMessage::EditingState>(4));
        // Despite its name, the field is read here as plain text: "jazz" goes in and the same
        // "jazz" comes out in the feedback.
        m.mutable_keyboard_message()->set_encrypted_text_cyphertext("jazz");
    }));
    EXPECT_EQ(feedback.objectForKey("keyboardTraits").objectForKey("text").asString(), std::string("jazz"));
    // With the zero state there is no keyboard session to report, so the message is accepted
    // without any feedback.
    EXPECT_FALSE(receive(device, message(M::Keyboard, [](M& m) { m.mutable_keyboard_message()->set_state({}); })));

    // Game-controller events switch the input mode once.
    EXPECT_FALSE(receive(device, message(M::RegisterForGameControllerEvents,
                                         [](M& m) { m.mutable_register_for_game_controller_events_message()->set_input_mode_flags(6); })));
    EXPECT_EQ(plugin->inputMode(), 1);
    // The same flags a second time must leave the mode alone; the log line checked next is the
    // only trace of the repeat.
    receive(device, message(M::RegisterForGameControllerEvents, [](M& m) { m.mutable_register_for_game_controller_events_message()->set_input_mode_flags(6); }));
    EXPECT_TRUE(log.contains("input mode already set to game"));

    // Not handled, and refused envelopes.
    EXPECT_FALSE(receive(device, message(M::ContentItemsChangedNotification, nullptr)));
    EXPECT_TRUE(log.contains("command not handled: ContentItemsChangedNotification"));
    Value out;
    Error error;
    // Calls the handler directly because it must answer false: an error code in the envelope
    // refuses the message with errorControl, whatever the type.
    EXPECT_EQ(plugin->pluginHandleHostToControllerData(Value(device.sealedFrame(message(M::SetState, [](M& m) { m.set_error_code(7); }))), &out, &error),
              false);
    EXPECT_EQ(error.code, ATV4Plugin::errorControl);
    // The envelope has no error this time; the code inside the registration result alone is enough
    // for the refusal.
    EXPECT_EQ(plugin->pluginHandleHostToControllerData(Value(device.sealedFrame(message(M::RegisterHIDDeviceResult, [](M& m) {
                                                           m.mutable_register_hid_device_result_message()->set_error_code(1);
                                                       }))),
                                                       &out, &error),
              false);
}

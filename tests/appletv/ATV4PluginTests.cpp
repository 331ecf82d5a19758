// The Apple TV plug-in's state: creation from the saved pairing state (the secret key kept in the
// secret store), the probe's step machine and its reply checks, frames in and out, time-outs,
// resets and the build-version comparison.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/ATV4ValueNames.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// One identifier serves three purposes here: it keys the saved pairing state, it keys the secret
// store, and it is the unique identifier that the default device-info reply reports. Because all
// three agree, an unchanged reply counts as coming from the expected Apple TV, and a test makes a
// mismatch by changing the reply alone.
constexpr const char* kPluginPersistent = "6F2A4C1E-0000-4000-8000-00000000A7V4";

// The default of 32 bytes is the key length the plug-in accepts; the partial-state test passes 31
// and 33 bytes to have a key refused. The fill byte tells keys apart, with 0x11 for the client
// secret and 0x22 for the Apple TV's key in most tests.
Bytes pluginKeyBytes(std::uint8_t fill, std::size_t count = 32) { return Bytes(count, fill); }

Dictionary pluginAppleTVRecord(std::initializer_list<std::pair<std::string_view, Value>> changes = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", "ATV-1"}, {"name", "Den Apple TV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote},
                                                        {"method", "plugin"}, {"address", "127.0.0.1"}, {"port", 49152}, {"persistent", kPluginPersistent}});
    // The changes are applied after the defaults, so a changed key replaces its default value and
    // the remaining fields stay valid. That lets a test spoil or swap one field without restating
    // the record.
    for (const auto& [key, value] : changes) record.setObject(value, key);
    return record;
}

// The document with this pairing state record for kPluginPersistent (none when nil).
void installPluginState(const Value& state) {
    MutableDictionary atv4 = MutableDictionary::make();
    // A nil state leaves the atv4 dictionary empty instead of storing a nil entry, so the lookup
    // for kPluginPersistent finds nothing and creation stops at "missing persistent dict".
    if (state) atv4.setObject(state, kPluginPersistent);
    installHubConfiguration(MutableArray::make(), {{"state", MutableDictionary::make({{"atv4", atv4}})}});
}

// These two identifiers are the least that creation accepts: without muid or cpid, initWithDevice
// returns null. Nothing in the record says that a pairing took place.
Dictionary pluginUnpairedState() { return Dictionary::make({{"muid", "MESH-UUID-1"}, {"cpid", "client-pairing-1"}}); }

// Adds the Apple TV's half of a pairing to the two required identifiers. This record alone does
// not make the plug-in paired: hasPairingKeys also needs the client's secret key, which is kept in
// the secret store and must be put there separately.
Dictionary pluginPairedState() {
    return Dictionary::make({{"muid", "MESH-UUID-1"}, {"cpid", "client-pairing-1"}, {"spid", "SERVER-PAIRING-1"}, {"sltk", Value(pluginKeyBytes(0x22))}});
}

// The state and the secret key must both be in place before initWithDevice runs, since creation
// decides there whether the pairing is complete. An omitted key is stored as empty, which stands
// for no key and displaces one left by an earlier plug-in in the same test. This path skips
// pluginForDevice, so missing identifiers are not filled in.
std::shared_ptr<ATV4Plugin> makeTestPlugin(const Dictionary& state, const Bytes& secretKey = {}) {
    installPluginState(state);
    ATV4Plugin::storeClientLTSK(kPluginPersistent, secretKey);
    return ATV4Plugin::initWithDevice(Value(pluginAppleTVRecord()));
}

// Takes exactly one complete frame and drops its varint length prefix. A 300-byte payload has the
// two-byte prefix AC 02, so bytesUsed is 2 and the copy starts at the third byte. On a sealed
// frame the result is still the sealed bytes.
Bytes pluginPayloadOf(const Bytes& frame) {
    const ATV4Varint prefix = ATV4VarintRead(frame);
    return Bytes(frame.begin() + prefix.bytesUsed, frame.end());
}

// Builds the wire form that the exchange handlers read: a varint length, then the payload. The
// prefix grows with the size, so 5 bytes become a 6-byte frame and 300 bytes become a 302-byte
// frame; the frame-splitting test counts on both totals.
Bytes pluginFramed(const Bytes& payload) {
    Bytes frame = ATV4VarintWrite(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// A device-info reply to the plug-in's current request.
atv4::MediaRemoteMessage pluginDeviceInfoReply(const ATV4Plugin& plugin, const std::string& uniqueIdentifier = kPluginPersistent) {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::DeviceInfo);
    // The identifier is copied from the plug-in at this moment, so the reply must be built after
    // the request it answers. A time-out gives the plug-in a new request UUID, and a reply built
    // earlier would then fail the probe as a mismatch.
    message.set_identifier(plugin.requestUUID());
    message.set_error_code(0);
    atv4::DeviceInfoMessage* info = message.mutable_device_info_message();
    info->set_unique_identifier(uniqueIdentifier);
    info->set_name("Den");
    info->set_system_build_version("17K795");
    // Protocol version 1 and last message type 70 are the values that pass without any remark.
    // Version 2 or a missing version is refused, while a last type of 75 is accepted but logged as
    // going beyond 70.
    info->set_protocol_version(1);
    info->set_last_supported_message_type(70);
    return message;
}

// Gives the bare envelope without a length prefix, the form that parseDeviceInfoResponse and
// deserializeMessage take. Input for an exchange handler has to go through pluginFramed as well.
Bytes pluginEncoded(const atv4::MediaRemoteMessage& message) { return *MediaRemoteEnvelope::encode(message); }

// Probe step 0 then the reply; the probe handler's answer and its error.
bool pluginProbeWithReply(ATV4Plugin& plugin, const std::function<void(atv4::MediaRemoteMessage&)>& change, Error* error) {
    // Calling with no input at step 0 makes the plug-in produce its request and move on to
    // waiting. Without this call the framed reply below would be refused as input that came before
    // the request.
    Value request;
    EXPECT_TRUE(plugin.pluginHandleProbeExchange(Value(), &request, error));
    atv4::MediaRemoteMessage reply = pluginDeviceInfoReply(plugin);
    // The change runs on a reply that is otherwise valid, so whatever the probe then rejects comes
    // from that one alteration. The returned answer and the error belong to the second call, the
    // one that reads the reply.
    change(reply);
    Value out;
    return plugin.pluginHandleProbeExchange(Value(pluginFramed(pluginEncoded(reply))), &out, error);
}

class ATV4PluginTest : public ::testing::Test {
protected:
    // The secret store outlives the plug-in objects, so a key left behind would make a later
    // test's plug-in look paired. Only the key for kPluginPersistent is cleared here; a test that
    // stores a key under another identifier has to remove it itself.
    void TearDown() override { ATV4Plugin::storeClientLTSK(kPluginPersistent, {}); }
    LogCapture log;
};

}  // namespace

TEST_F(ATV4PluginTest, IncompleteRecordsOrStateMakeNoPlugin) {
    // Each row spoils one requirement and leaves the others satisfied, so the logged reason shows
    // which check stopped the creation.
    struct Case {
        const char* name;
        Value device;
        Value state;
        const char* line;
    } cases[] = {
        {"no record", Value(), Value(pluginUnpairedState()), "missing device"},
        {"no persistent", Value(pluginAppleTVRecord({{"persistent", ""}})), Value(pluginUnpairedState()), "missing server UUID"},
        {"no state", Value(pluginAppleTVRecord()), Value(), "missing persistent dict"},
        {"no muid", Value(pluginAppleTVRecord()), Value(Dictionary::make({{"cpid", "c"}})), "missing mesh UUID"},
        {"no cpid", Value(pluginAppleTVRecord()), Value(Dictionary::make({{"muid", "M"}, {"cpid", ""}})), "missing client device pairing ID"},
    };
    for (const Case& row : cases) {
        installPluginState(row.state);
        EXPECT_EQ(ATV4Plugin::initWithDevice(row.device), nullptr) << row.name;
        // The fixture's log keeps growing across the rows. That does no harm because each row
        // expects a different reason, so a line from an earlier row cannot satisfy a later one.
        EXPECT_TRUE(log.logged(std::string("atv4: err: -initWithDevice | ") + row.line)) << row.name << "\n" << log.text();
    }
}

TEST_F(ATV4PluginTest, TheMakerCompletesTheStateAndKeepsTheSecretKeyOutOfIt) {
    const Bytes secretKey = pluginKeyBytes(0x11);
    // The starting state lacks both muid and cpid, which initWithDevice alone would refuse, and it
    // carries the client's secret key inside the saved record. The maker has to create the two
    // identifiers and move the key to the secret store before the plug-in can be built.
    installPluginState(Value(Dictionary::make({{"spid", "SERVER-PAIRING-1"}, {"sltk", Value(pluginKeyBytes(0x22))}, {"cltk", Value(secretKey)}})));
    const std::shared_ptr<CommandControllerPlugin> made = ATV4Plugin::pluginForDevice(pluginAppleTVRecord());
    ASSERT_NE(made, nullptr) << log.text();
    const auto* plugin = dynamic_cast<ATV4Plugin*>(made.get());
    ASSERT_NE(plugin, nullptr);

    const Dictionary stored = *TovrinConfiguration::shared().atv4StateForPersistentUUID(kPluginPersistent).asDictionary();
    const std::string mesh = stored.stringForKey("muid").value_or("");
    const std::string pairingID = stored.stringForKey("cpid").value_or("");
    // A UUID written out has 32 hexadecimal digits and 4 hyphens, hence 36 characters. The value
    // is read back from the configuration and compared with the plug-in's own, which shows that
    // the generated identifier was saved and not just held in memory.
    EXPECT_EQ(mesh.size(), 36u);
    EXPECT_EQ(mesh, plugin->meshUUID());
    EXPECT_EQ(pairingID.size(), 36u);
    // The two generated identifiers differ in letter case: the pairing identifier has no
    // upper-case hexadecimal letters, the mesh identifier has some. Other code that compares or
    // sends them as text would see a change of case as a different identifier.
    EXPECT_EQ(pairingID.find_first_of("ABCDEF"), std::string::npos) << pairingID;
    EXPECT_NE(mesh.find_first_of("ABCDEF"), std::string::npos) << mesh;
    EXPECT_FALSE(stored.containsKey("cltk"));
    EXPECT_EQ(ATV4Plugin::storedClientLTSK(kPluginPersistent), secretKey);
    // The plug-in counts as paired only when the Apple TV's identifier and key from the record and
    // the client's secret key are all present, so this also shows that moving the key did not lose
    // it.
    EXPECT_TRUE(plugin->hasPairingKeys());

    // Made again, the saved identifiers stay and the key comes from the secret store.
    const std::shared_ptr<CommandControllerPlugin> again = ATV4Plugin::pluginForDevice(pluginAppleTVRecord());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dynamic_cast<ATV4Plugin*>(again.get())->meshUUID(), mesh);
    EXPECT_TRUE(dynamic_cast<ATV4Plugin*>(again.get())->hasPairingKeys());
    // The key is 32 bytes of 0x11, so a hex dump of it in the log would begin with offset 0x0000
    // followed by 1111. Not finding that text shows that neither creation dumped the secret.
    EXPECT_EQ(log.text().find("0x0000  1111"), std::string::npos);
}

TEST_F(ATV4PluginTest, ThePluginMakerIsUsedForAppleTVRecordsOnly) {
    installPluginState(Value(pluginUnpairedState()));
    // The saved state is already good enough for a plug-in, so the null result comes purely from
    // no maker being installed yet. The same call succeeds once installIntoLowerLayers has
    // registered one.
    EXPECT_EQ(TovrinApplication::shared().pluginForATV4Device(pluginAppleTVRecord()), nullptr);
    ATV4Plugin::installIntoLowerLayers();
    EXPECT_NE(TovrinApplication::shared().pluginForATV4Device(pluginAppleTVRecord()), nullptr);
    // The maker is registered for the whole process and not for this fixture, so it is taken out
    // again; otherwise tests that run later would find it installed.
    TovrinApplication::installATV4PluginMaker(nullptr);
}

TEST_F(ATV4PluginTest, ProbeWritesOneRequestThenWaits) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    ASSERT_NE(plugin, nullptr);
    EXPECT_DOUBLE_EQ(plugin->pluginCommandTimeoutDuration(), 5.0);
    Value out;
    Error error;
    ASSERT_TRUE(plugin->pluginHandleProbeExchange(Value(), &out, &error));
    // One call takes the probe from step 0 directly to step 2, which means the request is written
    // and the reply awaited. A call that finds step 1 is treated as an internal state error, as
    // the stage test shows.
    EXPECT_EQ(plugin->probeStep(), 2);
    const std::unique_ptr<atv4::MediaRemoteMessage> request = MediaRemoteEnvelope::decode(pluginPayloadOf(*out.asData()));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->type(), atv4::MediaRemoteMessage::DeviceInfo);
    EXPECT_EQ(request->identifier(), plugin->requestUUID());
    // The error code is checked for presence and not for its value: the request carries the field
    // explicitly. No auth token is expected, since this is the first message and nothing has been
    // negotiated.
    EXPECT_TRUE(request->has_error_code());
    EXPECT_FALSE(request->has_auth_token());
    const atv4::DeviceInfoMessage& info = request->device_info_message();
    // The hub introduces itself with the saved muid, not with the Apple TV's persistent
    // identifier. The reply travels the other way and carries the persistent identifier in the
    // same field.
    EXPECT_EQ(info.unique_identifier(), "MESH-UUID-1");
    EXPECT_EQ(info.protocol_version(), 1u);
    EXPECT_EQ(info.last_supported_message_type(), 70u);
    for (const std::string* text : {&info.name(), &info.localized_model_name(), &info.system_build_version(), &info.application_bundle_identifier(),
                                    &info.application_bundle_version()}) {
        // These texts describe the hub itself, so the test asks only that they are filled in and
        // does not fix their wording.
        EXPECT_FALSE(text->empty());
    }

    // Nothing arrived yet: nothing to do.
    Value nothing;
    // At step 2 an empty read is not a failure: the handler returns true, writes no output and
    // stays ready for the reply. Returning false here would end a probe that is merely waiting.
    EXPECT_TRUE(plugin->pluginHandleProbeExchange(Value(), &nothing, &error));
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(log.logged("atv4: nfo: -validateInOutMessageData | missing data for device info response")) << log.text();

    std::shared_ptr<ATV4Plugin> fresh = makeTestPlugin(pluginUnpairedState());
    // A new plug-in is at step 0, where it must send before it reads. Two bytes of input at that
    // point are refused with 100, the failure code of the probe stage.
    EXPECT_FALSE(fresh->pluginHandleProbeExchange(Value(Bytes{1, 2}), &out, &error));
    EXPECT_EQ(error.code, 100);
    EXPECT_EQ(error.domain, "CommandControllerPluginErrorDomain");
}

TEST_F(ATV4PluginTest, ProbeOutcomes) {
    // Code 2 reports that the probe finished but pairing is needed, so the probe step still
    // reaches 3. Code 100 means the probe itself failed and stays at step 2. A pair step of 7 lets
    // a paired plug-in skip the pairing stage, while 0 makes it start there.
    struct Case {
        const char* name;
        bool paired;
        std::function<void(atv4::MediaRemoteMessage&)> change;
        bool succeeds;
        std::int64_t code;
        std::uint8_t probeStep;
        std::uint8_t pairStep;
        const char* line;
    } cases[] = {
        {"paired, same Apple TV", true, [](atv4::MediaRemoteMessage&) {}, true, 0, 3, 7, "pairing state present, assuming paired for now"},
        {"unpaired, same Apple TV", false, [](atv4::MediaRemoteMessage&) {}, false, 2, 3, 0, "pairing state absent"},
        {"paired, another Apple TV", true, [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->set_unique_identifier("OTHER"); },
         false, 2, 3, 0, "needs re-pairing"},
        {"unpaired, another Apple TV", false, [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->set_unique_identifier("OTHER"); },
         false, 2, 3, 0, "needs pairing"},
        {"another request", true, [](atv4::MediaRemoteMessage& m) { m.set_identifier("OTHER-REQUEST"); }, false, 100, 2, 0,
         "request UUID mismatch (OTHER-REQUEST != "},
    };
    for (const Case& row : cases) {
        // A capture for each row keeps the log lines apart, since several rows run through the
        // same messages. The expected texts are distinct too: "needs pairing" is not contained in
        // "needs re-pairing", so the two outcomes for another Apple TV cannot be mistaken for each
        // other.
        LogCapture rowLog;
        std::shared_ptr<ATV4Plugin> plugin = row.paired ? makeTestPlugin(pluginPairedState(), pluginKeyBytes(0x11)) : makeTestPlugin(pluginUnpairedState());
        ASSERT_NE(plugin, nullptr) << row.name;
        Error error;
        EXPECT_EQ(pluginProbeWithReply(*plugin, row.change, &error), row.succeeds) << row.name;
        if (!row.succeeds) {
            EXPECT_EQ(error.code, row.code) << row.name;
        }
        EXPECT_EQ(plugin->probeStep(), row.probeStep) << row.name;
        EXPECT_EQ(plugin->pairStep(), row.pairStep) << row.name;
        EXPECT_NE(rowLog.text().find(row.line), std::string::npos) << row.name << "\n" << rowLog.text();
    }
}

TEST_F(ATV4PluginTest, APartialPairingStateIsClearedAndThePluginPairsAgain) {
    MutableDictionary shortServerKey = pluginPairedState().mutableCopy();
    shortServerKey.setObject(Value(Bytes(31, 0x22)), "sltk");
    // Each row has one missing or wrongly sized key beside an otherwise complete pairing. The
    // lengths lie one byte either side of the accepted 32, so both keys need an exact length check
    // and not just a minimum.
    const struct {
        const char* name;
        Dictionary state;
        Bytes secretKey;
    } cases[] = {
        {"no secret key stored", pluginPairedState(), {}},
        {"a secret key of 33 bytes", pluginPairedState(), Bytes(33, 0x11)},
        {"an Apple TV key of 31 bytes", shortServerKey, pluginKeyBytes(0x11)},
    };
    for (const auto& row : cases) {
        std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(row.state, row.secretKey);
        ASSERT_NE(plugin, nullptr) << row.name;
        // The Apple TV's pairing identifier was present in every row, yet it is dropped along with
        // the keys. A pairing is kept whole or not at all, so later stages do not meet an
        // identifier without usable keys.
        EXPECT_FALSE(plugin->serverDevicePairingID()) << row.name;
        EXPECT_FALSE(plugin->hasPairingKeys()) << row.name;
        Error error;
        // The reply comes from the expected Apple TV, so code 2 can only stem from the cleared
        // pairing. The plug-in asks to be paired again where it would otherwise go on to verify
        // with unusable keys.
        EXPECT_FALSE(pluginProbeWithReply(*plugin, [](atv4::MediaRemoteMessage&) {}, &error)) << row.name;
        EXPECT_EQ(error.code, 2) << row.name;
        // The command time-out depends on the stage: it is 5 seconds while the probe runs and 0
        // once the probe has ended with pairing still to be done.
        EXPECT_DOUBLE_EQ(plugin->pluginCommandTimeoutDuration(), 0.0) << row.name;
    }
}

TEST_F(ATV4PluginTest, DeviceInfoReplyChecks) {
    // The result is 0 for an accepted reply, 2 for a refused one and 3 for another Apple TV; 1,
    // checked after the loop, means the bytes did not decode. The first row spoils both the error
    // code and the type, and its log line shows that the error code is tested first. A cleared
    // protocol version reads as 0 and is refused like any other unsupported version.
    struct Case {
        const char* name;
        std::function<void(atv4::MediaRemoteMessage&)> change;
        std::uint8_t result;
        const char* line;
    } cases[] = {
        {"error code before type", [](atv4::MediaRemoteMessage& m) { m.set_error_code(4), m.set_type(atv4::MediaRemoteMessage::SendCommand); }, 2,
         "unexpected error: 4 ("},
        {"another type", [](atv4::MediaRemoteMessage& m) { m.set_type(atv4::MediaRemoteMessage::SendCommand); }, 2, "unexpected sub-message type: 1 ("},
        {"no device info", [](atv4::MediaRemoteMessage& m) { m.clear_device_info_message(); }, 2, "missing server UUID"},
        {"protocol 2", [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->set_protocol_version(2); }, 2,
         "unsupported protocol version: 2"},
        {"no protocol", [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->clear_protocol_version(); }, 2,
         "unsupported protocol version: 0"},
        {"another Apple TV", [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->set_unique_identifier("OTHER"); }, 3,
         "server UUID mismatch {"},
        {"more message types", [](atv4::MediaRemoteMessage& m) { m.mutable_device_info_message()->set_last_supported_message_type(75); }, 0,
         "server reports additional unsupported message types: 75 > 70"},
    };
    for (const Case& row : cases) {
        LogCapture rowLog;
        std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
        atv4::MediaRemoteMessage reply = pluginDeviceInfoReply(*plugin);
        row.change(reply);
        // The parser is called directly with an unframed envelope, so neither the probe step nor
        // the framing takes part and the number is the parser's own verdict.
        EXPECT_EQ(plugin->parseDeviceInfoResponse(pluginEncoded(reply)), row.result) << row.name;
        EXPECT_NE(rowLog.text().find(row.line), std::string::npos) << row.name << "\n" << rowLog.text();
    }
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    // The bytes announce field 1 with a length of 5 but supply only one byte of it, so the
    // envelope is cut short and cannot be decoded. As no build version has been learned at this
    // point, the version question below is answered with no.
    EXPECT_EQ(plugin->parseDeviceInfoResponse(Bytes{0x0A, 0x05, 0x41}), 1);
    EXPECT_FALSE(plugin->isAtLeastSystemBuildVersion("15L5546a"));
    atv4::MediaRemoteMessage reply = pluginDeviceInfoReply(*plugin);
    reply.mutable_device_info_message()->set_last_supported_message_type(75);
    ASSERT_EQ(plugin->parseDeviceInfoResponse(pluginEncoded(reply)), 0);
    // A higher number from the Apple TV is taken over as it stands and not lowered to 70. The
    // comparison with it is strict: after a report of 75, type 74 counts as supported and type 75
    // does not.
    EXPECT_EQ(plugin->maxSupportedMessageType(), 75);
    EXPECT_EQ(plugin->serverSystemBuildVersion(), "17K795");
    EXPECT_TRUE(plugin->isSupportedMessageType(74));
    EXPECT_FALSE(plugin->isSupportedMessageType(75));
}

TEST(ATV4PluginBuildVersions, DigitRunsCompareByValue) {
    // Digit runs are compared as numbers and the rest as characters. "9Z1" is older because 9 is
    // less than 15, though as text it would sort later. "15K600" loses on K before L, and
    // "15L5546" is older for want of the final a. Leading zeros do not count, so "15L05546b" ties
    // on 5546 and wins on b.
    struct Case {
        const char* reported;
        bool atLeast;
    } cases[] = {{"15L5546a", true}, {"15L5547", true}, {"16A100", true}, {"15K600", false}, {"9Z1", false}, {"15L5546", false},
                 {"015L5546a", true}, {"15L05546b", true}};
    for (const Case& row : cases) {
        const int order = ATV4Plugin::compareBuildVersions("15L5546a", row.reported);
        // The required version is the first argument, so zero or a negative order means that the
        // reported one is at least as new. Swapping the arguments would reverse the answer.
        EXPECT_EQ(order <= 0, row.atLeast) << row.reported;
    }
    EXPECT_EQ(ATV4Plugin::compareBuildVersions("16L226", "16L226"), 0);
    // Both runs have more than twenty digits and would overflow a 64-bit integer, so the
    // comparison has to work on the digits themselves. Plain text order would also be wrong here,
    // since it puts 9 after 1.
    EXPECT_LT(ATV4Plugin::compareBuildVersions("99999999999999999999999", "100000000000000000000000"), 0);
}

TEST_F(ATV4PluginTest, FramesArriveInPiecesAndTogether) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    const Bytes first = pluginFramed(Bytes(300, 0xA1));
    const Bytes second = pluginFramed(Bytes(5, 0xB2));
    Error error;

    // The prefix split across two reads, then the rest.
    Bytes piece(first.begin(), first.begin() + 1);
    // The first frame has 302 bytes: the prefix AC 02 and 300 of payload. AC alone has its high
    // bit set, which promises another prefix byte, so the length is not known yet. Code 1 means
    // wait for more data; the 500 that is passed in is reserved for real failures.
    EXPECT_FALSE(plugin->validateInOutMessageData(piece, "control response", 500, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(log.logged("atv4: nfo: -validateInOutMessageData | varint continue")) << log.text();
    Bytes middle(first.begin() + 1, first.begin() + 100);
    // These 99 bytes join the one already buffered, giving 100 of 302, which is why the log asks
    // for 202 more. The plug-in keeps the pieces between calls, so each call passes only what is
    // new.
    EXPECT_FALSE(plugin->validateInOutMessageData(middle, "control response", 500, &error));
    EXPECT_TRUE(log.logged("atv4: nfo: -validateInOutMessageData | protobuf continue: 202 bytes needed")) << log.text();

    // The end of the first frame and the whole second frame in one read.
    Bytes rest(first.begin() + 100, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    ASSERT_TRUE(plugin->validateInOutMessageData(rest, "control response", 500, &error));
    // The argument goes in as raw input and comes out as the payload. This read held 202 bytes of
    // the first frame and 6 of the second; the caller gets the 300 payload bytes without the
    // prefix, and the 6 extra stay buffered for the next call.
    EXPECT_EQ(rest, Bytes(300, 0xA1));
    EXPECT_TRUE(log.logged("atv4: nfo: -validateInOutMessageData | protobuf enqueue: 6 extra bytes")) << log.text();
    // A whole frame may already be waiting in the buffer with no further read coming from the
    // network. The plug-in therefore asks for a write turn, and the call with no new data then
    // delivers the second frame. Without that request the frame would lie there until the Apple TV
    // sent something else.
    EXPECT_TRUE(plugin->pluginWantsWrite());
    Bytes none;
    ASSERT_TRUE(plugin->validateInOutMessageData(none, "control response", 500, &error));
    EXPECT_EQ(none, Bytes(5, 0xB2));
    EXPECT_FALSE(plugin->pluginWantsWrite());

    // Eleven bytes with the high bit set: the stage's failure code, and nothing stays buffered.
    Bytes endless(11, 0x80);
    error = Error();
    EXPECT_FALSE(plugin->validateInOutMessageData(endless, "crypto verify start response", 300, &error));
    EXPECT_EQ(error.code, 300);
    EXPECT_TRUE(log.logged("atv4: err: -validateInOutMessageData | varint parse error: -2")) << log.text();
    Bytes empty;
    error = Error();
    EXPECT_FALSE(plugin->validateInOutMessageData(empty, "control response", 500, &error));
    // A false result with code 0 means that the buffer is empty, unlike code 1 for a partial
    // frame. Had the bad bytes been kept, this call would have failed on them again.
    EXPECT_EQ(error.code, 0);
}

TEST_F(ATV4PluginTest, SealedFramesBothWays) {
    std::shared_ptr<ATV4Plugin> hub = makeTestPlugin(pluginUnpairedState());
    std::shared_ptr<ATV4Plugin> peer = makeTestPlugin(pluginUnpairedState());
    // The first key seals outgoing frames and the second opens incoming ones, so the peer gets the
    // same two keys in the opposite order. Giving both sides the same order would make each of
    // them unable to read the other.
    hub->startEncryptedSession(pluginKeyBytes(0x01), pluginKeyBytes(0x02));
    peer->startEncryptedSession(pluginKeyBytes(0x02), pluginKeyBytes(0x01));

    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::SendButtonEvent);
    message.set_error_code(0);
    message.set_auth_token("TOKEN-NOT-FOR-THE-LOG");
    message.mutable_send_button_event_message()->set_usage(0x8C);
    bool cryptoError = false;
    // Two rounds are needed because each direction keeps a frame counter that enters the nonce.
    // The second frame opens only if both sides moved their counters on by one after the first.
    for (int round = 0; round < 2; ++round) {
        const std::optional<Bytes> frame = hub->serializeMessage(&message, &cryptoError);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(cryptoError);
        const Bytes sealed = pluginPayloadOf(*frame);
        // Sealing adds the 16-byte authentication tag and leaves the message length unchanged. The
        // length prefix lies outside the sealed part and counts the tag as well, so a reader can
        // cut out the frame before decrypting it.
        EXPECT_EQ(sealed.size(), pluginEncoded(message).size() + 16);
        // The hub's first frame uses the all-zero nonce.
        if (round == 0) {
            const auto opened = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(sealed, pluginKeyBytes(0x01), std::nullopt, Bytes(8, 0));
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, pluginEncoded(message));
        }
        const std::unique_ptr<atv4::MediaRemoteMessage> received = peer->deserializeMessage(sealed);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->send_button_event_message().usage(), 0x8Cu);
    }
    // The message is logged on its way out and in, so its type must appear in the log while the
    // value of its auth token must not.
    EXPECT_EQ(log.text().find("TOKEN-NOT-FOR-THE-LOG"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("type = 39 (0x27) \"SendButtonEvent\","), std::string::npos) << log.text();

    // A wrong tag is refused and leaves the counter: the next good frame still opens.
    Bytes tampered = pluginPayloadOf(*hub->serializeMessage(&message, nullptr));
    // The intact copy is taken before the last byte, which belongs to the tag, is altered. Both
    // copies were sealed for the same counter value, so the good one opens afterwards only if the
    // refused frame did not use up that value.
    const Bytes good = tampered;
    tampered.back() ^= 1;
    EXPECT_EQ(peer->deserializeMessage(tampered), nullptr);
    EXPECT_NE(log.text().find("decrypt failed"), std::string::npos) << log.text();
    EXPECT_NE(peer->deserializeMessage(good), nullptr);

    // A session without keys: the builder learns that sealing failed.
    std::shared_ptr<ATV4Plugin> keyless = makeTestPlugin(pluginUnpairedState());
    // Starting a session turns sealing on even when the keys are empty. The message is then not
    // sent in the clear: the result is empty and the flag is raised, which lets the caller tell a
    // sealing failure from other reasons for having no frame.
    keyless->startEncryptedSession({}, {});
    cryptoError = false;
    EXPECT_FALSE(keyless->serializeMessage(&message, &cryptoError));
    EXPECT_TRUE(cryptoError);
    EXPECT_FALSE(keyless->serializeMessage(nullptr, &cryptoError));
}

TEST_F(ATV4PluginTest, UnknownEnvelopesAreStillHandedOn) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    atv4::MediaRemoteMessage message;
    // Only the identifier is set, so the envelope decodes but holds no payload of a known kind. It
    // is logged as unknown and still returned, which leaves it to the caller to ignore or match
    // it.
    message.set_identifier("X-1");
    std::unique_ptr<atv4::MediaRemoteMessage> received = plugin->deserializeMessage(pluginEncoded(message));
    ASSERT_NE(received, nullptr);
    EXPECT_NE(log.text().find("unknown message data length"), std::string::npos) << log.text();
    // Field 1 is announced with 9 bytes and none follow, so decoding fails. Unlike the unknown
    // envelope above, this gives a null result.
    EXPECT_EQ(plugin->deserializeMessage(Bytes{0x0A, 0x09}), nullptr);
    EXPECT_NE(log.text().find("unable to deserialize message: "), std::string::npos);
}

TEST_F(ATV4PluginTest, ThreeTimeoutsInARowReopenAndEachResetsTheSession) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginPairedState(), pluginKeyBytes(0x11));
    Error error;
    Value request;
    for (unsigned count = 1; count <= 4; ++count) {
        // Sending the request moves the probe to step 2, so that the return to step 0 after the
        // time-out is a visible change. The request UUID is noted before the time-out because the
        // reset replaces it, and a late reply to the old request then no longer matches.
        ASSERT_TRUE(plugin->pluginHandleProbeExchange(Value(), &request, &error)) << count;
        const std::string requestUUID = plugin->requestUUID();
        const std::optional<std::uint16_t> port = plugin->pluginShouldReopenForTimeout(true);
        // Time-outs 1 to 3 ask for a new connection and the fourth gives up, which keeps a silent
        // Apple TV from being retried without end. The session is reset in all four cases, while
        // the pairing keys survive, so a time-out does not force a new pairing.
        EXPECT_EQ(port.has_value(), count < 4) << count;
        if (port) {
            EXPECT_EQ(*port, 0);
        }
        EXPECT_EQ(plugin->timeouts(), count);
        EXPECT_EQ(plugin->probeStep(), 0);
        EXPECT_NE(plugin->requestUUID(), requestUUID);
        EXPECT_TRUE(plugin->hasPairingKeys());
        EXPECT_TRUE(log.logged(stringWithFormat("atv4: nfo: -pluginShouldReopenForTimeoutWithOpenCompleted | open: yes, timeouts: %u, reopen: %s, port: 49152",
                                                count, count < 4 ? "yes" : "no")))
            << log.text();
    }
    // Once the Apple TV answers again, its next time-out reopens the connection.
    ASSERT_TRUE(pluginProbeWithReply(*plugin, [](atv4::MediaRemoteMessage&) {}, &error));
    EXPECT_EQ(plugin->pairStep(), 7);
    // An accepted reply sets the count back to zero, so the limit applies to time-outs in a row
    // and not to the total. The next one is logged as number 1 even though four came before.
    EXPECT_EQ(plugin->timeouts(), 0u);
    EXPECT_TRUE(plugin->pluginShouldReopenForTimeout(false));
    // The time-out also takes back the assumption of being paired. The keys are still held, so the
    // next successful probe can set the step to 7 again.
    EXPECT_EQ(plugin->pairStep(), 0);
    EXPECT_TRUE(log.logged("atv4: nfo: -pluginShouldReopenForTimeoutWithOpenCompleted | open: no, timeouts: 1, reopen: yes, port: 49152"));
}

TEST_F(ATV4PluginTest, ResetsForPairingAndForANewConnection) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginPairedState(), pluginKeyBytes(0x11));
    // The arguments are the probe, pair, verify and config steps and then the control state. Each
    // starts at a non-zero value here, so a zero afterwards shows that the reset cleared it.
    plugin->setStepsForTesting(3, 7, 2, 2, 1);
    plugin->setHidDeviceIdentifier(1);
    plugin->resetPluginStateForPairing();
    // The probe step stays at 3 because the Apple TV has already been identified on this
    // connection; only the stages that depend on a pairing start over. The keys are dropped from
    // memory at the same time, so the old pairing cannot be used by the new attempt.
    EXPECT_EQ(plugin->probeStep(), 3);
    EXPECT_EQ(plugin->pairStep(), 0);
    EXPECT_EQ(plugin->verifyStep(), 0);
    EXPECT_EQ(plugin->controlState(), 0);
    EXPECT_FALSE(plugin->hasPairingKeys());
    EXPECT_FALSE(plugin->serverDevicePairingID());
    // The saved record keeps its values until a new pairing replaces them.
    EXPECT_TRUE(TovrinConfiguration::shared().atv4StateForPersistentUUID(kPluginPersistent).objectForKey("sltk"));

    // A new connection registers again, so that later input finds its HID device.
    plugin->setStepsForTesting(3, 7, 5, 2, 1);
    plugin->pluginRemoteClosed();
    EXPECT_EQ(plugin->configStep(), 0);
    EXPECT_EQ(plugin->controlState(), 0);
    // The steps are set again because the remote close has just cleared them. Without this, the
    // write error would pass the check without having reset anything itself.
    plugin->setStepsForTesting(3, 7, 5, 2, 1);
    plugin->pluginWriteError(32);
    EXPECT_EQ(plugin->configStep(), 0);
    EXPECT_TRUE(log.logged("atv4: dbg: -pluginWriteError | socket error 32")) << log.text();
}

TEST_F(ATV4PluginTest, StagesRefuseInputWhereTheySpeakFirst) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    Value out;
    Error error;
    // The steps are placed just past the previous stage, so each handler is at its own beginning.
    // There the plug-in has to write first, and input is refused with the stage's own code: 200
    // for pairing and 300 for verifying.
    plugin->setStepsForTesting(3, 0, 0, 0, 0);
    EXPECT_FALSE(plugin->pluginHandlePairExchange(Value(Bytes{1}), &out, &error));
    EXPECT_EQ(error.code, 200);
    EXPECT_TRUE(log.logged("atv4: err: -pluginHandlePairExchangeInputData | input provided for inital pair step"));
    plugin->setStepsForTesting(3, 7, 0, 0, 0);
    EXPECT_FALSE(plugin->pluginHandleLoginExchange(Value(Bytes{1}), &out, &error));
    EXPECT_EQ(error.code, 300);
    EXPECT_TRUE(log.logged("atv4: err: -pluginHandleLoginExchangeInputData | input provided for inital verify step"));

    // Control before the session is encrypted: never a success.
    plugin->setStepsForTesting(3, 7, 5, 2, 0);
    // All earlier stages are set as finished and only the control state is still 0. The command is
    // therefore refused with 500, the control stage's code, and is not passed off as sent.
    Array hostCommands = Array::make();
    EXPECT_EQ(plugin->pluginHandleControllerToHostCommand(MutableDictionary::make({{"name", "MENU"}}), &hostCommands, &error), false);
    EXPECT_EQ(error.code, 500);
    EXPECT_TRUE(log.logged("atv4: err: -pluginHandleControllerToHostCommand | internal state error, control: 0")) << log.text();

    // Unexpected counter values.
    struct Case {
        std::uint8_t probe, pair, verify, config;
        int stage;
        std::int64_t code;
        const char* line;
    } cases[] = {{1, 0, 0, 0, 0, 100, "internal state error, probe step: 1"},
                 {3, 0, 0, 0, 0, 100, "internal state error, probe step: 3"},
                 {3, 5, 0, 0, 1, 200, "internal state error, pair step: 5"},
                 {3, 7, 3, 0, 2, 300, "internal state error, verify step: 3"},
                 {3, 7, 5, 2, 3, 400, "internal state error, config step: 2"}};
    for (const Case& row : cases) {
        plugin->setStepsForTesting(row.probe, row.pair, row.verify, row.config, 0);
        // Starts as true so that the expected false can only come from the handler that was
        // called.
        bool handled = true;
        switch (row.stage) {
        case 0: handled = plugin->pluginHandleProbeExchange(Value(), &out, &error); break;
        case 1: handled = plugin->pluginHandlePairExchange(Value(), &out, &error); break;
        case 2: handled = plugin->pluginHandleLoginExchange(Value(), &out, &error); break;
        default: handled = plugin->pluginHandleConfigExchange(Value(), &out, &error); break;
        }
        EXPECT_FALSE(handled) << row.line;
        EXPECT_EQ(error.code, row.code) << row.line;
        EXPECT_NE(log.text().find(row.line), std::string::npos) << row.line;
    }
    // Steps beyond the known values are treated differently from the unexpected ones above: these
    // two handlers report success and raise no state error.
    plugin->setStepsForTesting(9, 9, 9, 9, 9);
    EXPECT_TRUE(plugin->pluginHandleProbeExchange(Value(), &out, &error));
    EXPECT_TRUE(plugin->pluginHandleConfigExchange(Value(), &out, &error));
}

TEST_F(ATV4PluginTest, CommandsTheAppleTVOffers) {
    std::shared_ptr<ATV4Plugin> plugin = makeTestPlugin(pluginUnpairedState());
    // Until the Apple TV has sent its list, every command may be tried. Once a list is set, a
    // command needs an entry marked available: 2 is listed but unavailable, 3 is not listed, and
    // both are refused.
    EXPECT_TRUE(plugin->canSendATV4Command(1));
    plugin->setSupportedCommands(Dictionary::make({{"1", Dictionary::make({{"available", true}})}, {"2", Dictionary::make({{"available", false}})}}));
    EXPECT_TRUE(plugin->canSendATV4Command(1));
    EXPECT_FALSE(plugin->canSendATV4Command(2));
    EXPECT_FALSE(plugin->canSendATV4Command(3));
    plugin->resetProtocolState();
    // The reset forgets the list along with the rest of the protocol state, so command 3 is
    // allowed again. A list kept from an old connection could block commands that the new one
    // offers.
    EXPECT_TRUE(plugin->canSendATV4Command(3));
}

TEST(ATV4MessageDescriptions, DeviceInfoAtLevelsZeroAndOne) {
    atv4::DeviceInfoMessage info;
    // Unset fields are left out, except for the count of grouped devices, which is printed even
    // when it is zero. At level 0 the text has no indentation and no trailing comma or newline, as
    // it stands alone.
    EXPECT_EQ(ATV4MessageDescriptions::descriptionForDeviceInfo(info, "empty", 0, false), "empty = {\n    grouped_devices_count = 0,\n}");
    info.set_unique_identifier("ATV-ID");
    info.set_name("Den");
    info.set_localized_model_name("not printed");
    info.set_protocol_version(1);
    info.set_last_supported_message_type(70);
    info.set_allows_pairing(true);
    info.set_bluetooth_address(std::string(6, '\x01'));
    info.set_device_class(atv4::DeviceInfoMessage::AppleTV);
    info.add_grouped_devices();
    // Level 1 indents by four spaces and ends with a comma and a newline, so the block can be
    // placed inside another. The model name was set but is not part of the output, and the
    // Bluetooth address shows only its length. The last argument chooses between the server and
    // client label for the identifier.
    EXPECT_EQ(ATV4MessageDescriptions::descriptionForDeviceInfo(info, "device_info", 1, true),
              "    device_info = {\n"
              "        unique_identifier (server) = ATV-ID,\n"
              "        name = \"Den\",\n"
              "        protocol_version = 1,\n"
              "        last_supported_message_type = 70 (0x46),\n"
              "        allows_pairing = yes,\n"
              "        bluetooth_address = 6 bytes,\n"
              "        device_class = 4 (0x4) \"AppleTV\",\n"
              "        grouped_devices_count = 1,\n"
              "    },\n");
    EXPECT_NE(ATV4MessageDescriptions::descriptionForDeviceInfo(info, "x", 0, false).find("unique_identifier (client) = ATV-ID,"), std::string::npos);
}

TEST(ATV4MessageDescriptions, PlayerPathsNestTheirParts) {
    atv4::PlayerPath path;
    EXPECT_EQ(ATV4MessageDescriptions::descriptionForPlayerPath(path, "player_path", 0), "player_path = {\n}");
    path.mutable_origin()->set_type(atv4::PlayerPath_Origin::Local);
    // A negative identifier shows how the number is printed: signed in decimal, and in hexadecimal
    // as its 32-bit pattern, so -1 appears as 0xffffffff.
    path.mutable_origin()->set_identifier(-1);
    atv4::Client* client = path.mutable_client();
    client->set_bundle_identifier("com.example.tv");
    client->mutable_tint_color()->set_alpha(0.5f);
    client->add_bundle_identifier_hierarchy("AB");
    client->add_bundle_identifier_hierarchy("C");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The generated setter is marked deprecated, so the warning is silenced for this one call and
    // stays active for the rest of the file. The field still needs a test because an Apple TV may
    // send it, and the description labels it as deprecated.
    client->set_is_empty(false);
#pragma GCC diagnostic pop
    path.mutable_player()->set_is_default_player(true);
    const std::string text = ATV4MessageDescriptions::descriptionForPlayerPath(path, "player_path", 0);
    // Only the part before the hierarchy list is compared word for word, since the list entries
    // are followed by dumps of their bytes. The rest is checked piece by piece below.
    EXPECT_EQ(text.substr(0, text.find("        bundle_identifier_hierarchys")),
              "player_path = {\n"
              "    origin = {\n"
              "        type = 1 (0x1) \"" + ATV4ValueNames::stringFromOriginType(1) + "\",\n"
              "        identifier = -1 (0xffffffff),\n"
              "    },\n"
              "    client = {\n"
              "        bundle_identifier = \"com.example.tv\",\n"
              "        tint_color = {\n"
              "            alpha = 0.500,\n"
              "        },\n");
    const std::size_t list = text.find("        bundle_identifier_hierarchys = [\n");
    ASSERT_NE(list, std::string::npos) << text;
    // The first position of any entry must equal the position of the entry of length 2. As "AB"
    // was added before "C", this proves that the order of the list is kept.
    EXPECT_EQ(text.find("            bundle_identifier_hierarchy = length 2:\n"), text.find("            bundle_identifier_hierarchy = "));
    EXPECT_NE(text.find("            bundle_identifier_hierarchy = length 1:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        ],\n        is_empty(deprecated) = no,\n    },\n    player = {\n        is_default_player(removed) = yes,\n    },\n}"),
              std::string::npos)
        << text;
}

TEST(ATV4MessageDescriptions, MetadataAndTransactions) {
    atv4::ContentItem_Metadata metadata;
    metadata.set_title("Song");
    metadata.set_is_playable(true);
    metadata.set_duration(215.25);
    metadata.set_playlist_type(3);
    // The two negative identifiers differ in signedness. The radio station identifier is printed
    // as unsigned, so -1 becomes 18446744073709551615; the store identifier is signed and keeps
    // its -2. In hexadecimal both show all 64 bits.
    metadata.set_radio_station_identifier(-1);
    metadata.set_itunes_store_identifier(-2);
    const std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(Dictionary::make({{"kMRMediaRemoteNowPlayingInfoTitle", "Song"}})));
    ASSERT_TRUE(archive);
    metadata.set_now_playing_info_data(std::string(archive->begin(), archive->end()));
    const std::string text = ATV4MessageDescriptions::descriptionForMetadataMessage(metadata, "metadata", 1);
    const std::string head = "    metadata = {\n"
                             "        title = \"Song\",\n"
                             "        is_playable = yes,\n"
                             "        duration = 215.250,\n"
                             "        playlist_type = 3 (0x3),\n"
                             "        radio_station_identifier = 18446744073709551615 (0xffffffffffffffff),\n"
                             "        itunes_store_identifier = -2 (0xfffffffffffffffe),\n"
                             "        now_playing_info_data = length ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // The now-playing data appears twice: first as a plain dump with its length, then as a nested
    // block that tries it both as a property list and as a keyed archive. The second search starts
    // from the nested block, so a match elsewhere does not count.
    const std::size_t nested = text.find("        now_playing_info_data = {\n            property_list = ");
    ASSERT_NE(nested, std::string::npos) << text;
    EXPECT_NE(text.find("            keyed_archive = ", nested), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 7), "    },\n");

    // The Apple TV's property lists are decoded for the log only up to a size.
    Bytes large = *PropertyListSerialization::dataWithPropertyList(
        Value(Dictionary::make({{"artwork", Value(Bytes(ATV4MessageDescriptions::maximumDescribedPropertyListLength, 0x42))}})),
        PropertyListFormat::Binary, nullptr);
    // The artwork alone is as long as the limit, and the property list's own structure comes on
    // top, so the data is over it. Both readings are then reported as conversion errors, and only
    // the first names the size and the limit.
    const std::string capped = ATV4MessageDescriptions::descriptionForBinaryPropertyListData(large, "now_playing_info_data", 0);
    EXPECT_NE(capped.find(stringWithFormat("    property_list = conversion error %zu bytes, more than 65536\n", large.size())), std::string::npos) << capped;
    EXPECT_NE(capped.find("    keyed_archive = conversion error\n}"), std::string::npos) << capped;
    large.resize(ATV4MessageDescriptions::maximumDescribedPropertyListLength);  // at the limit it is read (and found cut short)
    EXPECT_EQ(ATV4MessageDescriptions::descriptionForBinaryPropertyListData(large, "now_playing_info_data", 0).find("more than"), std::string::npos);

    // A transaction named 2 carries metadata; other names are dumped; bytes that do not decode say so.
    atv4::TransactionPacketsMessage_TransactionPacket packet;
    atv4::ContentItem_Metadata changed;
    changed.set_title("Next");
    packet.mutable_key()->set_identifier("K-1");
    // The metadata is stored in serialized form in the key's user data. Whether those bytes are
    // decoded depends on the transaction name passed as the second argument, since the packet
    // itself does not say what they hold.
    packet.mutable_key()->set_user_data(changed.SerializeAsString());
    packet.set_total_length(12);
    const std::string named = ATV4MessageDescriptions::descriptionForTransactionPacketMessage(packet, 2, "packet", 0);
    EXPECT_NE(named.find("        user_data (metadata) = {\n            title = \"Next\",\n        },\n"), std::string::npos) << named;
    EXPECT_NE(named.find("    total_length = 12,\n}"), std::string::npos) << named;
    // No packet data has been set yet, so this deeper-indented dump comes from the key's user
    // data, shown undecoded because the name is not 2.
    const std::string other = ATV4MessageDescriptions::descriptionForTransactionPacketMessage(packet, 1, "packet", 0);
    EXPECT_NE(other.find("        packet_data = length "), std::string::npos) << other;
    // These two bytes announce a field of 9 bytes that never comes. With name 2 the packet data
    // should be metadata, so the failed decoding is labelled as a parse error and the raw bytes
    // are still dumped.
    packet.set_packet_data("\x0A\x09");
    const std::string broken = ATV4MessageDescriptions::descriptionForTransactionPacketMessage(packet, 2, "packet", 0);
    EXPECT_NE(broken.find("    packet_data (parse_error) = length 2:"), std::string::npos) << broken;

    atv4::ContentItem item;
    item.set_identifier("I-1");
    item.set_artwork_data(std::string(10, 'x'));
    item.add_sections();
    item.add_sections();
    // Artwork and sections are reduced to a size and a count, which keeps large items from
    // flooding the log.
    EXPECT_EQ(ATV4MessageDescriptions::descriptionForContentItemMessage(item, "content_item", 0),
              "content_item = {\n    identifier = \"I-1\",\n    artwork_data = 10 bytes,\n    sections = 2 sections,\n}");
}

TEST_F(ATV4PluginTest, RemovingTheAppleTVTakesItsSecretKeyOutOfTheSecretStore) {
    constexpr const char* otherPersistent = "0C7E11A2-0000-4000-8000-00000000A7V4";
    const Dictionary record = pluginAppleTVRecord();
    const Dictionary other = pluginAppleTVRecord({{"uuid", "ATV-2"}, {"persistent", otherPersistent}});
    // Two Apple TVs share one room, each with its own saved pairing and, below, its own secret
    // key. The second is there to show that a removal touches only what belongs to the first.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record, other})}})}),
                            {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make({{kPluginPersistent, pluginPairedState()},
                                                                                                   {otherPersistent, pluginPairedState()}})}})}});
    ATV4Plugin::storeClientLTSK(kPluginPersistent, pluginKeyBytes(0x11));
    ATV4Plugin::storeClientLTSK(otherPersistent, pluginKeyBytes(0x12));
    // The plug-in layer has to be hooked in before the device is removed, because the removal is
    // started through the configuration and not through the plug-in.
    ATV4Plugin::installIntoLowerLayers();

    TovrinConfiguration::shared().removeDevice(Value(record), false);
    EXPECT_FALSE(TovrinConfiguration::shared().atv4StateForPersistentUUID(kPluginPersistent));
    // The saved state and the secret key live in different stores, so both are checked. A key left
    // behind would outlast the device it was made for.
    EXPECT_FALSE(ATV4Plugin::storedClientLTSK(kPluginPersistent));
    EXPECT_EQ(ATV4Plugin::storedClientLTSK(otherPersistent), pluginKeyBytes(0x12));
    TovrinApplication::installATV4PluginMaker(nullptr);
    // TearDown clears only the key stored under kPluginPersistent, so the second device's key has
    // to be removed here.
    ATV4Plugin::storeClientLTSK(otherPersistent, {});
}

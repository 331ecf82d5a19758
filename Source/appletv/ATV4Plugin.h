#pragma once
// ATV4Plugin: the session logic behind one Apple TV's command controller. The controller keeps the
// socket, queue and timers; the plug-in runs five stages over that connection, each a small step
// machine with a one-byte counter: probe (device-info exchange), pair (pair-setup with the PIN the
// television shows), login (pair-verify), config (registration messages) and control.
//
//   TovrinApplication::installATV4PluginMaker(ATV4Plugin::pluginForDevice);   // at start-up
//   auto plugin = ATV4Plugin::initWithDevice(record);   // nothing when the record or its saved
//                                                       // pairing state is incomplete
//
// Saved pairing state: "state" → "atv4" → the record's "persistent" value holds "muid", "cpid",
// "spid" and "sltk". The long-term secret key ("cltk") lives in the secret store (0600) under the
// same persistent identifier, never in the synced state part; a state record that still carries
// one has it moved there when the plug-in is made.
//
// Error codes (domain "CommandControllerPluginErrorDomain"): 1 wait for more bytes, 2 pairing is
// needed, 3 ask the user for the PIN, 100 probe, 200 pair, 300 login, 400 config, 500 control.
//
// Pair-setup's SRP proof (three 3072-bit exponentiations) is worked out on a global-queue worker:
// pair step 3 starts it and answers "nothing yet"; the result comes back to the controller's run
// loop, which drives the pair stage again. A reset drops a result that is still on its way.
//
// Threads: every operation runs on the command controller's thread; no locks of its own (only the
// process-wide list of pairings that removals are checked against has one).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appletv/ATV4Framing.h"
#include "appletv/messages/device_info.pb.h"
#include "appletv/messages/envelope.pb.h"
#include "devices/CommandControllerDelegate.h"
#include "platform/Error.h"
#include "platform/Value.h"

class SRPUser;
class Timer;
struct TLV8Context;

// One step of a touch sequence: phase is a virtual touch phase (1 began, 2 moved, 3 stationary,
// 4 ended); delay is the wait after it, in seconds.
struct ATV4Touch {
    double x = 0;
    double y = 0;
    std::int32_t phase = 0;
    double delay = 0;
};

// A touch as the packed touch event carries it: the point, then three values whose low 16 bits
// travel.
struct ATV4TouchPoint {
    float x = 0;
    float y = 0;
};
struct ATV4TouchEvent {
    ATV4TouchPoint point;
    std::uint32_t first = 0;
    std::uint64_t second = 0;
    std::uint32_t third = 0;
};

class ATV4Plugin : public CommandControllerPlugin, public std::enable_shared_from_this<ATV4Plugin> {
public:
    static constexpr const char* errorDomain = "CommandControllerPluginErrorDomain";
    static constexpr std::int64_t errorNeedsMoreInput = 1;
    static constexpr std::int64_t errorNeedsPairing = 2;
    static constexpr std::int64_t errorNeedsUserInput = 3;
    static constexpr std::int64_t errorProbe = 100;
    static constexpr std::int64_t errorPair = 200;
    static constexpr std::int64_t errorLogin = 300;
    static constexpr std::int64_t errorConfig = 400;
    static constexpr std::int64_t errorControl = 500;
    // The highest message type the plug-in knows.
    static constexpr std::uint32_t lastSupportedMessageType = 70;
    // Secret-store service of the long-term secret keys; the account is the persistent identifier.
    static constexpr const char* clientLTSKService = "com.tovrin.atv4.cltk";

    // --- Creation ---
    // Completes and stores the saved pairing state record ("muid", "cpid"), then makes the plug-in.
    static std::shared_ptr<CommandControllerPlugin> pluginForDevice(const Dictionary& device);
    // Installs the maker, and the observer that takes a removed pairing's secret key out of the
    // secret store.
    static void installIntoLowerLayers();
    // Remembers the pairings the configuration holds; deletes the secret keys of remembered ones
    // it no longer holds (run on TovrinDeviceRemovedNotification).
    static void notePairings();
    static void forgetRemovedPairings();
    static std::shared_ptr<ATV4Plugin> initWithDevice(const Value& device);
    static std::string createMeshUUID();               // upper-case
    static std::string createClientDevicePairingID();  // lower-case
    static std::optional<Bytes> storedClientLTSK(std::string_view persistentUUID);
    static bool storeClientLTSK(std::string_view persistentUUID, const Bytes& key);

    // --- The command controller's questions ---
    void pluginDetach() override;
    bool pluginRequiresProbe() override { return true; }
    bool pluginRequiresPairing() override { return true; }
    bool pluginRequiresLogin() override { return true; }
    bool pluginRequiresConfig() override { return true; }
    bool pluginWantsWrite() override { return doesPluginWantWrite(); }
    double pluginCommandTimeoutDuration() override;
    Dictionary device() override { return device_; }
    bool pluginIsProbeComplete() override { return probeStep_ == 3; }
    bool pluginIsPairComplete() override { return pairStep_ == 7; }
    bool pluginIsLoginComplete() override { return verifyStep_ == 5; }
    bool pluginIsConfigComplete() override { return configStep_ == 2; }
    bool pluginHandleProbeExchange(const Value& input, Value* outData, Error* outError) override;
    bool pluginHandlePairExchange(const Value& input, Value* outData, Error* outError) override;
    bool pluginPairProvideUserInput(const std::string& input) override;
    bool pluginHandleLoginExchange(const Value& input, Value* outData, Error* outError) override;
    bool pluginHandleConfigExchange(const Value& input, Value* outData, Error* outError) override;
    std::optional<bool> pluginHandleControllerToHostCommand(const MutableDictionary& command, Array* outHostCommands,
                                                            Error* outError) override;
    std::optional<bool> pluginHandleHostToControllerData(const Value& input, Value* outData, Error* outError) override;
    std::optional<std::uint16_t> pluginShouldReopenForTimeout(bool openCompleted) override;
    void pluginRemoteClosed() override;
    void pluginWriteError(int errnoValue) override;

    // --- Resets ---
    void resetProtocolState();
    void resetPluginStateForTimeout();
    void resetPluginStateForPairing();

    // --- Pair-setup (M1-M6) and pair-verify (M1-M4) ---
    // Serialized plain frames, or nothing.
    std::optional<Bytes> cryptoPairingRequestWithPairSequence(std::uint8_t sequence);
    std::optional<Bytes> cryptoVerifyRequestWithVerifySequence(std::uint8_t sequence);
    // 0 accepted, 1 unparsable, 2 refused.
    std::uint8_t parseCryptoPairingResponse(const Bytes& payload, std::uint8_t sequence);
    std::uint8_t parseCryptoVerifyResponse(const Bytes& payload, std::uint8_t sequence);
    bool savePairingState();
    bool deriveControlSessionKeys();
    // True while the SRP proof is being worked out off the loop.
    bool isComputingSRPProof() const { return srpJob_ != nullptr; }
    // The TLV8 error code of the last refused pairing reply (0 when it carried none).
    std::uint8_t lastPairingErrorCode() const { return lastPairingErrorCode_; }

    // --- Registration, text and voice input (frames are sealed once the session is encrypted) ---
    std::optional<Bytes> commandSetConnectionState(std::int32_t state, Error* outError);
    std::optional<Bytes> commandClientUpdatesConfiguration(Error* outError);
    std::optional<Bytes> commandRegisterHIDDevice(Error* outError);
    std::optional<Bytes> commandRegisterVoiceInputDevice(Error* outError);
    static std::optional<Bytes> audioFormatSettingsPropertyList(Error* outError);
    std::optional<Bytes> commandTextInputMessageWithText(const std::optional<std::string>& text, Error* outError);
    std::optional<Bytes> commandFlushQueuedVoiceInputMessages(bool* outAbandoned, Error* outError);
    // Queues ".SEND VOICE INPUT INTERNAL" on the device's controller 75 ms from now (on the main
    // queue): the flush asks again while the Apple TV is not yet recording.
    void internalNotifyFlushPacketBuffer();
    // The hub records no voice itself: nothing sets this in the hub, the flush reads it.
    bool isRecording() const { return isRecording_; }
    void setIsRecording(bool recording) { isRecording_ = recording; }
    std::int32_t recordingState() const { return recordingState_; }

    // --- Buttons, touches and game controllers ---
    // Event times are monotonic-clock nanoseconds.
    static std::uint64_t commandButtonPressNow();
    static std::uint16_t pageForButton(std::uint16_t button);
    // The 52-byte HID event record.
    static Bytes commandSendHIDEventDataForButton(std::uint16_t button, std::uint64_t time, bool keyDown);
    // A press (down 100 ms ago, up now), a long press (one record), or none for codes it does not know.
    static std::vector<Bytes> commandSendHIDEventDatasForButton(std::int32_t button);
    std::optional<Bytes> commandSendHIDEventData(const Bytes& record, Error* outError);
    std::optional<Bytes> commandSendButtonEvent(std::uint32_t usagePage, std::uint32_t usage, bool buttonDown, Error* outError);
    std::uint64_t virtualDeviceIdFromInputMode(std::uint8_t mode) const;
    std::int32_t virtualTouchEventPhaseFromPhase(std::int32_t phase) const;
    std::optional<Bytes> commandSendVirtualTouchEvent(const ATV4Touch& touch, std::uint8_t inputMode, Error* outError);
    // The same touch as a packed event, and as the registered game controller's digitizer.
    std::optional<Bytes> commandSendPackedVirtualTouchEvent(const ATV4TouchEvent& touch, Error* outError);
    std::optional<Bytes> commandSendGameControllerMessageWithTouch(const ATV4Touch& touch, Error* outError);
    static bool digitizerTouchDownFromPhase(std::int32_t phase);
    // Seconds of the monotonic clock as its event time (nanoseconds).
    static std::uint64_t machTimeForUIEventTimestamp(double seconds);
    std::optional<Bytes> registerGameController(Error* outError);
    // True without a frame when no game controller is registered; clears the stored id.
    bool unregisterGameController(std::optional<Bytes>* outFrame, Error* outError);

    // --- Command translation ---
    // True with the host commands (possibly none), or false with a frame's error.
    bool rewriteControllerCommand(const Dictionary& command, Array* outHostCommands, Error* outError);
    static void rewriteControllerCommandNamesForCommands(MutableArray& commands);
    static std::int32_t commandFromCommandName(std::string_view name);
    static bool isPlaybackCommandName(std::string_view name) { return commandFromCommandName(name) != 0; }
    bool commandSendCommandName(const std::string& name, const std::optional<std::string>& param, bool* outAbandoned,
                                std::optional<Bytes>* outFrame, Error* outError);

    // --- Incoming messages, now-playing state and feedback (ATV4PluginNowPlaying.cpp) ---
    bool parseMediaRemoteMessage(const atv4::MediaRemoteMessage& message, Value* outData, Error* outError);
    void parseSetStateMessage(const atv4::SetStateMessage& message, MutableDictionary& status);
    void logSetStateMessage(const atv4::SetStateMessage& message);
    void parseKeyboardMessage(const atv4::KeyboardMessage& message, MutableDictionary& status);
    bool parseRegisterForGameControllerEvents(std::int32_t inputModeFlags, MutableDictionary* outCommand, Error* outError);
    void handleUpdateState(MutableDictionary& status);
    void handleStoppedState(MutableDictionary& status);
    void handleNowPlayingState(std::uint32_t state);
    std::optional<double> elapsedTime() const;
    void startOrRestartElapsedTimer();
    void stopElapsedTimer();
    void elapsedTimerDidFire();
    bool elapsedTimerRunning() const;
    double elapsedTimerPeriod() const;
    void handleSendCommandCheckElapsedTimer();
    void pushUnsolicitedFeedbackDictionary(const Dictionary& status);
    void pushUnsolicitedFeedbackData(const Value& data);
    std::uint8_t inputMode() const { return inputMode_; }
    const std::optional<std::uint32_t>& hidDeviceIdentifier() const { return hidDeviceIdentifier_; }
    const std::optional<std::uint64_t>& gameControllerId() const { return gameControllerId_; }
    const Dictionary& supportedCommands() const { return supportedCommands_; }

    bool canSendATV4Command(std::int32_t command) const;
    void internalStopRecording();

    // --- Frames ---
    // One finished frame, or nothing; isCryptoError (may be null) becomes true when sealing failed.
    std::optional<Bytes> serializeMessage(const atv4::MediaRemoteMessage* message, bool* isCryptoError);
    std::optional<Bytes> encryptAndEncodeSerializedMessageBytes(const Bytes& serialized, bool* isCryptoError);
    // Replaces inOut with one frame's payload. False without an error code (0) when nothing is at
    // hand; code 1 while the bytes end inside a frame; exchangeError for a malformed prefix.
    bool validateInOutMessageData(Bytes& inOut, std::string_view missingDataDescription, std::int64_t exchangeError, Error* outError);
    bool doesPluginWantWrite() const { return packetBuffer_.holdsWholeFrame(); }
    std::unique_ptr<atv4::MediaRemoteMessage> deserializeMessage(const Bytes& payload);
    // From here on both directions are sealed (pair-verify's session keys).
    void startEncryptedSession(Bytes encryptKey, Bytes decryptKey);

    // --- Device-info probe and client identity ---
    std::string deviceName() const;
    std::string localizedModelName() const;
    std::string systemBuildVersion() const;
    std::string applicationBundleIdentifier() const;
    std::string applicationBundleVersion() const;
    std::uint64_t protocolVersion() const { return 1; }
    std::string serverUUID() const;
    std::optional<Bytes> deviceInfoRequest();
    // 0 the expected Apple TV; 1 unparsable; 2 refused; 3 another Apple TV.
    std::uint8_t parseDeviceInfoResponse(const Bytes& payload);
    bool isAtLeastSystemBuildVersion(std::string_view reference) const;
    bool isSupportedMessageType(std::int32_t type) const { return type < maxSupportedMessageType_; }
    // Negative, zero or positive as a is before, the same as or after b; digit runs by their value.
    static int compareBuildVersions(std::string_view a, std::string_view b);

    // The stage's error, with the same text as an error line. Always false.
    static bool failWithLine(std::string_view method, Error* outError, std::int64_t code, const std::string& description);

    // --- State the stages share (read by tests and the later stages) ---
    std::uint8_t probeStep() const { return probeStep_; }
    std::uint8_t pairStep() const { return pairStep_; }
    std::uint8_t verifyStep() const { return verifyStep_; }
    std::uint8_t configStep() const { return configStep_; }
    std::uint8_t controlState() const { return controlState_; }
    // Time-outs since the Apple TV last answered a probe.
    std::uint32_t timeouts() const { return timeouts_; }
    const std::string& meshUUID() const { return meshUUID_; }
    const std::string& clientDevicePairingID() const { return clientDevicePairingID_; }
    const std::optional<std::string>& serverDevicePairingID() const { return serverDevicePairingID_; }
    bool hasPairingKeys() const { return !clientLTSK_.empty() && !clientLTPK_.empty() && !serverLTPK_.empty(); }
    const std::string& requestUUID() const { return requestUUID_; }
    std::int32_t maxSupportedMessageType() const { return maxSupportedMessageType_; }
    const std::optional<std::string>& serverSystemBuildVersion() const { return serverSystemBuildVersion_; }
    void setSupportedCommands(Dictionary commands) { supportedCommands_ = std::move(commands); }
    void setHidDeviceIdentifier(std::optional<std::uint32_t> identifier);
    void setStepsForTesting(std::uint8_t probe, std::uint8_t pair, std::uint8_t verify, std::uint8_t config, std::uint8_t control);

    ~ATV4Plugin() override;
    ATV4Plugin(const ATV4Plugin&) = delete;
    ATV4Plugin& operator=(const ATV4Plugin&) = delete;

private:
    ATV4Plugin();
    static void observePairingRemovals();

    static bool fail(Error* outError, std::int64_t code, std::string description);
    // One frame of the input for a step that waits for a reply; false ends the step (with
    // *result the handler's answer).
    bool takeReply(const Value& input, std::string_view description, std::int64_t exchangeError, Bytes& payload, Error* outError,
                   bool* result);
    // Drops the four pairing values when only some of them are present, or a key is not 32 bytes.
    void checkLoadedPairingState();

    std::optional<Bytes> frameForMessage(atv4::MediaRemoteMessage& message, atv4::MediaRemoteMessage::MessageType type, Error* outError,
                                         bool alwaysSetError);
    bool appendButtonPress(const Dictionary& command, std::int32_t button, MutableArray& hostCommands, Error* outError);
    bool appendLongPress(const Dictionary& command, const std::string& name, MutableArray& hostCommands, Error* outError);
    bool appendGesture(const Dictionary& command, const std::string& name, MutableArray& hostCommands, Error* outError);
    bool failAfterPairingAttempt(Error* outError, const std::string& description);
    bool restartPairSetup(Value* outData, Error* outError);

    // Pairing internals (ATV4PluginPairing.cpp).
    struct SRPJob;
    std::uint8_t validateCryptoResponse(const Bytes& payload, const char* operation, unsigned messageNumber, Bytes& outTLV8);
    std::uint8_t validatePairingData(const Bytes& data, const char* operation, unsigned messageNumber, TLV8Context& outContext);
    std::optional<Bytes> cryptoPairingEnvelope(const Bytes& tlv8, bool startsPairSetup, std::int32_t operation);
    std::optional<Bytes> cryptoPairingM1Data();
    std::optional<Bytes> cryptoPairingM3Data();
    std::optional<Bytes> cryptoPairingM5Data();
    std::uint8_t validateCryptoPairingDataM2(const TLV8Context& context);
    std::uint8_t validateCryptoPairingDataM4(const TLV8Context& context);
    std::uint8_t validateCryptoPairingDataM6(const TLV8Context& context);
    std::optional<Bytes> cryptoVerifyM1Data();
    std::optional<Bytes> cryptoVerifyM3Data();
    std::uint8_t validateCryptoVerifyDataM2(const TLV8Context& context);
    std::uint8_t validateCryptoVerifyDataM4(const TLV8Context& context);
    // Starts the SRP proof on a worker; false (with the line logged) when it cannot start.
    bool startSRPProof();
    void finishSRPProof(const std::shared_ptr<SRPJob>& job);
    // Forgets every pairing and verify working value (a reset, a new attempt).
    void clearPairingWorkingValues();

    Dictionary device_ = Dictionary::make();
    std::string meshUUID_;
    std::string clientDevicePairingID_;
    std::optional<std::string> serverDevicePairingID_;
    Bytes clientLTSK_;
    Bytes clientLTPK_;
    Bytes serverLTPK_;
    std::string requestUUID_;

    std::uint8_t probeStep_ = 0;
    std::uint8_t pairStep_ = 0;
    std::uint8_t verifyStep_ = 0;
    std::uint8_t configStep_ = 0;
    std::uint8_t controlState_ = 0;
    std::uint32_t timeouts_ = 0;

    // Pair-setup and pair-verify working values; the PIN and secrets never reach a log line.
    std::optional<std::string> pin_;
    bool pinRefused_ = false;
    // PINs the Apple TV refused (or texts that were no PIN) since the connection opened.
    std::uint8_t wrongPINs_ = 0;
    Bytes salt_, B_, A_, M1_, M2_, K_, pairServerInfoSignature_;
    std::unique_ptr<SRPUser> srpUser_;
    std::shared_ptr<SRPJob> srpJob_;
    std::optional<std::string> srpFailure_;
    Bytes clientSVSK_, clientSVPK_, serverSVPK_, sessionVerifySharedSecret_, verifyServerInfoSignature_;
    Bytes encryptSessionKey_, decryptSessionKey_;
    std::uint8_t lastPairingErrorCode_ = 0;
    bool verifyIdentityRefused_ = false;

    ATV4FrameReader packetBuffer_;
    std::optional<ATV4SessionCipher> sessionCipher_;

    std::int32_t maxSupportedMessageType_ = 0;
    std::optional<std::string> serverSystemBuildVersion_;
    std::optional<std::uint32_t> hidDeviceIdentifier_;
    std::optional<std::uint64_t> gameControllerId_;
    std::uint8_t inputMode_ = 0;
    Dictionary supportedCommands_ = Dictionary::make();
    std::uint64_t gameControllerLastId_ = 0;
    std::int32_t recordingState_ = 0;
    bool isRecording_ = false;

    // Now playing: stored values (absent until reported) and the elapsed-time timer.
    std::optional<std::string> title_, artist_, album_;
    std::optional<Bytes> artwork_;
    std::optional<double> duration_, elapsedTimeBase_, timestamp_;
    std::optional<float> playbackRate_;
    std::optional<std::uint32_t> mediaPlayState_, repeatState_, shuffleState_;
    std::shared_ptr<Timer> elapsedTimer_;
};

#pragma once
// ChromecastPlugin: drives a cast device over the cast channel for the device connection engine.
// The engine owns the socket (TLS when the code set's metadata asks for it, trusted as the device
// link trusts devices on the home network); the plug-in turns commands into frames and reads the
// frames that come back.
//
//   Frame: 4-byte big-endian length N, then one CastMessage (CastChannel.proto) of N bytes, at
//   most maximumMessageLength: a longer announced frame ends the connection.
//   Every message sent: protocol 0, "sender-0" → "receiver-0", a pretty-printed JSON text payload.
//
// One connection: CONNECT (connection namespace) as soon as it is open; then a ".PING INTERNAL"
// command every 5 s becomes a PING (heartbeat namespace); ".STATUS INTERNAL" a GET_STATUS,
// "POWER ON" and "CAST POWER ON" a LAUNCH of the default receiver application (receiver
// namespace); GET_STATUS and LAUNCH carry request ids counting up from 42. PONG and RECEIVER_STATUS
// replies are logged; the device yields no feedback.
//
// Every end of a connection (the device's close, a write error, a time-out, a reply the plug-in
// refuses) puts it back to unconfigured, so the next connection starts with CONNECT again. The
// first three connect time-outs in a row reopen; an opened connection starts the count again.
//
// Threads: the engine calls it on the controller's thread, and the ping timer ticks there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/CommandControllerDelegate.h"
#include "platform/Value.h"

class Timer;

class ChromecastPlugin final : public CommandControllerPlugin, public std::enable_shared_from_this<ChromecastPlugin> {
public:
    static constexpr const char* errorDomain = "CommandControllerPluginErrorDomain";
    static constexpr std::int64_t errorNeedsMoreInput = 1;
    static constexpr std::int64_t errorConfiguration = 400;
    static constexpr std::int64_t errorMessage = 500;
    // Cast messages are small (a receiver status is a few KB); the protocol allows 4 GiB lengths.
    static constexpr std::uint32_t maximumMessageLength = 64 * 1024;
    static constexpr double pingInterval = 5.0;
    static constexpr unsigned maximumTimeoutReopens = 3;
    static constexpr std::uint64_t firstRequestId = 42;

    // Nothing for an empty record.
    static std::shared_ptr<ChromecastPlugin> initWithDevice(const Dictionary& device);
    // Makes the application's cast plug-ins ChromecastPlugin objects; called once at start-up.
    static void installIntoLowerLayers();

    void pluginDetach() override;
    bool pluginRequiresProbe() override { return false; }
    bool pluginRequiresPairing() override { return false; }
    bool pluginRequiresLogin() override { return false; }
    bool pluginRequiresConfig() override { return true; }
    bool pluginWantsWrite() override;
    double pluginCommandTimeoutDuration() override;
    Dictionary device() override { return device_; }
    bool pluginIsConfigComplete() override { return configStep_ == 1; }
    bool pluginHandleConfigExchange(const Value& input, Value* outData, Error* outError) override;
    std::optional<bool> pluginHandleControllerToHostCommand(const MutableDictionary& command, Array* outHostCommands, Error* outError) override;
    std::optional<bool> pluginHandleHostToControllerData(const Value& input, Value* outData, Error* outError) override;
    std::optional<std::uint16_t> pluginShouldReopenForTimeout(bool openCompleted) override;
    void pluginRemoteClosed() override { resetPluginStateForTimeout(); }
    void pluginWriteError(int errnoValue) override;

    // The frames of the four requests (nothing when one cannot be built).
    std::optional<Bytes> connectRequest();
    std::optional<Bytes> getPingRequest();
    std::optional<Bytes> getStatusRequest();
    std::optional<Bytes> getWakeRequest();
    static std::string payloadTypeStringFromPayloadType(int payloadType);

    std::uint8_t configStep() const { return configStep_; }
    std::uint32_t timeouts() const { return timeouts_; }
    std::uint64_t requestId() const { return requestId_; }
    bool pingTimerRunning() const;
    // Messages received and parsed since creation (replies, pongs, the device's own requests).
    std::uint64_t messagesReceived() const { return messagesReceived_; }

    explicit ChromecastPlugin(Dictionary device);
    ~ChromecastPlugin() override;

private:
    void resetPluginStateForTimeout();
    std::optional<Bytes> request(const char* nameSpace, Dictionary payload);
    bool parseCastMessage(const Bytes& payload, Error* outError);
    void startPingTimer();
    void stopPingTimer();
    void pingTimerFired();

    Dictionary device_;
    std::uint8_t configStep_ = 0;
    std::uint32_t timeouts_ = 0;
    std::optional<Bytes> packetBuffer_;
    std::uint64_t requestId_ = firstRequestId;
    std::shared_ptr<Timer> pingTimer_;
    std::uint64_t messagesReceived_ = 0;
};

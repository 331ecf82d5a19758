// ATV4Plugin: frames out and in (plain, or sealed once the session is encrypted), the device-info
// probe and the identity the hub reports about itself.
#include <cctype>

#include "appletv/ATV4Log.h"
#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4Plugin.h"
#include "appletv/ATV4ValueNames.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "config/TovrinApplication.h"
#include "foundation/StringDisplay.h"

// --- Frames ----------------------------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::serializeMessage(const atv4::MediaRemoteMessage* message, bool* isCryptoError) {
    // The steps run in a fixed order: protobuf encoding first, then sealing and framing in
    // encryptAndEncodeSerializedMessageBytes. isCryptoError is written only by that second step,
    // so a missing message or a failed encode returns nullopt with the flag untouched, and a
    // caller has to initialise it before the call.
    static constexpr const char* method = "serializeMessage";
    if (!message) return ATV4LogMessage(ATV4LogLevelWarning, false, method, "missing message"), std::nullopt;
    std::optional<Bytes> serialized = MediaRemoteEnvelope::encode(*message);
    if (!serialized) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to serialize message"), std::nullopt;
    return encryptAndEncodeSerializedMessageBytes(*serialized, isCryptoError);
}

// Returns one complete frame, a varint length followed by the payload. controlState_ alone decides
// whether the payload is sealed: in state 1 a missing cipher, a failed seal or an empty result
// yields nullopt, and there is no fallback to sending the plain bytes.
std::optional<Bytes> ATV4Plugin::encryptAndEncodeSerializedMessageBytes(const Bytes& serialized, bool* isCryptoError) {
    static constexpr const char* method = "encryptAndEncodeSerializedMessageBytes";
    Bytes payload;
    if (controlState_ == 1) {
        // Only plain frames are dumped: a sealed session's plaintext stays out of the log.
        std::optional<Bytes> sealed = sessionCipher_ ? sessionCipher_->seal(serialized) : std::nullopt;
        if (!sessionCipher_) ATV4LogMessage(ATV4LogLevelError, false, "controlEncryptControllerData", "missing key");
        if (!sealed) {
            // The flag is optional, as deviceInfoRequest passes nullptr through serializeMessage.
            // It is only ever set to true here and never cleared, which lets a caller tell a
            // sealing failure from an encoding failure.
            if (isCryptoError) *isCryptoError = true;
            return std::nullopt;
        }
        if (sealed->empty()) {
            ATV4LogMessage(ATV4LogLevelError, false, method, "missing encrypted message");
            if (isCryptoError) *isCryptoError = true;
            return std::nullopt;
        }
        payload = std::move(*sealed);
    } else {
        // The dump is built only when debug lines are written: its argument would cost every frame.
        if (ATV4LogWritten(ATV4LogLevelDebug)) ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@", stringWithHexData(serialized));
        payload = serialized;
    }
    // The length is taken from the payload after sealing, so it counts the bytes that really
    // follow the prefix and not the plaintext, whose size can differ.
    Bytes frame = ATV4VarintWrite(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// inOut carries the newly received bytes in and one frame's payload out. The payload is not
// decrypted here; deserializeMessage does that. On every false return inOut is empty, and outError
// tells the cases apart: it stays untouched when there was nothing to read, holds
// errorNeedsMoreInput while a frame is incomplete, and holds the caller's exchangeError when the
// frame is malformed.
bool ATV4Plugin::validateInOutMessageData(Bytes& inOut, std::string_view missingDataDescription, std::int64_t exchangeError, Error* outError) {
    static constexpr const char* method = "validateInOutMessageData";
    ATV4FrameReader::Taken taken = packetBuffer_.takeFrame(inOut);
    // Cleared before the outcome is looked at, so that no failing path can hand the raw input back
    // as if it were a payload. The bytes were already given to packetBuffer_ on the line above.
    inOut.clear();
    switch (taken.outcome) {
    case ATV4FrameReader::Outcome::Nothing:
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "missing data for %@", std::string(missingDataDescription));
        return false;
    case ATV4FrameReader::Outcome::NeedMore:
        // A missing count of 0 here does not mean the frame is complete: the length prefix itself
        // is still unfinished, so the number of bytes to wait for is not yet known.
        if (taken.missing == 0) {
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "varint continue");
        } else {
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "protobuf continue: %llu bytes needed", static_cast<unsigned long long>(taken.missing));
        }
        // Reported through fail like an error, but under its own code, so a caller can go on
        // reading instead of giving up on the exchange.
        return fail(outError, errorNeedsMoreInput, "waiting for the rest of the frame");
    case ATV4FrameReader::Outcome::Malformed:
        // varintResult 1 is reported as a frame that is too long; other values are reported as a
        // parse error with the number in the text. Both end in exchangeError.
        if (taken.varintResult == 1) {
            ATV4LogMessage(ATV4LogLevelError, false, method, "frame too long");
            return fail(outError, exchangeError, "frame too long");
        }
        ATV4LogMessage(ATV4LogLevelError, false, method, "varint parse error: %d", taken.varintResult);
        return fail(outError, exchangeError, stringWithFormat("varint parse error: %d", taken.varintResult));
    case ATV4FrameReader::Outcome::Frame: break;
    }
    if (taken.extra > 0) {
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "protobuf enqueue: %llu extra bytes", static_cast<unsigned long long>(taken.extra));
    }
    inOut = std::move(taken.payload);
    return true;
}

// Switches both directions at once: from here on outgoing frames are sealed and incoming payloads
// are opened. Any frame that must travel plain has to be serialized before this call. The cipher
// is put in place before the state changes, because state 1 without a cipher makes both directions
// fail with "missing key".
void ATV4Plugin::startEncryptedSession(Bytes encryptKey, Bytes decryptKey) {
    sessionCipher_.emplace(std::move(encryptKey), std::move(decryptKey));
    controlState_ = 1;
}

namespace {

// Builds the envelope's debug text from the fields that are present. The auth token is replaced by
// a fixed marker, so the line shows that a token came without writing it to the log; keep that
// when adding fields.
std::string atv4PluginEnvelopeDescription(const atv4::MediaRemoteMessage& message) {
    std::string text = "media_remote_message = {\n";
    if (message.has_type()) {
        text += stringWithFormat("    type = %u (0x%x) \"%@\",\n", unsigned(message.type()), unsigned(message.type()),
                                 ATV4ValueNames::stringFromMediaRemoteMessageType(message.type()));
    }
    if (message.has_identifier()) text += stringWithFormat("    identifier = %s\n", message.identifier().c_str());
    if (message.has_auth_token()) text += "    auth_token = \"<redacted>\",\n";
    if (message.has_error_code()) {
        const auto code = static_cast<std::uint32_t>(message.error_code());
        text += stringWithFormat("    error_code = %u (0x%x) \"%@\",\n", code, code, ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(code));
    }
    if (message.has_timestamp()) text += stringWithFormat("    timestamp = %llu,\n", static_cast<unsigned long long>(message.timestamp()));
    return text + "}";
}

}  // namespace

// The counterpart of serializeMessage for a payload whose length prefix is already removed. A null
// result covers a missing key, a failed open, an empty plaintext and an undecodable message alike;
// the caller cannot tell which, only the log can.
std::unique_ptr<atv4::MediaRemoteMessage> ATV4Plugin::deserializeMessage(const Bytes& payload) {
    static constexpr const char* method = "deserializeMessage";
    Bytes plain;
    if (controlState_ == 1) {
        std::optional<Bytes> opened = sessionCipher_ ? sessionCipher_->open(payload) : std::nullopt;
        if (!sessionCipher_) ATV4LogMessage(ATV4LogLevelError, false, "controlDecryptHostData", "missing key");
        if (!opened) return nullptr;
        if (opened->empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing decrypted message"), nullptr;
        plain = std::move(*opened);
    } else {
        plain = payload;
    }
    std::unique_ptr<atv4::MediaRemoteMessage> message = MediaRemoteEnvelope::decode(plain);
    if (!message) {
        // A sealed frame's plaintext is never dumped; its length is enough to find it.
        const std::string shown = controlState_ == 1 ? stringWithFormat("%zu decrypted bytes", plain.size()) : stringWithHexData(plain);
        ATV4LogMessage(ATV4LogLevelError, false, method, "unable to deserialize message: %@", shown);
        return nullptr;
    }
    // Everything below only produces debug lines, so the message is returned early when those are
    // not written. Work that must happen for each message belongs above this line.
    if (!ATV4LogWritten(ATV4LogLevelDebug)) return message;
    ATV4LogMessage(ATV4LogLevelDebug, false, method, "%@", atv4PluginEnvelopeDescription(*message));
    // A message without a type still decodes and is returned; it is only logged in more detail. In
    // a sealed session that detail is again just the length.
    if (!message->has_type() || message->type() == 0) {
        const std::string shown = controlState_ == 1 ? stringWithFormat("%zu decrypted bytes", plain.size()) : stringWithHexData(plain);
        ATV4LogMessage(ATV4LogLevelDebug, false, method, "unknown message data %@", shown);
    }
    return message;
}

// --- Client identity -------------------------------------------------------------------------------

namespace {

// Supplies the fallback only for an empty value and logs a warning each time it does, so the
// identity fields built from it are not empty. A wrong but non-empty value passes through
// unchanged.
std::string atv4PluginIdentity(std::string value, const char* fallback, const char* warning) {
    if (!value.empty()) return value;
    ATV4LogMessage(ATV4LogLevelWarning, false, "clientIdentity", "%s", warning);
    return fallback;
}

}  // namespace

std::string ATV4Plugin::deviceName() const {
    return atv4PluginIdentity(TovrinApplication::shared().deviceNameCleanType(0), "Veltis Control", "missing device name");
}

std::string ATV4Plugin::localizedModelName() const {
    return atv4PluginIdentity(TovrinApplication::shared().platformModel(), "iPhone", "missing localized model name");
}

std::string ATV4Plugin::systemBuildVersion() const {
    return atv4PluginIdentity(TovrinApplication::shared().platformBuild(), "13F69", "missing system build version");
}

std::string ATV4Plugin::applicationBundleIdentifier() const {
    return atv4PluginIdentity(TovrinApplication::shared().applicationBundleID(), "com.tovrin.handset", "missing application bundle identifier");
}

std::string ATV4Plugin::applicationBundleVersion() const {
    return atv4PluginIdentity(TovrinApplication::shared().applicationVersion(), "5.0.0", "missing application bundle version");
}

// The identifier stored for this device under "persistent", or an empty string when none is
// stored. parseDeviceInfoResponse compares the server's answer with it.
std::string ATV4Plugin::serverUUID() const { return device_.stringForKey("persistent").value_or(""); }

// --- Device-info probe -----------------------------------------------------------------------------

std::optional<Bytes> ATV4Plugin::deviceInfoRequest() {
    // Builds the probe whose answer parseDeviceInfoResponse checks. It goes through
    // serializeMessage, so it is plain or sealed according to the session state at the time of the
    // call.
    atv4::MediaRemoteMessage message;
    // The sub-message belongs to message, which stays on the stack until it has been serialized;
    // the pointer must not be kept beyond this method.
    atv4::DeviceInfoMessage* info = message.mutable_device_info_message();
    info->set_unique_identifier(meshUUID_);
    info->set_name(deviceName());
    info->set_localized_model_name(localizedModelName());
    info->set_system_build_version(systemBuildVersion());
    info->set_application_bundle_identifier(applicationBundleIdentifier());
    info->set_application_bundle_version(applicationBundleVersion());
    info->set_protocol_version(protocolVersion());
    info->set_last_supported_message_type(lastSupportedMessageType);
    ATV4LogMessage(ATV4LogLevelInfo, false, "deviceInfoRequest", "%@",
                   ATV4MessageDescriptions::descriptionForDeviceInfo(*info, "device info request", 0, false));
    message.set_type(atv4::MediaRemoteMessage::DeviceInfo);
    // The response has to repeat this identifier, as parseDeviceInfoResponse rejects any other.
    // requestUUID_ must therefore not change between sending the probe and parsing its answer.
    message.set_identifier(requestUUID_);
    message.set_error_code(0);
    // No flag is asked for, so a sealing failure and an encoding failure both show up here as a
    // plain nullopt.
    return serializeMessage(&message, nullptr);
}

// Result codes: 0 for the expected server, 1 for bytes that do not decode, 2 for a decoded answer
// that is rejected, and 3 for an acceptable answer whose UUID differs from the stored one. The
// payload is decoded directly, without the session cipher, so it has to be plain.
std::uint8_t ATV4Plugin::parseDeviceInfoResponse(const Bytes& payload) {
    static constexpr const char* method = "parseDeviceInfoResponse";
    std::unique_ptr<atv4::MediaRemoteMessage> message = MediaRemoteEnvelope::decode(payload);
    if (!message) return ATV4LogMessage(ATV4LogLevelError, false, method, "unable to parse message: %@", stringWithHexData(payload)), 1;
    ATV4LogMessage(ATV4LogLevelDebug, false, method,
                   "device info response: identifiers: {\n    request identifier = %@,\n    response identifier = %s,\n}", requestUUID_,
                   message->identifier().c_str());
    if (message->identifier() != requestUUID_) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "request UUID mismatch (%@ != %@)", message->identifier(), requestUUID_);
        return 2;
    }
    const auto errorCode = static_cast<std::uint32_t>(message->error_code());
    if (errorCode != 0) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unexpected error: %u (%@)", errorCode,
                       ATV4ValueNames::stringFromMediaRemoteMessageErrorCode(errorCode));
        return 2;
    }
    if (message->type() != atv4::MediaRemoteMessage::DeviceInfo) {
        ATV4LogMessage(ATV4LogLevelWarning, false, method, "unexpected sub-message type: %u (%@)", unsigned(message->type()),
                       ATV4ValueNames::stringFromMediaRemoteMessageType(message->type()));
        return 2;
    }
    const atv4::DeviceInfoMessage& info = message->device_info_message();
    ATV4LogMessage(ATV4LogLevelInfo, false, method, "%@", ATV4MessageDescriptions::descriptionForDeviceInfo(info, "probe found device_info", 0, true));
    if (info.has_last_supported_message_type()) {
        const std::uint32_t last = info.last_supported_message_type();
        if (last > lastSupportedMessageType) {
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "server reports additional unsupported message types: %u > %u", last,
                           lastSupportedMessageType);
        }
        // Stored before the UUID and protocol checks below, so a response that ends in 2 or 3
        // there can still have updated this value and the build version.
        maxSupportedMessageType_ = static_cast<std::int32_t>(last);
        // The build is taken only together with a last supported message type. A response that
        // lacks that type leaves the earlier build in place, and isAtLeastSystemBuildVersion keeps
        // answering from it.
        if (info.has_system_build_version()) serverSystemBuildVersion_ = info.system_build_version();
    }
    // Checked before the comparison with serverUUID, which is empty when nothing is stored.
    // Without this check, an empty UUID from the server would match an empty stored one and count
    // as the expected device.
    if (info.unique_identifier().empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing server UUID"), 2;
    if (info.protocol_version() != protocolVersion()) {
        ATV4LogMessage(ATV4LogLevelError, false, method, "unsupported protocol version: %llu",
                       static_cast<unsigned long long>(info.protocol_version()));
        return 2;
    }
    if (info.unique_identifier() == serverUUID()) return 0;
    ATV4LogMessage(ATV4LogLevelInfo, false, method, "server UUID mismatch {\n    devicePersistent = %@,\n    serverUUID = %@,\n}", serverUUID(),
                   info.unique_identifier());
    return 3;
}

// --- Build versions ----------------------------------------------------------------------------------

int ATV4Plugin::compareBuildVersions(std::string_view a, std::string_view b) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Digit runs compare by value: leading zeros are skipped, then the longer run is larger.
            std::size_t runA = i;
            std::size_t runB = j;
            while (runA < a.size() && isDigit(a[runA])) ++runA;
            while (runB < b.size() && isDigit(b[runB])) ++runB;
            std::string_view digitsA = a.substr(i, runA - i);
            std::string_view digitsB = b.substr(j, runB - j);
            while (digitsA.size() > 1 && digitsA.front() == '0') digitsA.remove_prefix(1);
            while (digitsB.size() > 1 && digitsB.front() == '0') digitsB.remove_prefix(1);
            // No run is converted to an integer, so its length cannot overflow. With leading zeros
            // gone, a longer run is a larger number, and runs of equal length order correctly as
            // text.
            if (digitsA.size() != digitsB.size()) return digitsA.size() < digitsB.size() ? -1 : 1;
            if (const int order = digitsA.compare(digitsB); order != 0) return order < 0 ? -1 : 1;
            i = runA;
            j = runB;
            continue;
        }
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One string has ended and all before it was equal, so the one with characters left is larger:
    // "16L226a" comes after "16L226".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// An unknown or empty build answers false, so callers treat such a server as older than the
// reference. With reference "16L226" a server on "16M1" gives true, because L sorts before M and
// the comparison returns -1.
bool ATV4Plugin::isAtLeastSystemBuildVersion(std::string_view reference) const {
    if (!serverSystemBuildVersion_ || serverSystemBuildVersion_->empty() || reference.empty()) return false;
    return compareBuildVersions(reference, *serverSystemBuildVersion_) <= 0;
}

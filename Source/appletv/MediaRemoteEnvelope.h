#pragma once
// MediaRemoteEnvelope: the one message the hub and an Apple TV exchange, atv4::MediaRemoteMessage,
// its encoding into a frame payload and its decoding from one.
//
//   atv4::MediaRemoteMessage message;
//   message.set_type(atv4::MediaRemoteMessage::CryptoPairing);
//   message.set_error_code(0);
//   message.mutable_crypto_pairing_message()->set_pairing_data(tlv);
//   std::optional<Bytes> payload = MediaRemoteEnvelope::encode(message);
//
//   std::unique_ptr<atv4::MediaRemoteMessage> received = MediaRemoteEnvelope::decode(payload);
//   MediaRemoteEnvelope::typeDisplayName(received->type())   // "CryptoPairing"
//
// A payload is outside input: one longer than maximumPayloadLength, nested deeper than the
// protobuf runtime's limit (100) or malformed gives nothing and one log line, never an exception.
// Unknown fields and enum values outside their sets are kept and written back, as proto2 does.
//
// Any thread; a message object is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "appletv/messages/envelope.pb.h"
#include "platform/Value.h"

class MediaRemoteEnvelope {
public:
    static constexpr std::size_t maximumPayloadLength = 64 * 1024 * 1024;

    static std::optional<Bytes> encode(const atv4::MediaRemoteMessage& message);
    static std::unique_ptr<atv4::MediaRemoteMessage> decode(const Bytes& payload);
    static std::unique_ptr<atv4::MediaRemoteMessage> decode(const std::uint8_t* bytes, std::size_t length);

    // The name the log gives a message type; "UndocumentedType" for numbers that are not types.
    static std::string_view typeDisplayName(int type);
    // The envelope field that carries the sub-message of a type, or nothing for types without one.
    static std::optional<int> subMessageFieldNumber(int type);
};

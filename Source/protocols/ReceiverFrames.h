#pragma once
// Cutting receiver byte streams into frames: what the front of a device's buffer holds, and how
// many bytes that is. No decoding and no state: the caller consumes what a cut says and asks again,
// so the same bytes give the same frames however they were delivered.
//
// eISCP (Onkyo, Integra):  "ISCP", header size, data size n, version (big-endian, 16 bytes), n bytes.
//   nextEISCPFrame(buffer) -> Wait      fewer than 21 bytes, or a frame still arriving
//                             Frame     a whole frame of `consumed` bytes; `message` is its data
//                             Skip      `consumed` bytes that are no frame: bytes before the next
//                                       "ISCP", a frame announcing more than maximumEISCPMessage,
//                                       or a frame cut short by the start of the next one
// Sony receiver: STX 0x02, count c, then c + 1 bytes; single bytes 0xFD/0xFE (ACK/NACK), 0xFF (on).
//   nextSonyReceiverFrame(buffer) -> Wait, Ack, On, Frame (`consumed` = c + 3), or Skip (bytes up to
//   the next byte that can start one of those).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct ReceiverFrameCut {
    enum class Kind { Wait, Frame, Skip, Ack, On };
    Kind kind = Kind::Wait;
    std::size_t consumed = 0;
    const char* reason = "";  // Skip: why, for the log
};

inline constexpr std::size_t eiscpHeaderSize = 16;
inline constexpr std::size_t eiscpMinimumBuffer = 21;
// Larger announced messages are not waited for: a peer cannot make the hub hold an unbounded frame.
inline constexpr std::uint32_t maximumEISCPMessage = 64 * 1024;

ReceiverFrameCut nextEISCPFrame(std::span<const std::uint8_t> buffer);
// The data size of the eISCP frame at the front (the buffer must hold its header).
std::uint32_t eiscpDataSize(std::span<const std::uint8_t> buffer);
// The message of a whole eISCP frame as text: UTF-8, or Latin-1 when it is not UTF-8.
std::string eiscpMessage(std::span<const std::uint8_t> frame);

inline constexpr std::size_t sonyMinimumBuffer = 6;
ReceiverFrameCut nextSonyReceiverFrame(std::span<const std::uint8_t> buffer);

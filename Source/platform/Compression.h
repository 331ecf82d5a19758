#pragma once
// Compression: gzip and zlib streams through zlib.
//
//   auto packed = gzipCompress(bytes, &error);       // one gzip member, readable by `gzip -d`
//   auto plain = gzipDecompress(packed, &error);     // every member of a (possibly multi-member) file
//   auto body = zlibDecompress(httpBody, &error);    // zlib-wrapped or raw deflate ("deflate" bodies)
//
// Empty input
//   An empty buffer compresses to nothing and decompresses to nothing: every function returns
//   std::nullopt for empty input and leaves *error untouched, so a caller that needs to tell the
//   cases apart checks the input's size.
//
// Failures
//   Corrupt, truncated or trailing data is a failure, never a short success: std::nullopt and an
//   Error in kCompressionErrorDomain ("TovrinCompression") with one of the codes below.
//   gzipDecompress skips zero bytes padding the end of a file, as gzip does.
//
// Size caps
//   Every decompressor takes the largest output it will produce (unlimited when not given). A
//   stream that would inflate past it fails with CompressionErrorTooLarge as soon as the cap is
//   crossed, having held no more than the cap: a small body from a peer cannot become gigabytes.
//     auto body = decompressGzipOrZlib(httpBody, 64 << 20, &error);
//
// Output is inflated a piece at a time into a small scratch buffer and appended: the result grows
// geometrically from an estimate bounded by the cap, and no byte is written twice to zero it first.
//
// Large buffers
//   reserveWithHugePages(bytes, capacity) grows a buffer that is about to be filled with megabytes
//   (inflated output, a downloaded body), keeping its contents. The new memory is advised to use
//   huge pages before anything touches it, so that filling it faults 2 MiB at a time instead of
//   4 KiB: on a virtual machine, first touches of fresh 4 KiB pages can cost more than the work.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* kCompressionErrorDomain = "TovrinCompression";
enum CompressionErrorCode : std::int64_t {
    CompressionErrorCorrupt = 1,    // not a stream of the expected kind, or its checksum fails
    CompressionErrorTruncated = 2,  // the stream ends before its end marker
    CompressionErrorResource = 3,   // zlib could not allocate or start
    CompressionErrorTooLarge = 4,   // the output would exceed the caller's cap
};

inline constexpr std::size_t kCompressionUnlimited = static_cast<std::size_t>(-1);

// zlib's levels: 1 fastest to 9 smallest; the default (6) is zlib's balance of the two.
inline constexpr int kCompressionLevelDefault = -1;
inline constexpr int kCompressionLevelBest = 9;

std::optional<Bytes> gzipCompress(const Bytes& data, Error* error = nullptr,  // one gzip member
                                  int level = kCompressionLevelDefault);
std::optional<Bytes> gzipDecompress(const Bytes& data, Error* error = nullptr,  // all members; truncated or corrupt -> nothing + error
                                   std::size_t maximumLength = kCompressionUnlimited);
std::optional<Bytes> zlibCompress(const Bytes& data, Error* error = nullptr);    // zlib-wrapped deflate
std::optional<Bytes> zlibDecompress(const Bytes& data, Error* error = nullptr,  // zlib-wrapped or raw deflate (HTTP "deflate" bodies)
                                   std::size_t maximumLength = kCompressionUnlimited);
// A gzip file (by its 1F 8B signature) or a zlib stream (by its header); anything else is
// CompressionErrorCorrupt. What an HTTP client meets in a body it did not ask to be left packed.
std::optional<Bytes> decompressGzipOrZlib(const Bytes& data, std::size_t maximumLength, Error* error = nullptr);

// At least `capacity` bytes of room (never shrinks); see Large buffers.
void reserveWithHugePages(Bytes& bytes, std::size_t capacity);

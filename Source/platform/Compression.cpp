#include "platform/Compression.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>

#include <sys/mman.h>
#include <zlib.h>

namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kZlibWindowBits = 15;
constexpr int kRawWindowBits = -15;
constexpr std::size_t kInitialOutput = 64 * 1024;

void setError(Error* error, CompressionErrorCode code, const std::string& description) {
    Error::set(error, kCompressionErrorDomain, code, description);
}

// zlib counts in unsigned int; larger buffers are handed over in pieces of at most this size.
uInt chunk(std::size_t remaining) { return static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX)); }

// The input still to hand to zlib and the output written so far.
struct StreamBuffers {
    const std::uint8_t* input;
    std::size_t inputLeft;
    Bytes out;
    std::size_t produced = 0;

    // One call of deflate or inflate (`step`) over the next pieces of input and free output; a full
    // output buffer doubles first.
    template <class Step>
    int run(z_stream& stream, Step step) {
        if (produced == out.size()) out.resize(out.size() * 2);
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = chunk(inputLeft);
        stream.next_out = out.data() + produced;
        stream.avail_out = chunk(out.size() - produced);
        const uInt inBefore = stream.avail_in;
        const uInt outBefore = stream.avail_out;
        const int result = step();
        input += inBefore - stream.avail_in;
        inputLeft -= inBefore - stream.avail_in;
        produced += outBefore - stream.avail_out;
        return result;
    }
};

std::optional<Bytes> compress(const Bytes& data, int windowBits, int level, Error* error) {
    if (data.empty()) return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        setError(error, CompressionErrorResource, "Could not start the compressor");
        return std::nullopt;
    }
    // The bound is exact enough that the buffer is allocated once; the loop still grows it if not.
    StreamBuffers buffers{data.data(), data.size(), Bytes(deflateBound(&stream, data.size()))};
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        result = buffers.run(stream, [&] { return deflate(&stream, stream.avail_in == buffers.inputLeft ? Z_FINISH : Z_NO_FLUSH); });
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            deflateEnd(&stream);
            setError(error, CompressionErrorResource, "The compressor failed");
            return std::nullopt;
        }
    }
    deflateEnd(&stream);
    buffers.out.resize(buffers.produced);
    return std::move(buffers.out);
}

struct InflateOutcome {
    std::optional<Bytes> bytes;
    CompressionErrorCode code = CompressionErrorCorrupt;
    std::string problem;
};

// Inflated bytes land in this much scratch space first (it stays in cache) and are appended from
// there: growing the result never zero-fills memory that inflate then overwrites.
constexpr std::size_t kInflateScratch = 128 * 1024;

// Inflates every stream in the data. With multipleMembers, a stream may be followed by another
// gzip member or by zero padding; anything else after a stream is corrupt.
InflateOutcome inflateAll(const Bytes& data, int windowBits, bool multipleMembers, std::size_t maximumLength) {
    InflateOutcome outcome;
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) {
        outcome.code = CompressionErrorResource;
        outcome.problem = "Could not start the decompressor";
        return outcome;
    }
    auto finish = [&](CompressionErrorCode code, std::string problem) {
        inflateEnd(&stream);
        outcome.code = code;
        outcome.problem = std::move(problem);
        return std::move(outcome);
    };
    Bytes out;
    // Typical ratios are under 4; the estimate only saves early reallocations and never passes the cap.
    const std::size_t estimate = data.size() > kCompressionUnlimited / 4 ? kCompressionUnlimited : data.size() * 4;
    try {
        reserveWithHugePages(out, std::min({std::max(kInitialOutput, estimate), std::size_t(64) << 20, maximumLength}));
    } catch (const std::bad_alloc&) {
        return finish(CompressionErrorResource, "The decompressor ran out of memory");
    }
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[kInflateScratch]);
    if (!scratch) return finish(CompressionErrorResource, "The decompressor ran out of memory");
    const std::uint8_t* input = data.data();
    std::size_t inputLeft = data.size();
    for (;;) {
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = chunk(inputLeft);
        stream.next_out = scratch.get();
        stream.avail_out = static_cast<uInt>(kInflateScratch);
        const uInt inBefore = stream.avail_in;
        const int result = inflate(&stream, Z_NO_FLUSH);
        input += inBefore - stream.avail_in;
        inputLeft -= inBefore - stream.avail_in;
        const std::size_t produced = kInflateScratch - stream.avail_out;
        if (produced > maximumLength - out.size()) {
            return finish(CompressionErrorTooLarge,
                          "The decompressed data exceeds " + std::to_string(maximumLength) + " bytes");
        }
        try {
            if (produced > out.capacity() - out.size()) {
                const std::size_t doubled = out.capacity() > maximumLength / 2 ? maximumLength : out.capacity() * 2;
                reserveWithHugePages(out, std::max(out.size() + produced, doubled));
            }
            out.insert(out.end(), scratch.get(), scratch.get() + produced);
        } catch (const std::bad_alloc&) {
            return finish(CompressionErrorResource, "The decompressor ran out of memory");
        }
        switch (result) {
        case Z_STREAM_END: {
            const bool onlyPadding = std::all_of(input, input + inputLeft, [](std::uint8_t b) { return b == 0; });
            if (inputLeft == 0 || (multipleMembers && onlyPadding)) {
                inflateEnd(&stream);
                outcome.bytes = std::move(out);
                return outcome;
            }
            const bool anotherMember = multipleMembers && inputLeft >= 2 && input[0] == 0x1F && input[1] == 0x8B;
            if (!anotherMember) return finish(CompressionErrorCorrupt, "Data follows the end of the compressed stream");
            inflateReset(&stream);
            break;
        }
        case Z_OK: break;
        case Z_BUF_ERROR:
            // No progress: the scratch space is empty again on the next step, so only input can be missing.
            if (inputLeft == 0 && stream.avail_out != 0) return finish(CompressionErrorTruncated, "The compressed data ends early");
            break;
        case Z_MEM_ERROR: return finish(CompressionErrorResource, "The decompressor ran out of memory");
        default:
            return finish(CompressionErrorCorrupt,
                          std::string("The compressed data is corrupt") + (stream.msg ? std::string(": ") + stream.msg : ""));
        }
        if (inputLeft == 0 && result == Z_OK && stream.avail_out != 0) {
            // All input consumed, room left for output, and no end marker: the stream is cut short.
            return finish(CompressionErrorTruncated, "The compressed data ends early");
        }
    }
}

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

void adviseHugePages(const Bytes& buffer) {
    if (buffer.capacity() < 2 * kHugePage) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t start = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (begin + buffer.capacity()) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice only
}

bool looksLikeZlibHeader(const Bytes& data) {
    if (data.size() < 2) return false;
    const unsigned cmf = data[0];
    const unsigned flg = data[1];
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

std::optional<Bytes> report(InflateOutcome outcome, Error* error) {
    if (!outcome.bytes) setError(error, outcome.code, outcome.problem);
    return std::move(outcome.bytes);
}

}  // namespace

std::optional<Bytes> gzipCompress(const Bytes& data, Error* error, int level) { return compress(data, kGzipWindowBits, level, error); }

std::optional<Bytes> zlibCompress(const Bytes& data, Error* error) {
    return compress(data, kZlibWindowBits, kCompressionLevelDefault, error);
}

std::optional<Bytes> gzipDecompress(const Bytes& data, Error* error, std::size_t maximumLength) {
    if (data.empty()) return std::nullopt;
    return report(inflateAll(data, kGzipWindowBits, true, maximumLength), error);
}

std::optional<Bytes> zlibDecompress(const Bytes& data, Error* error, std::size_t maximumLength) {
    if (data.empty()) return std::nullopt;
    if (!looksLikeZlibHeader(data)) return report(inflateAll(data, kRawWindowBits, false, maximumLength), error);
    InflateOutcome wrapped = inflateAll(data, kZlibWindowBits, false, maximumLength);
    if (!wrapped.bytes && wrapped.code == CompressionErrorCorrupt) {
        // Raw deflate can begin with two bytes that pass for a zlib header.
        InflateOutcome raw = inflateAll(data, kRawWindowBits, false, maximumLength);
        if (raw.bytes) return std::move(raw.bytes);
    }
    return report(std::move(wrapped), error);
}

std::optional<Bytes> decompressGzipOrZlib(const Bytes& data, std::size_t maximumLength, Error* error) {
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return gzipDecompress(data, error, maximumLength);
    if (looksLikeZlibHeader(data)) return report(inflateAll(data, kZlibWindowBits, false, maximumLength), error);
    setError(error, CompressionErrorCorrupt, "Neither a gzip file nor a zlib stream");
    return std::nullopt;
}

void reserveWithHugePages(Bytes& bytes, std::size_t capacity) {
    if (capacity <= bytes.capacity()) return;
    Bytes grown;
    grown.reserve(capacity);
    adviseHugePages(grown);
    grown.insert(grown.end(), bytes.begin(), bytes.end());
    bytes.swap(grown);
}

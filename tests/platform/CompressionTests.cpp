// Compression: gzip and zlib streams checked against the gzip command and python's zlib, and
// damaged streams refused rather than cut short.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/Compression.h"
#include "support/TestFiles.h"

namespace {


// Single quotes keep the shell from splitting or expanding a path with spaces in it; the path
// itself must hold no single quote, which would end the quoting early.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Text that compresses well, followed by bytes that do not.
Bytes sampleBytes(std::size_t size, unsigned seed = 1) {
    // Equal size and seed give equal bytes, so a failure repeats. A size of 1 has no text half (1
    // / 2 is 0) and comes out as one random byte.
    Bytes bytes;
    bytes.reserve(size);
    const std::string line = "device 17 power on; input HDMI 2; volume 23\n";
    while (bytes.size() < size / 2) bytes.insert(bytes.end(), line.begin(), line.end());
    // The loop above adds whole lines of 44 bytes and may overshoot, so the text is trimmed here:
    // for size 100 two lines make 88 bytes, cut back to 50, and 50 random bytes follow.
    bytes.resize(size / 2);
    std::mt19937 random(seed);
    while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(random()));
    return bytes;
}

TEST(Compression, RoundTrips) {
    // From a single byte up to 3 MiB. At 70000 the text half alone is 35000 bytes, more than the
    // 32 KiB that deflate can look back over.
    for (std::size_t size : {std::size_t(1), std::size_t(100), std::size_t(70000), std::size_t(3) << 20}) {
        const Bytes data = sampleBytes(size);
        const auto gz = gzipCompress(data);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(gz) << size;
        EXPECT_EQ(gzipDecompress(*gz), data) << size;
        const auto z = zlibCompress(data);
        ASSERT_TRUE(z) << size;
        EXPECT_EQ(zlibDecompress(*z), data) << size;
    }
}

TEST(Compression, EmptyInputGivesNothingWithoutAnError) {
    // One Error goes through all four calls and is looked at only at the end, so a single call
    // that filled it in would show. A caller therefore cannot take a missing result alone for a
    // failure; it must look at the error too.
    Error error;
    EXPECT_FALSE(gzipCompress({}, &error));
    EXPECT_FALSE(gzipDecompress({}, &error));
    EXPECT_FALSE(zlibCompress({}, &error));
    EXPECT_FALSE(zlibDecompress({}, &error));
    EXPECT_TRUE(error.domain.empty());
    EXPECT_EQ(error.code, 0);
}

TEST(Compression, GzipCommandReadsOurs) {
    const Bytes data = sampleBytes(200000);
    writeFile(tempPath("ours.gz"), *gzipCompress(data));
    // Stops the test when the stream is refused, since the steps below read a file that only a
    // working gzip run produces.
    ASSERT_EQ(runCommand("gzip -t " + quoted(tempPath("ours.gz"))), 0);
    ASSERT_EQ(runCommand("gzip -dc " + quoted(tempPath("ours.gz")) + " > " + quoted(tempPath("ours.out"))), 0);
    EXPECT_EQ(readFile(tempPath("ours.out")), data);
}

TEST(Compression, WeReadTheGzipCommandIncludingSeveralMembers) {
    // Different sizes and seeds, so that members swapped, repeated or dropped in the joined file
    // cannot compare equal.
    const Bytes first = sampleBytes(50000, 1);
    const Bytes second = sampleBytes(30000, 2);
    writeFile(tempPath("first"), first);
    writeFile(tempPath("second"), second);
    writeFile(tempPath("empty"), {});
    ASSERT_EQ(runCommand("gzip -9 -c " + quoted(tempPath("first")) + " > " + quoted(tempPath("first.gz"))), 0);
    ASSERT_EQ(runCommand("gzip -1 -c " + quoted(tempPath("second")) + " > " + quoted(tempPath("second.gz"))), 0);
    ASSERT_EQ(runCommand("gzip -c " + quoted(tempPath("empty")) + " > " + quoted(tempPath("empty.gz"))), 0);
    // Gzip files laid end to end form one valid gzip file whose content is the contents joined,
    // here 50000 + 30000 bytes. A reader that stopped at the end of the first member would return
    // only the first 50000.
    ASSERT_EQ(runCommand("cat " + quoted(tempPath("first.gz")) + " " + quoted(tempPath("second.gz")) + " > " + quoted(tempPath("both.gz"))), 0);

    EXPECT_EQ(gzipDecompress(readFile(tempPath("first.gz"))), first);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(gzipDecompress(readFile(tempPath("both.gz"))), both);
    const auto empty = gzipDecompress(readFile(tempPath("empty.gz")));
    ASSERT_TRUE(empty);  // a valid stream of nothing is an empty success, not a failure
    EXPECT_TRUE(empty->empty());

    Bytes padded = readFile(tempPath("first.gz"));
    padded.resize(padded.size() + 512, 0);  // tape-style zero padding, which gzip skips
    EXPECT_EQ(gzipDecompress(padded), first);
}

TEST(Compression, ZlibReadsWrappedAndRawDeflateFromPython) {
    const Bytes data = sampleBytes(40000);
    writeFile(tempPath("plain"), data);
    // The script writes one stream with the zlib header and one without: window bits of -15 ask
    // python for bare deflate. It also checks the opposite direction, as a failed assert there
    // gives a non-zero exit status, which the command check below catches.
    writeText(tempPath("deflate.py"), R"(import sys, zlib
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(zlib.compress(data, 6))
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
open(sys.argv[3], "wb").write(raw.compress(data) + raw.flush())
ours = open(sys.argv[4], "rb").read()
assert zlib.decompress(ours) == data
)");
    // Must be on disk before the script starts, which opens it as its fourth argument.
    writeFile(tempPath("ours.z"), *zlibCompress(data));
    ASSERT_EQ(runCommand("python3 " + quoted(tempPath("deflate.py")) + " " + quoted(tempPath("plain")) + " " + quoted(tempPath("py.z")) +
                         " " + quoted(tempPath("py.raw")) + " " + quoted(tempPath("ours.z"))),
              0);
    // The same function takes both forms and is not told which one it gets.
    EXPECT_EQ(zlibDecompress(readFile(tempPath("py.z"))), data);
    EXPECT_EQ(zlibDecompress(readFile(tempPath("py.raw"))), data);
}

TEST(Compression, DamagedStreamsFail) {
    const Bytes data = sampleBytes(20000);
    const Bytes gz = *gzipCompress(data);
    const Bytes z = *zlibCompress(data);

    // The error comes in by reference because the decompress call that fills it is an argument of
    // the same call. The body reads it only after all arguments are evaluated, whatever their
    // order.
    auto expectFailure = [](std::optional<Bytes> result, const Error& error, std::int64_t code, const std::string& name) {
        EXPECT_FALSE(result) << name;
        EXPECT_EQ(error.domain, kCompressionErrorDomain) << name;
        EXPECT_EQ(error.code, code) << name;
    };
    // Every cut that keeps the header is a truncation; a checksum or length trailer cut off too.
    for (std::size_t length = 10; length < gz.size(); length += 97) {
        // A fresh Error each round, so that a code left by an earlier cut cannot pass for this
        // one.
        Error error;
        expectFailure(gzipDecompress(Bytes(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(length)), &error), error,
                      CompressionErrorTruncated, "gzip cut at " + std::to_string(length));
    }
    {
        Error error;
        // All the data and the CRC-32 are still there; only one byte of the closing length is
        // gone, and the result must be refused all the same.
        expectFailure(gzipDecompress(Bytes(gz.begin(), gz.end() - 1), &error), error, CompressionErrorTruncated, "gzip without its last byte");
    }
    // A zlib header is 2 bytes, so the shortest cut keeps just that.
    for (std::size_t length = 2; length < z.size(); length += 97) {
        Error error;
        expectFailure(zlibDecompress(Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(length)), &error), error,
                      CompressionErrorTruncated, "zlib cut at " + std::to_string(length));
    }

    Bytes badChecksum = gz;
    // A gzip stream ends with 4 bytes of CRC-32 and 4 of length, so the checksum lies at size - 8
    // to size - 5 and this flips a bit in its third byte.
    badChecksum[gz.size() - 6] ^= 0x01;  // inside the CRC-32
    Bytes trailingGarbage = gz;
    trailingGarbage.push_back('x');
    Bytes zlibTrailing = z;
    // Even a zero byte is refused here, whereas gzip input may be followed by zero padding, as
    // tested above.
    zlibTrailing.push_back(0);
    // The gzip flag picks the function that gets the bytes. Each of these inputs must be reported
    // as corrupt, not as truncated, so callers can tell the two apart.
    const struct {
        const char* name;
        Bytes bytes;
        bool gzip;
    } corrupt[] = {
        {"gzip of text", bytesFromString("this is not compressed at all"), true},
        {"zlib handed to gzip", z, true},
        {"gzip bad checksum", badChecksum, true},
        {"gzip trailing garbage", trailingGarbage, true},
        {"zlib trailing byte", zlibTrailing, false},
        {"zlib of text", bytesFromString("\xFF\xFF\xFF not deflate"), false},
    };
    for (const auto& c : corrupt) {
        Error error;
        expectFailure(c.gzip ? gzipDecompress(c.bytes, &error) : zlibDecompress(c.bytes, &error), error, CompressionErrorCorrupt, c.name);
    }
}

TEST(Compression, OutputStopsAtTheCallersCap) {
    // A bomb: 16 MiB of zeros packs into a few KiB.
    const Bytes zeros(std::size_t(16) << 20, 0);
    const Bytes gz = *gzipCompress(zeros);
    const Bytes z = *zlibCompress(zeros);
    // Shows that the input is far smaller than the 1 MiB cap used below, so a refusal there can
    // only come from counting the output.
    ASSERT_LT(gz.size(), 64u * 1024);
    // Brings the functions to one shape, as they take the cap and the error in different orders.
    // The lambdas hold gz and z by reference, so the cases must not outlive them.
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>(std::size_t, Error*)> inflate;
    };
    const std::vector<Case> cases = {
        {"gzip", [&](std::size_t cap, Error* e) { return gzipDecompress(gz, e, cap); }},
        {"zlib", [&](std::size_t cap, Error* e) { return zlibDecompress(z, e, cap); }},
        {"gzip or zlib, gzip", [&](std::size_t cap, Error* e) { return decompressGzipOrZlib(gz, cap, e); }},
        {"gzip or zlib, zlib", [&](std::size_t cap, Error* e) { return decompressGzipOrZlib(z, cap, e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All four caps lie below the 16777216 bytes of output, the last by one byte. Zero is a
        // real cap here and does not mean unlimited.
        for (const std::size_t cap : {std::size_t(0), std::size_t(1), std::size_t(1) << 20, zeros.size() - 1}) {
            Error error;
            EXPECT_FALSE(c.inflate(cap, &error)) << cap;
            EXPECT_EQ(error.domain, kCompressionErrorDomain);
            EXPECT_EQ(error.code, CompressionErrorTooLarge) << cap;
        }
        Error error;
        // The cap is inclusive: output of exactly that size is accepted.
        const auto exact = c.inflate(zeros.size(), &error);
        ASSERT_TRUE(exact) << error.text();
        EXPECT_TRUE(*exact == zeros);
    }
    // A cap counts every member of a multi-member file together.
    Bytes twoMembers = *gzipCompress(Bytes(1000, 'a'));
    const Bytes second = *gzipCompress(Bytes(1000, 'b'));
    twoMembers.insert(twoMembers.end(), second.begin(), second.end());
    Error error;
    // Each member of 1000 bytes fits the cap on its own; only their sum of 2000 exceeds 1999.
    // Counting anew for each member would let this through.
    EXPECT_FALSE(gzipDecompress(twoMembers, &error, 1999));
    EXPECT_EQ(error.code, CompressionErrorTooLarge);
    EXPECT_EQ(gzipDecompress(twoMembers, nullptr, 2000)->size(), 2000u);
}

TEST(Compression, GzipOrZlibRefusesAnythingElse) {
    Error error;
    // The cap of 100 is well above the five input bytes, and the code expected is the one for
    // corrupt input, not for size.
    EXPECT_FALSE(decompressGzipOrZlib(Bytes{'h', 'e', 'l', 'l', 'o'}, 100, &error));
    EXPECT_EQ(error.code, CompressionErrorCorrupt);
}

TEST(Compression, FiftyMebibytes) {
    // Half of this is random and does not shrink, so the compressed stream is itself over 25 MiB.
    // No cap is passed below, so the default must let 50 MiB through.
    const Bytes data = sampleBytes(std::size_t(50) << 20);
    const auto gz = gzipCompress(data);
    ASSERT_TRUE(gz);
    const auto back = gzipDecompress(*gz);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
}

}  // namespace

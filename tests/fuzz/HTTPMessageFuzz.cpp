// The one HTTP/1 reader (net/HTTPMessageReader.h) reading a request or a response, with the caps
// and the rules of a link, fed in reads as a peer sends them and, for a response, closed at the end.
// However the bytes are cut the outcome is the same (a refusal is a refusal: which of two faults is
// named first may depend on the cut), and the caps hold.
//
// Input: [flags: bit 0 a request, bit 1 a response to HEAD, bit 2 a request needs its length,
//         bit 3 small caps (a 256-byte head, a 64-byte body, a 16-byte chunk line),
//         bit 4 the peer closes at the end, bit 5 a head's lines may end in a bare LF,
//         bit 6 a status line may end at its code, bit 7 an event stream taken in blocks after each
//         read] [split mode] [bytes...]
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/HTTPMessageReader.h"

namespace {

std::string readMessage(std::span<const std::uint8_t> bytes, std::uint8_t flags, std::uint8_t splitMode) {
    HTTPMessageReader::Options options;
    options.answersHEAD = (flags & 2) != 0;
    options.lengthRequired = (flags & 4) != 0;
    options.bareLineFeeds = (flags & 32) != 0;
    options.statusMayEndAtCode = (flags & 64) != 0;
    options.eventBlocks = (flags & 128) != 0 && (flags & 1) == 0;
    if (flags & 8) {
        options.maximumHeadLength = 256;
        options.maximumBodyLength = 64;
        options.maximumChunkLineLength = 16;
    }
    HTTPMessageReader reader((flags & 1) ? HTTPMessageReader::Direction::Request : HTTPMessageReader::Direction::Response, options);
    // An event stream's blocks are taken after each read: all of them, in order, whatever the cut.
    std::string blocks;
    for (const auto& read : splitIntoReads(bytes, splitMode)) {
        reader.append(read);
        if (!options.eventBlocks) continue;
        const std::string taken = stringFromBytes(reader.takeEventBlocks());
        blocks += taken;
        // (A take may be only a line end that goes on the blank line of the one before.)
        fuzzCheck(taken.empty() || blocks.ends_with("\n\n") || blocks.ends_with("\n\r\n"), "the blocks taken end in a blank line");
    }
    if (flags & 16) reader.finishAtClose();
    fuzzCheck(reader.body().size() <= options.maximumBodyLength, "a body never outgrows its cap");
    if (reader.failed()) return "failed";
    std::string outcome = reader.isComplete() ? "complete" : "incomplete";
    if (options.eventBlocks) outcome += "\nblocks " + blocks;
    if (!reader.isHeadComplete()) return outcome;
    outcome += " status " + std::to_string(reader.status()) + " " + reader.method() + " " + reader.target();
    for (const HTTPMessageReader::Field& field : reader.fields()) outcome += "\n" + field.name + ": " + field.value;
    if (reader.isComplete()) {
        fuzzCheck(reader.rest().size() <= bytes.size(), "the rest is part of the input");
        outcome += "\nbody " + stringFromBytes(reader.body()) + "\nrest " + stringFromBytes(reader.rest());
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t flags = input.takeByte();
    const std::uint8_t splitMode = input.takeByte();
    const auto bytes = input.rest();
    const std::string outcome = readMessage(bytes, flags, splitMode);
    if (splitMode != 0) fuzzCheck(outcome == readMessage(bytes, flags, 0), "any split gives the same outcome");
    return 0;
}

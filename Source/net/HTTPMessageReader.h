#pragma once
// HTTPMessageReader: one HTTP/1 request or response read from bytes as they arrive, with Beast's
// parser underneath. The one reader of HTTP/1 heads, lengths and chunks below the web service.
//
//   HTTPMessageReader reader(HTTPMessageReader::Direction::Request, {.maximumBodyLength = 1 << 20});
//   reader.append(bytes);                 // any split of the bytes reads the same
//   if (reader.failed()) ...reader.problem(), reader.problemText()...
//   if (reader.isHeadComplete()) ...reader.method(), reader.target(), reader.field("Content-Type")...
//   if (reader.isComplete()) ...reader.body(), and reader.rest(): the bytes after the message
//   reader.finishAtClose();               // the peer closed: a body read until close ends here
// Whether a message is taken, and what it holds, never depends on how its bytes were cut; which of
// two faults of a refused one is named may.
//
// What it refuses (problem()): a head over maximumHeadLength (HeadTooLong); a body or an announced
// length over maximumBodyLength, counted as the bytes arrive and never reserved from the length
// (BodyTooLong); a chunk-size line over maximumChunkLineLength or a chunk not framed by CRLF
// (BadChunk); a start line, field or length HTTP does not allow, such as a garbage, negative or
// conflicting Content-Length or a name with a space before its colon (Malformed); a message the peer
// closed before its end (Truncated).
//
// Options: the link's own rules. A response to HEAD has no body; a 1xx or 101 response ends at its
// head (after a 101 the rest is the upgraded stream); a response without length or chunks runs until
// the peer closes; a request may be taken only by its Content-Length (lengthRequired: without one it
// never completes); the lines of a head may end in a bare LF (bareLineFeeds), as the embedded servers
// of devices on the home network write them: the head then ends at its first blank line of either
// kind, and a body or chunk is framed by CRLF all the same; a status line may end right after its
// code (statusMayEndAtCode), without the space that should stand before an empty reason; a response
// may be an event stream (eventBlocks), whose body is taken as it arrives, in blocks that each end
// in a blank line:
//   while (Bytes blocks = reader.takeEventBlocks(); !blocks.empty()) ...the whole blocks so far...
// and then maximumBodyLength caps each block, not the whole stream.
//
// A body grows with what has arrived (never reserved from an announced length alone), in large steps
// once its end is in sight, so that a large download is not copied again and again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class HTTPMessageReader {
public:
    enum class Direction { Request, Response };
    enum class Problem { None, HeadTooLong, BodyTooLong, BadChunk, Malformed, Truncated };

    // The caps of one message, and the rules of the link it comes over.
    struct Options {
        std::size_t maximumHeadLength = 64 * 1024;
        std::uint64_t maximumBodyLength = 8ull * 1024 * 1024;
        std::size_t maximumChunkLineLength = defaultMaximumChunkLineLength;
        bool answersHEAD = false;     // a response: it answers a HEAD request, so it has no body
        bool lengthRequired = false;  // a request: only a Content-Length makes it complete
        bool bareLineFeeds = false;   // a head's lines may end in LF alone
        bool statusMayEndAtCode = false;  // a response: "HTTP/1.1 200", without the space before no reason
        bool eventBlocks = false;     // a response: an event stream, taken in blocks (takeEventBlocks)
    };
    // A chunk-size line with its extensions, or a trailer line, longer than this is not one.
    static constexpr std::size_t defaultMaximumChunkLineLength = 4096;

    struct Field {
        std::string name;  // as written
        std::string value;
    };

    HTTPMessageReader(Direction direction, const Options& options);
    ~HTTPMessageReader();
    HTTPMessageReader(const HTTPMessageReader&) = delete;
    HTTPMessageReader& operator=(const HTTPMessageReader&) = delete;

    // Takes the bytes; after the end of the message they are kept in rest().
    void append(std::span<const std::uint8_t> bytes);
    // The peer closed the connection.
    void finishAtClose();

    bool isHeadComplete() const;
    bool isComplete() const;
    bool failed() const { return problem_ != Problem::None; }
    Problem problem() const { return problem_; }
    const std::string& problemText() const { return problemText_; }

    // The head, once complete.
    int status() const { return status_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::vector<Field>& fields() const { return fields_; }
    // The first field of that name, in any case.
    std::optional<std::string_view> field(std::string_view name) const;
    std::optional<std::uint64_t> contentLength() const;
    bool isChunked() const;

    const Bytes& body() const { return body_; }
    Bytes takeBody() { return std::move(body_); }
    // The body up to its last blank line ("\n\n" or "\n\r\n"), which leaves it: the whole event
    // blocks that arrived since the last take; empty while none has ended.
    Bytes takeEventBlocks();
    // The bytes of the head, once complete (the empty lines before its start line not counted).
    std::size_t headLength() const { return headLength_; }
    // What came after the message (the next one, or the upgraded stream).
    const Bytes& rest() const { return rest_; }
    Bytes takeRest() { return std::move(rest_); }

    struct Parser;  // Beast's parser, in HTTPMessageReader.cpp

private:
    void fail(Problem problem, std::string text);
    void parse();
    bool holdsLastChunkLine() const;
    std::size_t headEndIn(std::string_view held) const;
    void writeHeadForTheParser(std::size_t headEnd);

    std::unique_ptr<Parser> parser_;
    Options options_;
    Bytes pending_;  // bytes the parser has not taken yet
    Bytes rest_;
    Problem problem_ = Problem::None;
    std::string problemText_;
    int status_ = 0;
    std::string method_;
    std::string target_;
    std::vector<Field> fields_;
    Bytes body_;
    bool waitingForLength_ = false;  // a head without the length the rules require
    std::size_t headLength_ = 0;
    std::size_t headSearchFrom_ = 0;  // where the search for the head's end goes on
    std::size_t headBytesAddedForTheParser_ = 0;  // the CRs and the space written into a head as received
};

// Beast's basic parser with the message kept in plain members, its errors sorted into the reader's
// problems, and the caps of HTTPMessageReader.h.
#include "net/HTTPMessageReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/Compression.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;

struct HTTPMessageReader::Parser {
    virtual ~Parser() = default;
    virtual std::size_t put(std::span<const std::uint8_t> bytes, beast::error_code& error) = 0;
    virtual void putEOF(beast::error_code& error) = 0;
    virtual bool isHeaderDone() const = 0;
    virtual bool isDone() const = 0;
    virtual bool chunked() const = 0;
    virtual std::optional<std::uint64_t> contentLength() const = 0;
    virtual bool chunkLineTooLong() const = 0;
    virtual void readBodyAsItArrives() = 0;
    virtual std::size_t eventBlocksEnd() const = 0;
    virtual void eventBlocksTaken() = 0;
};

namespace {

// Room for `count` more body bytes: fourfold as bytes arrive, and the whole rest at once when the
// end (the announced length, else the cap) is near; never more than sixteen times what has arrived.
void growBody(Bytes& body, std::size_t count, std::uint64_t end) {
    if (body.size() + count <= body.capacity()) return;
    constexpr std::size_t firstCapacity = 64 * 1024;
    const std::uint64_t needed = body.size() + count;
    std::uint64_t wanted = std::max<std::uint64_t>({needed, body.capacity() * 4ull, firstCapacity});
    if (end >= needed && (end <= wanted || end / 16 <= needed)) wanted = end;
    reserveWithHugePages(body, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, SIZE_MAX / 2)));
}

template <bool isRequest>
struct ParserOf final : HTTPMessageReader::Parser, http::basic_parser<isRequest> {
    ParserOf(const HTTPMessageReader::Options& options, int& status, std::string& method, std::string& target,
             std::vector<HTTPMessageReader::Field>& fields, Bytes& body)
        : maximumChunkLineLength_(options.maximumChunkLineLength), maximumBodyLength_(options.maximumBodyLength),
          maximumBlockLength_(options.eventBlocks ? std::optional<std::uint64_t>(options.maximumBodyLength) : std::nullopt),
          status_(status), method_(method), target_(target), fields_(fields), body_(body) {
        this->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.maximumHeadLength, UINT32_MAX)));
        // An event stream runs on: its cap is on each block (followEventBlocks).
        this->body_limit(options.eventBlocks ? boost::optional<std::uint64_t>() : boost::optional<std::uint64_t>(options.maximumBodyLength));
        this->eager(false);  // a stop after the head, which decides how the body is read
        if constexpr (!isRequest) this->skip(options.answersHEAD);
    }

    std::size_t put(std::span<const std::uint8_t> bytes, beast::error_code& error) override {
        putBegin_ = reinterpret_cast<const char*>(bytes.data());
        return http::basic_parser<isRequest>::put(boost::asio::const_buffer(bytes.data(), bytes.size()), error);
    }
    void putEOF(beast::error_code& error) override { this->put_eof(error); }
    bool isHeaderDone() const override { return this->is_header_done(); }
    bool isDone() const override { return this->is_done(); }
    bool chunked() const override { return http::basic_parser<isRequest>::chunked(); }
    void readBodyAsItArrives() override { this->eager(true); }
    bool chunkLineTooLong() const override { return chunkLineWasTooLong; }
    std::size_t eventBlocksEnd() const override { return blocksEnd_; }
    void eventBlocksTaken() override { blocksEnd_ = 0; }
    std::optional<std::uint64_t> contentLength() const override {
        const boost::optional<std::uint64_t> length = this->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

private:
    void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText, int, beast::error_code& ec) override {
        method_.assign(methodText.data(), methodText.size());
        target_.assign(targetText.data(), targetText.size());
        ec = {};
    }
    void on_response_impl(int code, beast::string_view, int, beast::error_code& ec) override {
        status_ = code;
        ec = {};
    }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
        fields_.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
        ec = {};
    }
    void on_header_impl(beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(beast::string_view part, beast::error_code& ec) override {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data());
        if (maximumBlockLength_ && !followEventBlocks(part)) {
            ec = http::error::body_limit;
            return 0;
        }
        if (!maximumBlockLength_) {  // an event stream's body is taken as it comes, so it stays small
            const boost::optional<std::uint64_t> length = this->chunked() ? boost::none : this->content_length();
            growBody(body_, part.size(), length ? std::min(*length, maximumBodyLength_) : maximumBodyLength_);
        }
        body_.insert(body_.end(), bytes, bytes + part.size());
        ec = {};
        return part.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
        // The size's digits stand right before its extensions, in the bytes of this put.
        const char* lineStart = extensions.data();
        while (lineStart > putBegin_ && std::isxdigit(static_cast<unsigned char>(lineStart[-1]))) --lineStart;
        chunkLineWasTooLong = static_cast<std::size_t>(extensions.data() + extensions.size() - lineStart) > maximumChunkLineLength_;
        ec = chunkLineWasTooLong ? beast::error_code(http::error::bad_chunk) : beast::error_code();
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, beast::error_code& ec) override { return on_body_impl(part, ec); }
    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    // Follows an event stream's blocks through the next part of its body: where in the body the
    // last whole block ends, and how long the block still arriving is. False when that is over the cap.
    bool followEventBlocks(beast::string_view part) {
        std::uint64_t blockLength = blockLength_;
        char last = last_;
        char beforeLast = beforeLast_;
        std::size_t blocksEnd = blocksEnd_;
        for (std::size_t at = 0; at < part.size(); ++at) {
            const char c = part[at];
            ++blockLength;
            if (c == '\n' && (last == '\n' || (last == '\r' && beforeLast == '\n'))) {
                blocksEnd = body_.size() + at + 1;
                blockLength = 0;
            } else if (blockLength > *maximumBlockLength_) {
                return false;
            }
            beforeLast = last;
            last = c;
        }
        blockLength_ = blockLength;
        last_ = last;
        beforeLast_ = beforeLast;
        blocksEnd_ = blocksEnd;
        return true;
    }

public:
    bool chunkLineWasTooLong = false;

private:
    const std::size_t maximumChunkLineLength_;
    const std::uint64_t maximumBodyLength_;
    const std::optional<std::uint64_t> maximumBlockLength_;  // an event stream's cap on one block
    std::uint64_t blockLength_ = 0;                           // the block still arriving
    std::size_t blocksEnd_ = 0;                               // the end of its whole blocks in the body
    char last_ = 0, beforeLast_ = 0;
    const char* putBegin_ = nullptr;
    int& status_;
    std::string& method_;
    std::string& target_;
    std::vector<HTTPMessageReader::Field>& fields_;
    Bytes& body_;
};

bool isChunkError(const beast::error_code& error) {
    return error == http::error::bad_chunk || error == http::error::bad_chunk_extension;
}

}  // namespace

HTTPMessageReader::HTTPMessageReader(Direction direction, const Options& options) : options_(options) {
    if (direction == Direction::Request) {
        parser_ = std::make_unique<ParserOf<true>>(options, status_, method_, target_, fields_, body_);
    } else {
        parser_ = std::make_unique<ParserOf<false>>(options, status_, method_, target_, fields_, body_);
    }
}

HTTPMessageReader::~HTTPMessageReader() = default;

bool HTTPMessageReader::isHeadComplete() const { return parser_->isHeaderDone(); }

bool HTTPMessageReader::isComplete() const { return !failed() && !waitingForLength_ && parser_->isDone(); }

bool HTTPMessageReader::isChunked() const { return parser_->isHeaderDone() && parser_->chunked(); }

std::optional<std::uint64_t> HTTPMessageReader::contentLength() const {
    return parser_->isHeaderDone() ? parser_->contentLength() : std::nullopt;
}

std::optional<std::string_view> HTTPMessageReader::field(std::string_view name) const {
    for (const Field& candidate : fields_) {
        if (beast::iequals(candidate.name, name)) return std::string_view(candidate.value);
    }
    return std::nullopt;
}

Bytes HTTPMessageReader::takeEventBlocks() {
    const std::size_t end = parser_->eventBlocksEnd();
    if (end == 0) return Bytes();
    Bytes blocks(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(end));
    body_.erase(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(end));
    parser_->eventBlocksTaken();
    return blocks;
}

void HTTPMessageReader::fail(Problem problem, std::string text) {
    if (failed()) return;
    problem_ = problem;
    problemText_ = std::move(text);
    pending_.clear();
}

void HTTPMessageReader::append(std::span<const std::uint8_t> bytes) {
    if (failed()) return;
    if (isComplete() || waitingForLength_) {
        // After its end (or, without the length a request must have, after its head) the bytes are
        // the next message's, held no longer than a head may be.
        Bytes& kept = waitingForLength_ ? pending_ : rest_;
        kept.insert(kept.end(), bytes.begin(), bytes.end());
        if (waitingForLength_ && headLength_ + pending_.size() > options_.maximumHeadLength) fail(Problem::Malformed, "it has no content length");
        return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    parse();
}

bool HTTPMessageReader::holdsLastChunkLine() const {
    std::string_view held(reinterpret_cast<const char*>(pending_.data()), pending_.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    const std::size_t lineEnd = held.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    // A size of zeros alone: the last chunk.
    const std::size_t zeros = std::min(held.find_first_not_of('0'), held.size());
    return zeros > 0 && (zeros == lineEnd || !std::isxdigit(static_cast<unsigned char>(held[zeros])));
}

std::size_t HTTPMessageReader::headEndIn(std::string_view held) const {
    if (!options_.bareLineFeeds) {
        const std::size_t blankLine = held.find("\r\n\r\n", headSearchFrom_);
        return blankLine == std::string_view::npos ? blankLine : blankLine + 4;
    }
    // A line ends in LF, with or without a CR before it: the first empty line ends the head.
    for (std::size_t lineFeed = held.find('\n', headSearchFrom_); lineFeed != std::string_view::npos; lineFeed = held.find('\n', lineFeed + 1)) {
        if (lineFeed + 1 < held.size() && held[lineFeed + 1] == '\n') return lineFeed + 2;
        if (lineFeed + 2 < held.size() && held[lineFeed + 1] == '\r' && held[lineFeed + 2] == '\n') return lineFeed + 3;
    }
    return std::string_view::npos;
}

// The parser reads CRLF lines only, and a status line with the space before its reason.
void HTTPMessageReader::writeHeadForTheParser(std::size_t headEnd) {
    Bytes head;
    head.reserve(headEnd + 64);
    for (std::size_t i = 0; i < headEnd; ++i) {
        if (options_.bareLineFeeds && pending_[i] == '\n' && (i == 0 || pending_[i - 1] != '\r')) head.push_back('\r');
        head.push_back(pending_[i]);
    }
    // "HTTP/1.1 200" and its line end.
    constexpr std::size_t codeEnd = 12;
    const auto isDigit = [&](std::size_t at) { return std::isdigit(head[at]) != 0; };
    if (options_.statusMayEndAtCode && head.size() > codeEnd + 1 && std::memcmp(head.data(), "HTTP/", 5) == 0 && head[8] == ' ' &&
        isDigit(9) && isDigit(10) && isDigit(11) && head[codeEnd] == '\r' && head[codeEnd + 1] == '\n') {
        head.insert(head.begin() + codeEnd, ' ');
    }
    headBytesAddedForTheParser_ = head.size() - headEnd;
    if (head.size() == headEnd) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(headEnd));
    pending_.insert(pending_.begin(), head.begin(), head.end());
}

void HTTPMessageReader::parse() {
    if (!parser_->isHeaderDone()) {
        // The parser is given a head only whole: what it makes of a part of one would depend on
        // where the bytes were cut.
        // Empty lines before a start line are passed over, as the parser does.
        std::size_t blank = 0;
        while (true) {
            if (blank + 1 < pending_.size() && pending_[blank] == '\r' && pending_[blank + 1] == '\n') {
                blank += 2;
            } else if (options_.bareLineFeeds && blank < pending_.size() && pending_[blank] == '\n') {
                blank += 1;
            } else {
                break;
            }
        }
        if (blank > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(blank));
            headSearchFrom_ = 0;
        }
        const std::string_view held(reinterpret_cast<const char*>(pending_.data()), pending_.size());
        const std::size_t headEnd = headEndIn(held);
        if (headEnd == std::string_view::npos) {
            headSearchFrom_ = held.size() > 3 ? held.size() - 3 : 0;
            if (pending_.size() > options_.maximumHeadLength) fail(Problem::HeadTooLong, "its head is too long");
            return;
        }
        if (headEnd > options_.maximumHeadLength) return fail(Problem::HeadTooLong, "its head is too long");
        if (options_.bareLineFeeds || options_.statusMayEndAtCode) writeHeadForTheParser(headEnd);
    }
    // Once it has seen the last chunk's size line the parser reads on only from five bytes (an
    // assertion of its own): that line is held until as many are in. A whole message always ends
    // with as many.
    if (parser_->isHeaderDone() && parser_->chunked() && pending_.size() < 5 && holdsLastChunkLine()) return;
    std::size_t used = 0;
    while (used < pending_.size() && !parser_->isDone()) {
        beast::error_code error;
        const bool headDone = parser_->isHeaderDone();
        const std::size_t taken = parser_->put(std::span<const std::uint8_t>(pending_).subspan(used), error);
        used += taken;
        // A whole head the parser still wants more of is one it cannot read (a start line cut
        // short); what it says of one depends on what follows, so its faults have one text.
        if (error == http::error::need_more && !parser_->isHeaderDone()) return fail(Problem::Malformed, "its head is malformed");
        if (error == http::error::need_more) break;
        if (error == http::error::header_limit) return fail(Problem::HeadTooLong, "its head is too long");
        if (error == http::error::body_limit) return fail(Problem::BodyTooLong, "its body is over the limit");
        // A size line too long and one malformed are one problem, as is any fault the parser finds
        // in a chunked body: which is seen first depends on where the bytes were cut.
        if (parser_->chunkLineTooLong() || isChunkError(error) || (error && headDone && parser_->chunked())) {
            return fail(Problem::BadChunk, "a chunk is malformed");
        }
        if (error) return fail(Problem::Malformed, headDone ? "it is malformed" : "its head is malformed");
        if (!headDone && parser_->isHeaderDone()) headLength_ = used - headBytesAddedForTheParser_;
        if (!headDone && parser_->isHeaderDone() && options_.lengthRequired && !parser_->contentLength()) {
            waitingForLength_ = true;
            break;
        }
        if (!headDone && parser_->isHeaderDone()) parser_->readBodyAsItArrives();
        if (taken == 0) break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    if (parser_->isDone() && !waitingForLength_) {
        rest_.insert(rest_.end(), pending_.begin(), pending_.end());
        pending_.clear();
        return;
    }
    // What the parser holds back is a head, a chunk-size line or a trailer still arriving.
    if (!parser_->isHeaderDone() && pending_.size() > options_.maximumHeadLength) return fail(Problem::HeadTooLong, "its head is too long");
    if (waitingForLength_ && headLength_ + pending_.size() > options_.maximumHeadLength) return fail(Problem::Malformed, "it has no content length");
    if (parser_->isHeaderDone() && !waitingForLength_ && parser_->chunked()) {
        // A chunk-size line still arriving (after the line end of the chunk before it), or the
        // last chunk's trailer: held no longer than a line, or a head, may be.
        std::string_view held(reinterpret_cast<const char*>(pending_.data()), pending_.size());
        if (held.starts_with("\r\n")) held.remove_prefix(2);
        std::string_view line = held.substr(0, held.find("\r\n"));
        if (line.size() == held.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > options_.maximumChunkLineLength) {
            // Once the line is whole the parser refuses a size over what the body may still take
            // before it looks at the line's length: so does this.
            std::uint64_t size = 0;
            std::size_t digits = 0;
            bool overflows = false;
            for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
                const char c = line[digits];
                const unsigned value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                if (size > (UINT64_MAX - value) / 16) overflows = true;
                size = size * 16 + value;
            }
            if (!overflows && digits > 0 && size != 0 && size > options_.maximumBodyLength - body_.size()) {
                return fail(Problem::BodyTooLong, "its body is over the limit");
            }
            return fail(Problem::BadChunk, "a chunk is malformed");
        }
        if (held.size() > options_.maximumHeadLength) fail(Problem::HeadTooLong, "its trailer is too long");
    }
}

void HTTPMessageReader::finishAtClose() {
    if (failed() || isComplete()) return;
    if (waitingForLength_ || !parser_->isHeaderDone()) {
        if (pending_.empty() && !parser_->isHeaderDone() && fields_.empty() && status_ == 0 && method_.empty()) {
            return fail(Problem::Truncated, "the connection closed before a message");
        }
        return fail(Problem::Truncated, "the connection closed before the message was complete");
    }
    beast::error_code error;
    parser_->putEOF(error);
    if (error == http::error::body_limit) return fail(Problem::BodyTooLong, "its body is over the limit");
    if (error || !parser_->isDone()) fail(Problem::Truncated, "the connection closed before the message was complete");
}

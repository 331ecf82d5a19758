#include "webservice/TovrinWebServiceRequest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "foundation/StringParsing.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/JSONSerialization.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// What a body may reserve up front from the length the peer announced; the rest grows as it arrives.
constexpr std::size_t kInitialBodyReserve = 65536;

int statusForParseError(const beast::error_code& error) {
    if (error == http::error::body_limit) return 413;
    if (error == http::error::header_limit) return 431;
    return 400;
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

constexpr bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Which bytes are letters, digits or one of `others`.
constexpr std::array<bool, 256> lettersDigitsAnd(std::string_view others) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = isLetter(static_cast<char>(c)) || isDecimalDigit(static_cast<char>(c));
    for (const char c : others) table[static_cast<unsigned char>(c)] = true;
    return table;
}

// What a path or query may hold unescaped (RFC 3986); "#" and anything else take the full parse.
constexpr auto kPlainTargetCharacters = lettersDigitsAnd("-._~!$&'()*+,;=:@/?");

bool isPlainTargetCharacter(char c) { return kPlainTargetCharacters[static_cast<unsigned char>(c)]; }

bool isPlainOriginForm(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (isPlainTargetCharacter(target[i])) continue;
        if (target[i] != '%' || i + 2 >= target.size() || !isHexDigit(target[i + 1]) || !isHexDigit(target[i + 2])) return false;
        i += 2;
    }
    return true;
}

// "hub.local:47147" -> "hub.local"; an IPv6 literal's part before its first colon is no address.
std::string_view hostPart(std::string_view authority) { return authority.substr(0, authority.find(':')); }

// An address (hostIsAddress: its host part is a dotted quad) or a name that begins with a letter
// (never read as an address), and a port that fits 16 bits: such an authority always makes a URL.
bool isPlainAuthority(std::string_view authority, bool hostIsAddress) {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    const bool name = !hostIsAddress && !host.empty() && isLetter(host.front()) &&
                      std::all_of(host.begin(), host.end(), [](char c) { return isLetter(c) || isDecimalDigit(c) || c == '-' || c == '.'; });
    if (!name && !hostIsAddress) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDecimalDigit)) return false;
    unsigned value = 0;
    for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535;
}

// The texts of the usual versions and methods, shared by every request: a head's completion copies
// nothing for them.
const std::string kVersion11 = "HTTP/1.1";
const std::string kVersion10 = "HTTP/1.0";
const std::string kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
constexpr http::verb kMethodVerbs[] = {http::verb::get, http::verb::post, http::verb::head, http::verb::put, http::verb::delete_, http::verb::options};
static_assert(std::size(kMethods) == std::size(kMethodVerbs));

// The paths of a handset's presses, shared by every request: a press's head copies none.
const std::string kPressPaths[] = {*TovrinWebServiceSendCommandsHandler::endpoint(), *TovrinWebServiceRefreshCommandsHandler::endpoint(),
                                   *TovrinWebServiceStopCommandsHandler::endpoint()};

// The shared text of a press's path, or nothing.
const std::string* sharedPressPath(std::string_view path) {
    for (const std::string& shared : kPressPaths) {
        if (shared == path) return &shared;
    }
    return nullptr;
}

// Beast knows a verb only as written in upper case, which is the text then.
const std::string* sharedMethodText(http::verb verb) {
    for (std::size_t i = 0; i < std::size(kMethodVerbs); ++i) {
        if (kMethodVerbs[i] == verb) return &kMethods[i];
    }
    return nullptr;
}

}  // namespace

// Beast's request parsing, with the head kept as one text and a short list of its fields (Beast's
// own fields make a node per header, and each request of a press paid for them), and the body as
// bytes that never reserve more than kInitialBodyReserve from the length the peer announced.
struct TovrinWebServiceRequest::Parser final : http::basic_parser<true> {
    // A piece of `text`.
    struct Span {
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
    };
    struct Field {
        http::field name;
        Span nameText;  // as written
        Span value;
    };

    // The method, the target and the fields' names and values (trailers too), in order; a short
    // head's fit without an allocation of their own.
    boost::container::small_vector<char, 256> text;
    Span method;
    http::verb verb = http::verb::unknown;
    Span target;
    unsigned version = 0;
    boost::container::small_vector<Field, 8> fields;
    std::size_t headFieldCount = 0;  // the fields before the body; a trailer's follow
    // A body announced short enough (a press's) stays here, without an allocation of its own;
    // any other grows in `body`.
    static constexpr std::size_t inlineBodyCapacity = 256;
    std::array<std::uint8_t, inlineBodyCapacity> inlineBody;
    std::size_t inlineBodyLength = 0;
    bool bodyInline = false;
    Bytes body;

    std::span<const std::uint8_t> bodyBytes() const {
        return bodyInline ? std::span<const std::uint8_t>(inlineBody.data(), inlineBodyLength) : std::span<const std::uint8_t>(body);
    }

    // Content-Length as the head's reading checked it, 0 without one.
    std::uint64_t announcedLength() const { return content_length().value_or(0); }

    Parser() {
        header_limit(static_cast<std::uint32_t>(maximumHeaderLength));
        body_limit(maximumContentLength);
        eager(false);  // stop after the head once, to count its bytes
    }

    std::string_view view(Span span) const { return std::string_view(text.data() + span.begin, span.length); }

    // The first field of the name (in any case), as Beast's fields find it.
    const Field* find(std::string_view name) const {
        for (const Field& field : fields) {
            // Names of another length (most of them) are passed over without a call.
            if (field.nameText.length == name.size() && beast::iequals(view(field.nameText), name)) return &field;
        }
        return nullptr;
    }
    const Field* find(http::field name) const {
        for (const Field& field : fields) {
            if (field.name == name) return &field;
        }
        return nullptr;
    }
    std::string_view value(http::field name) const {
        const Field* field = find(name);
        return field ? view(field->value) : std::string_view();
    }
    // The same among the head's fields alone, without a chunked body's trailer.
    std::string_view headValue(http::field name) const {
        const Field* field = find(name);
        return field && field < fields.data() + headFieldCount ? view(field->value) : std::string_view();
    }

private:
    Span keep(beast::string_view part) {
        const Span span{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(part.size())};
        // Grown and copied in one step: the container's insert copies char by char, and a plain
        // resize would zero them one by one first.
        text.resize(text.size() + part.size(), boost::container::default_init);
        if (!part.empty()) std::memcpy(text.data() + span.begin, part.data(), part.size());
        return span;
    }

    void on_request_impl(http::verb methodVerb, beast::string_view methodText, beast::string_view targetText, int httpVersion,
                         beast::error_code& ec) override {
        method = keep(methodText);
        verb = methodVerb;
        target = keep(targetText);
        version = static_cast<unsigned>(httpVersion);
        ec = {};
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }  // a request parser has none
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view fieldValue, beast::error_code& ec) override {
        fields.push_back(Field{name, keep(nameText), keep(fieldValue)});
        ec = {};
    }
    void on_header_impl(beast::error_code& ec) override {
        headFieldCount = fields.size();
        ec = {};
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        if (length && *length <= inlineBodyCapacity) {
            bodyInline = true;
        } else if (length) {
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kInitialBodyReserve)));
        }
        ec = {};
    }
    std::size_t on_body_impl(beast::string_view part, beast::error_code& ec) override {
        // As bytes: chars into bytes would be copied one by one.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data());
        if (bodyInline && part.size() <= inlineBodyCapacity - inlineBodyLength) {
            if (!part.empty()) std::memcpy(inlineBody.data() + inlineBodyLength, bytes, part.size());
            inlineBodyLength += part.size();
        } else {
            if (bodyInline) {
                // More than announced never comes (the parser holds the length); kept whole regardless.
                body.assign(inlineBody.begin(), inlineBody.begin() + static_cast<std::ptrdiff_t>(inlineBodyLength));
                bodyInline = false;
            }
            body.insert(body.end(), bytes, bytes + part.size());
        }
        ec = {};
        return part.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, beast::error_code& ec) override { return on_body_impl(part, ec); }
    void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

namespace {
// A member made before the class it is given to: bases are made in order.
template <class T>
struct MadeFirst {
    T made;
};
}  // namespace

struct TovrinWebServiceRequest::WithParser final : private MadeFirst<Parser>, public TovrinWebServiceRequest {
    explicit WithParser(std::shared_ptr<const Peer> peer) : TovrinWebServiceRequest(std::move(peer), made) {}
};

// One block at most, of the one kind it is used for: a request with its parser and shared count.
class TovrinWebServiceRequest::RecycledMemory {
public:
    RecycledMemory() = default;
    RecycledMemory(const RecycledMemory&) = delete;
    RecycledMemory& operator=(const RecycledMemory&) = delete;
    ~RecycledMemory() { ::operator delete(spare_.load(std::memory_order_acquire)); }

    void* take(std::size_t size) {
        if (void* block = spare_.exchange(nullptr, std::memory_order_acq_rel)) return block;
        return ::operator new(size);
    }
    // From the thread that let the request go: a block already waiting is freed instead.
    void give(void* block) { ::operator delete(spare_.exchange(block, std::memory_order_acq_rel)); }

private:
    // The exchanges order a block's last use before its next one, whichever threads they are on.
    std::atomic<void*> spare_{nullptr};
};

std::shared_ptr<TovrinWebServiceRequest::RecycledMemory> TovrinWebServiceRequest::makeRecycledMemory() {
    return std::make_shared<RecycledMemory>();
}

namespace {
// Makes the one block of a request and its shared count in the connection's recycled memory; the
// count keeps its copy, so the memory lives as long as the last request made in it.
template <class T>
class RecyclingAllocator {
public:
    using value_type = T;
    explicit RecyclingAllocator(std::shared_ptr<TovrinWebServiceRequest::RecycledMemory> memory) : memory_(std::move(memory)) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) : memory_(other.memory()) {}

    // allocate_shared asks for its one block: a count of 1.
    T* allocate(std::size_t) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the plain operator new");
        return static_cast<T*>(memory_->take(sizeof(T)));
    }
    void deallocate(T* block, std::size_t) { memory_->give(block); }

    const std::shared_ptr<TovrinWebServiceRequest::RecycledMemory>& memory() const { return memory_; }
    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const { return memory_ == other.memory(); }

private:
    std::shared_ptr<TovrinWebServiceRequest::RecycledMemory> memory_;
};
}  // namespace

bool TovrinWebServiceRequest::Peer::isThisHub() const {
    if (address.empty()) return false;
    const std::optional<std::string> ownAddress = TovrinNetwork::getIPAddress();
    return ownAddress && *ownAddress == address;
}

std::shared_ptr<TovrinWebServiceRequest> TovrinWebServiceRequest::make(std::shared_ptr<const Peer> peer) {
    return std::make_shared<WithParser>(std::move(peer));
}

std::shared_ptr<TovrinWebServiceRequest> TovrinWebServiceRequest::emptyRequestWithConnection(TovrinWebServiceConnection& connection) {
    std::shared_ptr<TovrinWebServiceRequest> request =
        std::allocate_shared<WithParser>(RecyclingAllocator<WithParser>(connection.requestMemory()), connection.requestPeer());
    request->connection_ = connection.weak_from_this();
    return request;
}

std::shared_ptr<TovrinWebServiceRequest> TovrinWebServiceRequest::emptyRequestWithPeer(Peer peer) {
    return make(std::make_shared<const Peer>(std::move(peer)));
}

std::shared_ptr<TovrinWebServiceRequest> TovrinWebServiceRequest::requestWithData(std::span<const std::uint8_t> bytes, Peer peer) {
    auto request = emptyRequestWithPeer(std::move(peer));
    request->appendData(bytes);
    if (!request->isHeaderComplete()) return nullptr;
    request->validateRequest();
    if (!request->isOK() || request->expectsAdditionalData()) return nullptr;
    return request;
}

TovrinWebServiceRequest::TovrinWebServiceRequest(std::shared_ptr<const Peer> peer, Parser& parser)
    : peer_(std::move(peer)), parser_(&parser) {}

TovrinWebServiceRequest::~TovrinWebServiceRequest() = default;

// --- Assembling ----------------------------------------------------------------------------------------

void TovrinWebServiceRequest::refuse(int status) {
    if (status_ == 200) status_ = status;
    pending_.clear();
    pending_.shrink_to_fit();
}

std::size_t TovrinWebServiceRequest::appendData(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "appendData: %lu bytes", static_cast<unsigned long>(bytes.size()));
    if (!isOK() || isComplete()) return 0;

    Parser& parser = *parser_;
    // The parser reads from a buffer of this call's own: refuse() and the head's checks may drop
    // pending_, and a span over it would then point at freed memory.
    const bool usingPending = !pending_.empty();
    Bytes buffered;
    if (usingPending) {
        buffered = std::exchange(pending_, {});
        buffered.insert(buffered.end(), bytes.begin(), bytes.end());
    }
    const std::span<const std::uint8_t> input = usingPending ? std::span<const std::uint8_t>(buffered) : bytes;

    std::size_t offset = requestLineBegun_ ? 0 : skipEmptyLines(input);
    if (!requestLineBegun_) {
        // Empty lines alone so far, and perhaps the CR of one more: they count against the head's limit.
        requestDataLength_ += bytes.size();
        pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(offset), input.end());
        if (requestDataLength_ > maximumHeaderLength) refuse(431);
        return bytes.size();
    }
    while (offset < input.size() && !parser.is_done()) {
        beast::error_code error;
        const std::size_t used =
            parser.put(boost::asio::buffer(input.data() + offset, input.size() - offset), error);
        offset += used;
        if (!headerDone_ && parser.is_header_done()) {
            // Earlier calls' bytes waiting in the buffer are already counted in requestDataLength_.
            headerBytesRead_ = requestDataLength_ - (input.size() - bytes.size()) + offset;
            // Beast lets a head that came in one piece be a byte over its limit; in pieces it
            // refuses it. The limit is the same however the head came.
            if (headerBytesRead_ > maximumHeaderLength) {
                refuse(431);
                requestDataLength_ += bytes.size();
                return bytes.size();
            }
            headerDidComplete();
            parser.eager(true);
        }
        if (!isOK()) {
            // The head was refused: nothing after it is read.
            requestDataLength_ += bytes.size();
            return bytes.size();
        }
        if (error == http::error::need_more) break;
        if (error) {
            // The client's mistake: its answer is the refusal.
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a request from %@ that does not parse: %@", peer_->address,
                             error.message());
            refuse(statusForParseError(error));
            requestDataLength_ += bytes.size();
            return bytes.size();
        }
        if (parser.is_done() || used == 0) break;
    }

    const std::size_t leftover = input.size() - offset;
    std::size_t usedOfThisCall = bytes.size();
    if (isComplete()) {
        // The rest is the start of the next request; it always lies within this call's bytes.
        usedOfThisCall = bytes.size() - std::min(leftover, bytes.size());
        if (parser.chunked()) webSocketRequest_ = headIsWebSocketUpgrade();  // with the trailer's fields
    } else if (usingPending) {
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(offset));
        pending_ = std::move(buffered);
    } else {
        pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    }
    requestDataLength_ += usedOfThisCall;
    if (headerDone_) bodyBytesRead_ = static_cast<std::int64_t>(requestDataLength_ - headerBytesRead_);
    if (requestDataLength_ >= maximumRequestLength) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Request too large");
        refuse(413);
    }
    if (isOK() && headerDone_) refuseUnboundedFraming();
    return usedOfThisCall;
}

// A client may send empty lines before a request (RFC 9112, 2.2): the CR LF pairs at the start are
// passed over. The request line has begun once anything else follows them, except a CR that may
// yet be one's start.
std::size_t TovrinWebServiceRequest::skipEmptyLines(std::span<const std::uint8_t> input) {
    std::size_t offset = 0;
    while (input.size() - offset >= 2 && input[offset] == '\r' && input[offset + 1] == '\n') offset += 2;
    const std::size_t rest = input.size() - offset;
    requestLineBegun_ = rest > 1 || (rest == 1 && input[offset] != '\r');
    return offset;
}

// After the head the parser takes body bytes as they come, and holds back only a chunk's size line
// (with its extensions) or the trailer until its end arrives: no more of those than of a head is
// held. Everything after the head, framing included, counts against the body's cap.
void TovrinWebServiceRequest::refuseUnboundedFraming() {
    if (pending_.size() > maximumHeaderLength) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a request from %@ whose chunk line or trailer passes %lu bytes",
                         peer_->address, static_cast<unsigned long>(maximumHeaderLength));
        refuse(413);
        return;
    }
    if (static_cast<std::uint64_t>(bodyBytesRead_) > maximumBodyLength_) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a body of more than %llu bytes for %@ from %@",
                         static_cast<unsigned long long>(maximumBodyLength_), *path_, peer_->address);
        refuse(413);
    }
}

void TovrinWebServiceRequest::headerDidComplete() {
    readHead();
    if (isOK() && !peer_->localNetwork) admitBody();
}

// A peer outside the home network may send anything: its head is judged before a byte of its body
// is taken, so that the body of a request the gate refuses is never held, and an open path's body
// is held to its own cap.
void TovrinWebServiceRequest::admitBody() {
    const std::shared_ptr<TovrinWebServiceConnection> connection = connection_.lock();
    if (!connection || !hasURL_) return;  // without a URL validateRequest refuses it
    HeadVerdict verdict = connection->judgeHead(*this);
    if (verdict.refusal) {
        refusal_ = std::move(verdict.refusal);
        refuse(refusal_->statusCode());
        return;
    }
    if (verdict.maximumBodyLength >= maximumContentLength) return;
    maximumBodyLength_ = verdict.maximumBodyLength;
    parser_->body_limit(verdict.maximumBodyLength);  // a chunked body's chunks count against it
    if (parser_->announcedLength() > verdict.maximumBodyLength) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a body of %llu bytes for %@ from %@",
                         static_cast<unsigned long long>(parser_->announcedLength()), *path_, peer_->address);
        refuse(413);
    }
}

void TovrinWebServiceRequest::readHead() {
    headerDone_ = true;
    webSocketRequest_ = headIsWebSocketUpgrade();
    const Parser& parser = *parser_;
    if (const std::string* shared = sharedMethodText(parser.verb)) {
        method_ = shared;
    } else {
        // A method is a token (Beast has checked it): ASCII, so upper case needs no locale.
        ownMethod_ = parser.view(parser.method);
        for (char& c : ownMethod_) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        method_ = &ownMethod_;
    }
    version_ = parser.version == 10 ? &kVersion10 : &kVersion11;  // Beast refuses every other version

    // A body framed by anything but chunked coding (or Content-Length) has no length this server
    // can trust: answering it would let the rest be read as another request.
    if (parser.find(http::field::transfer_encoding) && !parser.chunked()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Unsupported transfer encoding: %@", std::string(parser.value(http::field::transfer_encoding)));
        refuse(400);
        return;
    }

    // HTTP/1.1 names the request's host in one Host field, and no request may name two (RFC 9112,
    // 3.2): which of them would the URL take?
    std::size_t hosts = 0;
    for (const Parser::Field& field : parser.fields) hosts += field.name == http::field::host;
    if (hosts > 1 || (hosts == 0 && parser.version >= 11)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a request from %@ with %lu Host fields", peer_->address,
                         static_cast<unsigned long>(hosts));
        refuse(400);
        return;
    }

    // The browser checks ask whether the Host names an address: judged once, here.
    const std::string_view host = trimmed(parser.headValue(http::field::host));
    hostIsIPv4Address_ = isDottedQuad(hostPart(host));

    const std::string_view target = parser.view(parser.target);
    if (!target.empty() && target.front() == '/') {
        const std::string_view authority = host.empty() ? originAuthority() : host;
        const bool addressed = host.empty() ? isDottedQuad(hostPart(authority)) : hostIsIPv4Address_;
        // A press's path is plain as it is: its characters need no look.
        const std::string* pressPath = sharedPressPath(target);
        if (isPlainAuthority(authority, addressed) && (pressPath || isPlainOriginForm(target))) {
            // The URL's text is written only for a reader that asks for the URL.
            hasURL_ = true;
            if (pressPath) {
                path_ = pressPath;
                return;
            }
            const std::size_t question = target.find('?');
            setPath(target.substr(0, question));
            if (question != std::string_view::npos) query_ = std::string(target.substr(question + 1));
            return;
        }
        urlText_ = originURLText(authority, target);
    } else if (target.starts_with("http://") || target.starts_with("https://")) {
        urlText_ = target;
    } else {
        return;
    }
    // Anything else is judged by the full parse, now.
    const std::optional<URL>& parsed = url();
    if (!parsed) return;
    hasURL_ = true;
    setPath(parsed->path());
    query_ = parsed->query();
}

void TovrinWebServiceRequest::setPath(std::string_view path) {
    if (const std::string* shared = sharedPressPath(path)) {
        path_ = shared;
        return;
    }
    ownPath_ = path;
    path_ = &ownPath_;
}

std::string_view TovrinWebServiceRequest::originAuthority() const {
    const std::string_view authority = trimmed(parser_->headValue(http::field::host));
    if (!authority.empty()) return authority;
    return peer_->localAddress.empty() ? std::string_view("localhost") : std::string_view(peer_->localAddress);
}

std::string TovrinWebServiceRequest::originURLText(std::string_view authority, std::string_view target) const {
    std::string text;
    text.reserve(8 + authority.size() + target.size());
    text.append(peer_->secure ? "https://" : "http://").append(authority).append(target);
    return text;
}

const std::optional<URL>& TovrinWebServiceRequest::url() const {
    if (!headerDone_) return url_;  // none yet; the head's completion decides
    std::call_once(urlOnce_, [this] {
        if (!urlText_.empty()) url_ = URL::URLWithString(urlText_);
        else if (hasURL_) url_ = URL::URLWithString(originURLText(originAuthority(), parser_->view(parser_->target)));
    });
    return url_;
}

bool TovrinWebServiceRequest::isHeaderComplete() const { return headerDone_; }

bool TovrinWebServiceRequest::isComplete() const { return headerDone_ && parser_->is_done(); }

void TovrinWebServiceRequest::validateRequest() {
    if (!headerDone_ || validated_) return;
    validated_ = true;
    if (method_->empty() || !hasURL_) {
        refuse(400);
        return;
    }
    // The parser has read and checked the length already.
    if (parser_->announcedLength() > maximumContentLength) refuse(413);
}

bool TovrinWebServiceRequest::expectsAdditionalData() const { return isOK() && !isComplete(); }

bool TovrinWebServiceRequest::expectsContinue() const {
    if (!headerDone_ || isComplete() || !isVersionGTE1_1()) return false;
    const auto expect = headerValue("Expect");
    return expect && iequals(trimmed(*expect), "100-continue");
}

// --- The request ---------------------------------------------------------------------------------------

bool TovrinWebServiceRequest::isVersionGTE1_1() const { return headerDone_ && parser_->version >= 11; }

std::optional<std::string> TovrinWebServiceRequest::headerValue(std::string_view name) const {
    const std::optional<std::string_view> value = headerValueView(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string_view> TovrinWebServiceRequest::headerValueView(std::string_view name) const {
    if (!headerDone_) return std::nullopt;
    const Parser::Field* field = parser_->find(name);
    if (!field) return std::nullopt;
    return parser_->view(field->value);
}

Dictionary TovrinWebServiceRequest::allHeaders() const {
    auto headers = MutableDictionary::make();
    if (!headerDone_) return headers;
    for (const Parser::Field& field : parser_->fields) {
        const std::string name(parser_->view(field.nameText));
        if (!headers.containsKey(name)) headers.setObject(std::string(parser_->view(field.value)), name);
    }
    return headers;
}

std::string TovrinWebServiceRequest::acceptEncoding() const { return headerValue("Accept-Encoding").value_or(""); }

bool TovrinWebServiceRequest::acceptGZip() const {
    std::string value = acceptEncoding();
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value.find("gzip") != std::string::npos;
}

bool TovrinWebServiceRequest::shouldKeepConnectionAlive() const {
    if (isVersionGTE1_1()) return true;
    const auto connection = headerValue("Connection");
    return connection && iequals(trimmed(*connection), "keep-alive");
}

bool TovrinWebServiceRequest::headIsWebSocketUpgrade() const {
    // Every other request (a press among them) has no "Upgrade" field: found by its code, without
    // comparing names.
    if (!parser_->find(http::field::upgrade)) return false;
    const auto equalsIgnoringCase = [this](std::string_view name, std::string_view expected) {
        const auto value = headerValue(name);
        return value && iequals(trimmed(*value), expected);
    };
    const auto nonEmpty = [this](std::string_view name) {
        const auto value = headerValue(name);
        return value && !trimmed(*value).empty();
    };
    return equalsIgnoringCase("Upgrade", "websocket") && equalsIgnoringCase("Connection", "upgrade") && nonEmpty("Host") &&
           nonEmpty("Sec-WebSocket-Key") && headerValue("Sec-WebSocket-Version") == std::optional<std::string>("13");
}

bool TovrinWebServiceRequest::isMultipart() {
    if (!multipartChecked_) {
        multipartChecked_ = true;
        isMultipart_ = TovrinMultipartPart::isMultipartContentType(headerValue("Content-Type").value_or(""), &boundary_);
    }
    return isMultipart_;
}

const std::optional<std::string>& TovrinWebServiceRequest::boundary() {
    isMultipart();
    return boundary_;
}

// --- The body and its views ----------------------------------------------------------------------------

std::shared_ptr<const Bytes> TovrinWebServiceRequest::bodyData() const {
    if (!isComplete()) return nullptr;
    if (!body_) {
        body_ = parser_->bodyInline ? std::make_shared<const Bytes>(parser_->inlineBody.begin(),
                                                                    parser_->inlineBody.begin() + static_cast<std::ptrdiff_t>(parser_->inlineBodyLength))
                                    : std::make_shared<const Bytes>(std::move(parser_->body));
    }
    return body_;
}

std::span<const std::uint8_t> TovrinWebServiceRequest::bodyView() const {
    if (!isComplete()) return {};
    return body_ ? std::span<const std::uint8_t>(*body_) : parser_->bodyBytes();
}

namespace {

// Presses repeat: a handset pressing a button again or holding it sends the very same body on its
// session, and a few handsets press in turn. The last small JSON bodies this thread read, with
// their documents: immutable, so a request of the same bytes shares one instead of reading them again.
class RecentSmallBodies {
public:
    static constexpr std::size_t kMostBytes = 256;
    static constexpr std::size_t kBodies = 8;

    const Dictionary* find(std::span<const std::uint8_t> body) const {
        for (std::size_t i = 0; i < count_; ++i) {
            const Kept& kept = kept_[i];
            if (kept.length == body.size() && std::memcmp(kept.bytes.data(), body.data(), body.size()) == 0) return &*kept.document;
        }
        return nullptr;
    }
    // The oldest makes room.
    void keep(std::span<const std::uint8_t> body, const Dictionary& read) {
        if (body.size() > kMostBytes) return;
        Kept& kept = kept_[next_];
        std::memcpy(kept.bytes.data(), body.data(), body.size());
        kept.length = body.size();
        kept.document = read;
        next_ = (next_ + 1) % kBodies;
        count_ = std::max(count_, next_ == 0 ? kBodies : next_);
    }

private:
    struct Kept {
        std::array<std::uint8_t, kMostBytes> bytes;
        std::size_t length = 0;
        std::optional<Dictionary> document;
    };
    std::array<Kept, kBodies> kept_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

RecentSmallBodies& recentSmallBodies() {
    thread_local RecentSmallBodies recent;
    return recent;
}

}  // namespace

std::optional<Dictionary> TovrinWebServiceRequest::jsonDictionary() {
    if (jsonDictionary_) return jsonDictionary_;
    if (!isComplete()) return std::nullopt;
    // Read in place: a request's body is parsed once, and no shared copy is made for it.
    const std::span<const std::uint8_t> body = bodyView();
    if (body.empty()) {
        jsonDictionary_ = Dictionary::make();
        return jsonDictionary_;
    }
    RecentSmallBodies& recent = recentSmallBodies();
    if (const Dictionary* known = recent.find(body)) {
        jsonDictionary_ = *known;
        return jsonDictionary_;
    }
    Error error;
    const Value parsed = JSONSerialization::JSONObjectWithData(body, 0, &error);
    if (parsed.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to parse JSON (error: %@): %@", error, redactedPayloadForLog(*bodyData()));
        return std::nullopt;
    }
    const auto dictionary = parsed.asDictionary();
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Error: Top level JSON object is not a dictionary: %@", redactedForLog(parsed));
        return std::nullopt;
    }
    jsonDictionary_ = dictionary;
    recent.keep(body, *dictionary);
    return jsonDictionary_;
}

std::optional<std::vector<TovrinMultipartPart>> TovrinWebServiceRequest::multipartArray() {
    if (multipartArray_) return multipartArray_;
    const auto body = bodyData();
    if (!body || !isMultipart() || !boundary_) return std::nullopt;
    multipartArray_ = TovrinMultipartPart::decodePartsWithData(*body, *boundary_);
    return multipartArray_;
}

std::optional<Dictionary> TovrinWebServiceRequest::queryDictionary() {
    if (queryDictionary_) return queryDictionary_;
    if (!hasURL_ || !query_) return std::nullopt;
    auto dictionary = MutableDictionary::make();
    for (const std::string_view part : componentsSeparatedByString(*query_, "&")) {
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view value = part.substr(equals + 1);
        dictionary.setObject(value.empty() ? Value::null() : Value(value), part.substr(0, equals));
    }
    queryDictionary_ = dictionary;
    return queryDictionary_;
}

std::optional<std::string> TovrinWebServiceRequest::queryParameter(std::string_view name) {
    const auto query = queryDictionary();
    if (!query || !query->containsKey(name)) return std::nullopt;
    return query->objectForKey(name).asString().value_or("");
}

std::vector<HTTPCookie> TovrinWebServiceRequest::cookies() const {
    std::vector<HTTPCookie> result;
    const std::string header = headerValue("Cookie").value_or("");
    for (const std::string_view piece : componentsSeparatedByString(header, ";")) {
        const std::string_view cookie = trimmed(piece);
        if (cookie.empty()) continue;
        const auto parts = componentsSeparatedByString(cookie, "=");
        if (parts.size() != 2 || parts[0].empty()) continue;
        result.push_back(HTTPCookie{std::string(parts[0]), std::string(parts[1])});
    }
    return result;
}

/*
 * Collects the received bytes and feeds them to a Beast parser until a whole HTTP response head
 * has been read. appendBytes moves the state one way, from Incomplete to Complete or Malformed,
 * and the two readers answer from the parser's message once the state is Complete. Bytes beyond
 * the head go back to the caller, since they belong to the protocol that follows.
 */
#include "net/TovrinWebSocketHandshakeResponse.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace http = boost::beast::http;

struct TovrinWebSocketHandshakeResponse::Parser {
    http::response_parser<http::empty_body> parser;
};

TovrinWebSocketHandshakeResponse::TovrinWebSocketHandshakeResponse() : parser_(std::make_unique<Parser>()) {
    parser_->parser.header_limit(static_cast<std::uint32_t>(headerLimit));
}

TovrinWebSocketHandshakeResponse::~TovrinWebSocketHandshakeResponse() = default;

TovrinWebSocketHandshakeResponse::State TovrinWebSocketHandshakeResponse::appendBytes(std::span<const std::uint8_t> bytes,
                                                                                     Bytes* bytesAfterHead) {
    if (state_ != State::Incomplete) {
        if (state_ == State::Complete && bytesAfterHead) bytesAfterHead->assign(bytes.begin(), bytes.end());
        return state_;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // The parser wants the whole head in one buffer: until it is complete, every call feeds all
    // bytes collected so far, and the parser takes none of them.
    boost::system::error_code error;
    const std::size_t used = parser_->parser.put(boost::asio::buffer(pending_.data(), pending_.size()), error);
    if (error == http::error::need_more) {
        // The parser takes nothing from an incomplete head, so pending_ grows from call to call;
        // this bound ends a head that shows no end.
        if (pending_.size() > headerLimit) state_ = State::Malformed;
        return state_;
    }
    if (error || !parser_->parser.is_header_done()) {
        state_ = State::Malformed;
        return state_;
    }
    state_ = State::Complete;
    // The head's length is in used, so with a 120-byte head and 150 bytes pending the last 30 go
    // to the caller. They are copied before pending_ is cleared.
    if (bytesAfterHead) bytesAfterHead->assign(pending_.begin() + static_cast<std::ptrdiff_t>(used), pending_.end());
    pending_.clear();
    pending_.shrink_to_fit();
    return state_;
}

unsigned TovrinWebSocketHandshakeResponse::statusCode() const {
    return isHeaderComplete() ? parser_->parser.get().result_int() : 0;
}

std::optional<std::string> TovrinWebSocketHandshakeResponse::headerField(std::string_view name) const {
    if (!isHeaderComplete()) return std::nullopt;
    const auto& fields = parser_->parser.get();
    const auto found = fields.find(boost::beast::string_view(name.data(), name.size()));
    if (found == fields.end()) return std::nullopt;
    return std::string(found->value());
}

// IGDSearch: M-SEARCH for one target, replies from the gateway only, description fetches.

#include "remoteaccess/IGDSearch.h"

#include <algorithm>
#include <array>

#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

using boost::asio::ip::udp;

// Holds what a pending receive writes into: the buffer and the sender's endpoint. It is shared so
// that a handler can hold on to it while running, even if the search lets go of its own reference
// in the meantime.
struct IGDSearch::Socket : std::enable_shared_from_this<IGDSearch::Socket> {
    explicit Socket(boost::asio::io_context& io) : socket(io) {}

    // Waits for one datagram and then arms itself again. The handler holds only weak references,
    // so a waiting receive keeps neither the socket nor the search alive.
    void arm(std::weak_ptr<IGDSearch> owner) {
        socket.async_receive_from(boost::asio::buffer(buffer), peer,
                                  [weak = weak_from_this(), owner](const boost::system::error_code& error, std::size_t length) {
                                      const auto self = weak.lock();
                                      // Closing the socket ends a pending receive with
                                      // operation_aborted, but a handler already queued with
                                      // success can still run afterwards. The is_open test catches
                                      // that case.
                                      if (!self || error == boost::asio::error::operation_aborted || !self->socket.is_open()) return;
                                      const auto search = owner.lock();
                                      if (!search) return;
                                      if (!error) {
                                          const std::string sender = self->peer.address().to_string();
                                          runCatchingEscapes("IGDSearch receive", [&] {
                                              search->receive(sender, std::string_view(reinterpret_cast<const char*>(self->buffer.data()), length));
                                          });
                                      }
                                      // Checked again because handling the datagram may have
                                      // cancelled the search and closed the socket. After a
                                      // receive error other than an abort, listening goes on.
                                      if (self->socket.is_open()) self->arm(owner);
                                  });
    }

    udp::socket socket;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint peer;
};

// Builds the search, opens its socket and sends the first M-SEARCH at once. Timers, the socket and
// the fetches refer to the search weakly, so the caller must keep the returned pointer: dropping
// it destroys the search, which cancels it without a completion call.
std::shared_ptr<IGDSearch> IGDSearch::start(std::string target, std::string gateway, Timing timing, FoundBlock found,
                                            CompletionBlock completion) {
    std::shared_ptr<IGDSearch> search(
        new IGDSearch(std::move(target), std::move(gateway), timing, std::move(found), std::move(completion)));
    auto socket = std::make_shared<Socket>(ioContextOf(*RunLoop::current()));
    boost::system::error_code error;
    socket->socket.open(udp::v4(), error);
    if (!error) {
        // Out of the hub's own interface, where the gateway is.
        if (const auto interface = TovrinNetwork::getPrimaryInterface()) {
            ip_mreqn outgoing{};
            // if_nametoindex gives 0 for an unknown name, and index 0 leaves the choice of
            // interface to the system.
            outgoing.imr_ifindex = static_cast<int>(if_nametoindex(interface->c_str()));
            setsockopt(socket->socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing));
        }
        socket->socket.set_option(boost::asio::ip::multicast::hops(2), error);
        // A full send buffer drops a search rather than stall the loop.
        if (!error) socket->socket.non_blocking(true, error);
        // Port 0 lets the system pick a free port. Replies to an M-SEARCH come back to the port it
        // was sent from, so the same socket both sends and receives.
        socket->socket.bind(udp::endpoint(udp::v4(), 0), error);
    }
    if (error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "SSDP search for %@ cannot open its socket: %@", search->target_, error.message());
    } else {
        // The socket is attached only when setup succeeded. Otherwise socket_ stays null,
        // sendSearch skips the sending, and the timers still run, so the completion comes at the
        // usual time.
        search->socket_ = socket;
        socket->arm(search);
    }
    // Has to come after the search is held by a shared_ptr, because sendSearch takes a weak
    // reference to it for the timer.
    search->sendSearch();
    return search;
}

IGDSearch::IGDSearch(std::string target, std::string gateway, Timing timing, FoundBlock found, CompletionBlock completion)
    : target_(std::move(target)), gateway_(std::move(gateway)), timing_(timing), found_(std::move(found)), completion_(std::move(completion)) {}

IGDSearch::~IGDSearch() { cancel(); }

void IGDSearch::cancel() {
    // Set first, so that a fetch still under way finds it and reports neither a result nor the
    // completion. Calling cancel twice does no harm, as timer and socket are cleared here.
    finished_ = true;
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (socket_) {
        boost::system::error_code ignored;
        socket_->socket.close(ignored);
        socket_.reset();
    }
}

void IGDSearch::sendSearch() {
    if (finished_) return;
    if (socket_) {
        const std::string message = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
                                    target_ + "\r\n\r\n";
        boost::system::error_code error;
        socket_->socket.send_to(boost::asio::buffer(message),
                                udp::endpoint(boost::asio::ip::make_address_v4(multicastAddress), multicastPort), 0, error);
        if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "SSDP search for %@ not sent: %@", target_, error.message());
    }
    ++sends_;
    // The count was just raised, so with 3 reattempts the first three sends give false and the
    // fourth gives true. At an interval of 3.5 seconds the sends fall at 0, 3.5, 7 and 10.5, and
    // with an answer window of 3.6 the search closes at 14.1.
    const bool last = sends_ > timing_.reattempts;
    timer_ = Timer::scheduledTimer(*RunLoop::current(), last ? timing_.answerWindow : timing_.repeatInterval, false,
                                   [weak = weak_from_this(), last](Timer&) {
                                       const auto self = weak.lock();
                                       if (!self) return;
                                       if (!last) {
                                           self->sendSearch();
                                           return;
                                       }
                                       // The answer window is over, so no new replies are taken.
                                       // Fetches already started may still run, and then the last
                                       // of them brings the completion instead of this call.
                                       self->searching_ = false;
                                       if (self->socket_) {
                                           boost::system::error_code ignored;
                                           self->socket_->socket.close(ignored);
                                           self->socket_.reset();
                                       }
                                       self->finishIfDone();
                                   });
}

std::optional<Dictionary> IGDSearch::responseHeaders(std::string_view datagram) {
    const auto lines = componentsSeparatedByString(datagram, "\n");
    // Only the start of the first line is compared, so the reason text after 200 doesn't matter.
    // The check also drops other hosts' M-SEARCH and NOTIFY messages.
    if (lines.empty() || asciiTrimmed(lines.front()).rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    MutableDictionary headers = MutableDictionary::make();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = asciiTrimmed(lines[i]);
        const std::size_t colon = line.find(':');
        // Lines without a colon, such as the blank line that ends the head, and lines without a
        // name are skipped.
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string name = "R-";
        // Header names may come in any case, so they are stored in upper case for a fixed lookup:
        // "Location" and "LOCATION" both become "R-LOCATION".
        for (char c : asciiTrimmed(line.substr(0, colon))) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // Only the first colon separates name from value, so a value may contain colons itself:
        // "ST: a:b" gives "R-ST" with "a:b".
        headers.setObject(std::string(asciiTrimmed(line.substr(colon + 1))), name);
    }
    return headers.copy();
}

void IGDSearch::receive(const std::string& sender, std::string_view datagram) {
    // The sender is compared as text, so the gateway has to be given in the same dotted form that
    // the socket library prints.
    if (finished_ || sender != gateway_) return;
    const std::optional<Dictionary> headers = responseHeaders(datagram);
    if (!headers) return;
    const std::optional<std::string> location = headers->stringForKey("R-LOCATION");
    const std::optional<URL> url = location ? URL::URLWithString(*location) : std::nullopt;
    if (!url || url->scheme() != "http" || url->host() != gateway_) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Ignoring SSDP reply whose LOCATION %@ is not on the gateway %@",
                         location.value_or("(null)"), gateway_);
        return;
    }
    // The gateway can answer each repeated M-SEARCH with the same LOCATION. It is noted before the
    // fetch starts, so a failed fetch is not tried again within this search.
    if (std::find(fetchedLocations_.begin(), fetchedLocations_.end(), *location) != fetchedLocations_.end()) return;
    fetchedLocations_.push_back(*location);
    fetchDescription(*location, *headers);
}

void IGDSearch::fetchDescription(const std::string& location, const Dictionary& headers) {
    std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL(location);
    if (!request) return;
    request->setTimeoutInterval(descriptionTimeout);
    auto connection = URLConnection::initWithRequest(
        *request, false, descriptionTimeout, 0,
        [weak = weak_from_this(), headers](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t statusCode,
                                           std::uint64_t error, bool willRetry) {
            // The connection will call again after its retry, so the fetch still counts as pending
            // and must not be subtracted yet.
            if (willRetry) return;
            const auto self = weak.lock();
            if (!self) return;
            --self->pendingFetches_;
            // The found block may itself call cancel. That sets finished_, and finishIfDone below
            // then returns without calling the completion.
            if (!self->finished_ && error == URLConnectionErrorSuccess && statusCode == 200 && self->found_) {
                self->found_(self->target_, headers, body);
            }
            self->finishIfDone();
        });
    if (!connection) return;
    // Raised only once a connection exists and before the request is sent, so every final callback
    // has a count to take down and the search can't complete while a fetch is open.
    ++pendingFetches_;
    connection->setMaximumBodyLength(maximumDescriptionLength);
    connection->scheduleOnRunLoop(RunLoop::current());
    connection->sendRequest();
}

void IGDSearch::finishIfDone() {
    // Called both when the answer window ends and after each fetch, and whichever comes last gets
    // past this test. Setting finished_ before the block runs keeps the completion to a single
    // call.
    if (finished_ || searching_ || pendingFetches_ > 0) return;
    finished_ = true;
    if (completion_) completion_(target_);
}

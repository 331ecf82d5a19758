/*
 * Provides loopback servers and recorders that stand in for devices and listeners in the
 * controller tests. A fake device accepts connections in a chain of asynchronous calls, and each
 * connection then runs its own chain of reads, which stores the text and writes back whatever the
 * test's reply function returns. All this happens on the run loop of the thread that created the
 * device, so nothing arrives until a test turns that loop with runUntil or runFor. The delegate
 * turns callbacks into short strings in the order they come, and the reader thread goes over a
 * controller's last command while the test carries on.
 */
#include "FakeDevices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/RunLoopAsio.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// Pending handlers hold this object weakly, so one that completes after the device is gone finds
// nothing and returns. It must be owned by a shared_ptr before accept() runs, which is why the
// constructors of FakeDevice make that call and not the one here.
struct FakeDevice::Impl : std::enable_shared_from_this<FakeDevice::Impl> {
    struct Peer {
        explicit Peer(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        // The TLS stream only refers to the socket above it, so the socket must be declared first
        // to outlive it.
        std::optional<asio::ssl::stream<tcp::socket&>> tls;
        std::array<char, 65536> buffer{};
        std::string received;
    };

    // Port 0 lets the system pick a free port, which port() reads back.
    explicit Impl(asio::io_context& io) : io(io), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    void accept() {
        auto peer = std::make_shared<Peer>(io);
        std::weak_ptr<Impl> weak = shared_from_this();
        acceptor.async_accept(peer->socket, [weak, peer](const boost::system::error_code& error) {
            auto self = weak.lock();
            // Closing the acceptor ends up here with an error, and the chain of accepts stops.
            if (!self || error) return;
            ++self->acceptedCount;
            self->peers.push_back(peer);
            if (self->tlsContext) {
                peer->tls.emplace(peer->socket, *self->tlsContext);
                // A connection whose handshake fails stays counted and listed but is never read.
                // The handler holds the peer, which keeps its socket and stream alive until the
                // handshake ends.
                peer->tls->async_handshake(asio::ssl::stream_base::server, [weak, peer](const boost::system::error_code& failed) {
                    auto again = weak.lock();
                    if (again && !failed) again->read(peer);
                });
            } else {
                self->read(peer);
            }
            self->accept();
        });
    }

    void read(const std::shared_ptr<Peer>& peer) {
        std::weak_ptr<Impl> weak = shared_from_this();
        auto done = [weak, peer](const boost::system::error_code& error, std::size_t length) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // An aborted read comes from closing the socket on this side. Other errors, such
                // as end of stream or a reset, count as closed by the peer.
                if (error != asio::error::operation_aborted) ++self->closedCount;
                return;
            }
            // A chunk is whatever one read returned, so it may hold part of a request or several.
            // The reply function is called once per chunk, not once per request.
            const std::string text(peer->buffer.data(), length);
            peer->received += text;
            self->all += text;
            if (self->owner && self->owner->reply) {
                // The write only points at the text, so its handler holds the string until the
                // write has finished.
                auto answer = std::make_shared<std::string>(self->owner->reply(text));
                if (!answer->empty()) {
                    if (peer->tls) {
                        asio::async_write(*peer->tls, asio::buffer(*answer), [answer](auto, auto) {});
                    } else {
                        asio::async_write(peer->socket, asio::buffer(*answer), [answer](auto, auto) {});
                    }
                }
            }
            self->read(peer);
        };
        if (peer->tls) {
            peer->tls->async_read_some(asio::buffer(peer->buffer), done);
        } else {
            peer->socket.async_read_some(asio::buffer(peer->buffer), done);
        }
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    std::unique_ptr<asio::ssl::context> tlsContext;
    std::vector<std::shared_ptr<Peer>> peers;
    std::string all;
    int acceptedCount = 0;
    int closedCount = 0;
    // Cleared when the device is destroyed, so that a late read no longer calls its reply
    // function.
    FakeDevice* owner = nullptr;
};

FakeDevice::FakeDevice() : impl_(std::make_shared<Impl>(ioContextOf(*RunLoop::current()))) {
    impl_->owner = this;
    impl_->accept();
}

FakeDevice::FakeDevice(const TLS& tls) : impl_(std::make_shared<Impl>(ioContextOf(*RunLoop::current()))) {
    impl_->owner = this;
    // The TLS context is complete before the first accept, because the accept handler decides by
    // its presence whether to start a handshake. A certificate or key that can't be loaded throws.
    impl_->tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tlsContext->use_certificate_chain_file(tls.certificate);
    impl_->tlsContext->use_private_key_file(tls.key, asio::ssl::context::pem);
    impl_->accept();
}

FakeDevice::~FakeDevice() {
    impl_->owner = nullptr;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    closeAll();
}

std::uint16_t FakeDevice::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeDevice::received() const { return impl_->all; }
int FakeDevice::accepted() const { return impl_->acceptedCount; }
int FakeDevice::closedByPeer() const { return impl_->closedCount; }

// Connections appear in the order they were accepted. Closed ones stay listed, with an empty text
// if they sent nothing.
std::vector<std::string> FakeDevice::receivedPerConnection() const {
    std::vector<std::string> texts;
    for (const auto& peer : impl_->peers) texts.push_back(peer->received);
    return texts;
}

// Writes to the newest connection only, and does nothing when there has been none.
void FakeDevice::send(const std::string& bytes) {
    if (impl_->peers.empty()) return;
    const std::shared_ptr<Impl::Peer> peer = impl_->peers.back();
    auto copy = std::make_shared<std::string>(bytes);
    if (peer->tls) {
        asio::async_write(*peer->tls, asio::buffer(*copy), [copy](auto, auto) {});
    } else {
        asio::async_write(peer->socket, asio::buffer(*copy), [copy](auto, auto) {});
    }
}

void FakeDevice::closeAll() {
    for (const auto& peer : impl_->peers) {
        boost::system::error_code ignored;
        peer->socket.close(ignored);
    }
}

void FakeDevice::resetAll() {
    for (const auto& peer : impl_->peers) {
        boost::system::error_code ignored;
        // Lingering for zero seconds makes the close send a reset instead of an orderly end. The
        // option has to be set before the socket is closed.
        peer->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        peer->socket.close(ignored);
    }
}

BlackHole::BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    // Reads back the port the system chose. The same address structure then serves the filler's
    // connect below.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // One connection fills the backlog; later SYNs are dropped and their connects hang.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

BlackHole::~BlackHole() {
    ::close(filler_);
    ::close(listener_);
}

namespace {
std::string nameOf(const MutableDictionary& command) { return command.stringForKey("name").value_or("-"); }
}  // namespace

bool RecordingDelegate::commandControllerWillSendCommand(CommandController&, const MutableDictionary& command) {
    events.push_back("will:" + nameOf(command));
    // The call is recorded even when the command is refused, so tests can see that the question
    // was asked.
    return refused.count(nameOf(command)) == 0;
}

void RecordingDelegate::commandControllerDidHandleCommand(CommandController&, const MutableDictionary& command, bool sent) {
    events.push_back("did:" + nameOf(command) + (sent ? ":1" : ":0"));
}

bool RecordingDelegate::commandControllerReceived(CommandController&, const Value& received, const Value& name, const Value&,
                                                  const Value&) {
    const auto bytes = received.asData();
    // Bytes are logged as text and other values by their string; a missing name shows as "-".
    events.push_back("received:" + name.asString().value_or("-") + ":" + (bytes ? stringFromBytes(*bytes) : received.asString().value_or("")));
    return true;
}

void RecordingDelegate::commandControllerConnectionTimedOutToAddress(CommandController&, const std::string& address) {
    events.push_back("timedout:" + address);
}

void RecordingDelegate::commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t code) {
    events.push_back("failed:" + std::to_string(code));
}

void RecordingDelegate::commandControllerConnectFailed(CommandController&, const Error& error) {
    events.push_back("connectfailed:" + std::to_string(error.code));
}

// Counts by prefix, so "did:" covers all commands, and "did:X" would also count one named XY.
int RecordingDelegate::count(const std::string& prefix) const {
    int found = 0;
    for (const auto& event : events) found += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return found;
}

// The constructor returns only once the record has been taken. After that the thread no longer
// touches the controller, so the test may change it freely.
LastCommandReader::LastCommandReader(const CommandController& line) : thread_([this, &line] { read(line); }) {
    while (!taken_.load()) std::this_thread::yield();
}

const std::optional<Dictionary>& LastCommandReader::stop() {
    // The thread is joined before the record is handed out, so nobody else is using it by then. A
    // second call finds nothing to join and returns the same record.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return record_;
}

void LastCommandReader::read(const CommandController& line) {
    record_ = line.lastCommand();
    textWhenTaken_ = record_ ? Value(*record_).description() : "";
    // Set after the record and its description are stored, so a thread that sees the flag sees
    // both.
    taken_.store(true);
    // Keeps reading the fields until stopped, so that the record is in use while the test's thread
    // works with the controller. Without a record the loop ends at once.
    while (record_ && !stop_.load()) {
        for (const DictionaryEntry& field : *record_) seen_ += field.key.size() + (field.value.isNil() ? 0 : 1);
    }
}

bool runUntil(const std::function<bool()>& done, double seconds) { return RunLoop::current()->runUntil(done, seconds); }

void runFor(double seconds) { RunLoop::current()->runForInterval(seconds); }

Dictionary ipCodeSet(const char* uuid, Dictionary codes, Dictionary metadata) {
    return Dictionary::make({{"uuid", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                             {"codes", Value(codes)}, {"codeSetMetadata", Value(metadata)}});
}

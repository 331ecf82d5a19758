#pragma once
// The socket side of a command controller, behind Boost.Asio. Private to Source/devices: include
// only from .cpp files there.
//
// One Connection per controller, made with it and kept for its life; it holds the TLS context
// (kept across reconnects) and at most one live link (TCP with optional TLS, or UDP). Every
// completion carries the link's generation; the controller ignores completions of links it has
// since closed. Handlers keep their link alive until they have run, so closing with operations in
// flight is safe. Writes are queued: at most one is in flight, the rest wait in order, capped.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>

#include "devices/CommandController.h"
#include "platform/RunLoopAsio.h"

struct CommandController::Connection : std::enable_shared_from_this<CommandController::Connection> {
    // Bytes waiting to be written on one link; beyond this the link counts as stalled.
    static constexpr std::size_t kMaximumPendingBytes = 1 << 20;
    // A read of up to kWholeReadBytes goes to the controller whole. A longer one (a line that floods)
    // goes in slices that end at a line's end, in one turn of its loop at most kReadTurnBytes and
    // what fits in kReadTurn at what its slices cost so far (the first about kReadSliceBytes): when
    // its replies cost much (each heard by many sessions) the loop's other work gets room.
    static constexpr std::size_t kWholeReadBytes = 64;
    static constexpr std::size_t kReadSliceBytes = 32;
    static constexpr std::size_t kReadTurnBytes = 512;
    static constexpr std::chrono::microseconds kReadTurn{50};

    struct Link {
        explicit Link(boost::asio::io_context& io) : tcp(io), udp(io) {}
        boost::asio::ip::tcp::socket tcp;
        std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
        boost::asio::ip::udp::socket udp;
        boost::asio::ip::udp::endpoint udpPeer;
        bool isUDP = false;
        bool writing = false;
        Bytes pending;
        Bytes inFlight;  // the bytes of the write under way; swapped with pending, so both keep their capacity
        std::array<std::uint8_t, 4096> readBuffer{};
        std::uint64_t generation = 0;
    };

    using Completion = std::function<void(std::uint64_t generation, const boost::system::error_code& error)>;
    using ReadHandler = std::function<void(std::uint64_t generation, const boost::system::error_code& error, const Bytes& bytes)>;

    explicit Connection(RunLoop& loop) : io(ioContextOf(loop)) {}

    // Resources of the application ("crt-t" of type "pem"), or the caches copy when it exists.
    static std::optional<std::string> certificatePath(const std::string& name);
    // Address literals of the home network (HomeNetwork.h), one-label names and names under
    // .local, .lan, .home, .home.arpa and .internal: the home network, whose devices carry
    // self-made certificates. Anything else is a service that must prove who it is.
    static bool isHomeNetworkHost(const std::string& host);
    // The client-key pass phrase: a keychain setting, never logged.
    static std::string clientCertPass();

    bool hasSocket() const { return link != nullptr; }
    std::uint64_t generation() const { return link ? link->generation : 0; }

    // A new TCP link (TLS when asked). Fails with a text for the log.
    bool openTCP(std::uint64_t generation, bool tls, bool verifyPeer, const std::string& host,
                 const std::optional<std::string>& certificate, const std::optional<std::string>& authority, std::string* problem);
    bool openUDP(std::uint64_t generation, std::string* problem);
    void connect(const std::string& dottedAddress, std::uint16_t port, Completion completion);
    void handshake(Completion completion);
    void startReading(ReadHandler handler);
    // False when the link is stalled (too much waiting): the caller fails the command.
    // `completionFor` makes the completion, asked only when the bytes wait or the write fails.
    bool write(const Bytes& bytes, const std::function<Completion()>& completionFor);
    void close();
    void releaseContext() { sslContext.reset(); }

    boost::asio::io_context& io;
    std::unique_ptr<boost::asio::ssl::context> sslContext;
    bool sslContextVerifies = false;
    std::shared_ptr<Link> link;
    // While the read handler has a slice of a longer read: more of the same read follows.
    bool readGoesOn = false;

private:
    void writeNext(const std::shared_ptr<Link>& current, Completion completion);
    void readNext(const std::shared_ptr<Link>& current, ReadHandler handler);
    static void handOver(const std::weak_ptr<Connection>& weak, const std::shared_ptr<Link>& current, const ReadHandler& handler,
                         std::size_t offset, std::size_t length);
};

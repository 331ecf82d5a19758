// TovrinSync: the sync socket and the sending side of the UDP sync protocol.

#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/UDPSocket.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/UserDefaults.h"
#include "sync/TovrinSync.h"

using boost::asio::ip::udp;

// The open sync socket and its receive loop. A receive in flight holds just a weak reference, so
// once the last shared_ptr is dropped its completion finds nothing to lock and returns. arm()
// therefore needs a Listener already owned by a shared_ptr and cannot be called from the
// constructor.
struct TovrinSync::Listener : std::enable_shared_from_this<TovrinSync::Listener> {
    Listener(boost::asio::io_context& io, TovrinSync& sync) : socket(io), owner(&sync) {}

    // One datagram per completion; one byte more than the limit tells an oversized one apart.
    void arm() {
        socket.async_receive_from(boost::asio::buffer(buffer), peer,
                                  [weak = weak_from_this()](const boost::system::error_code& error, std::size_t length) {
                                      // Held for the whole completion, so the Listener outlives a
                                      // stopRSListener() made while its datagram is being handled.
                                      const std::shared_ptr<Listener> self = weak.lock();
                                      // Closing the socket ends the loop here. Other errors
                                      // deliver nothing but still reach the arm() below, so one
                                      // failed receive does not end listening.
                                      if (!self || error == boost::asio::error::operation_aborted || !self->socket.is_open()) return;
                                      if (!error) self->deliver(length);
                                      // Asked again, because handling the datagram may have closed
                                      // the socket.
                                      if (self->socket.is_open()) self->arm();
                                  });
    }

    // Runs before the next arm(), so buffer and peer still belong to this datagram. The receiver
    // gets a view into buffer, which the next receive overwrites, so whatever it keeps must be
    // copied. An exception leaving this function would skip that arm() and end reception.
    void deliver(std::size_t length) {
        const std::string address = peer.address().is_v4() ? peer.address().to_v4().to_string() : peer.address().to_string();
        runCatchingEscapes("TovrinSync rsReceive", [&] { owner->rsReceiveDatagramFromNetwork(std::span(buffer.data(), length), address); });
    }

    // Bytes held by the socket's receive queue (datagrams and their bookkeeping); nothing when the
    // query fails.
    std::optional<std::uint32_t> queuedBytes() const {
        // The kernel fills an array of 32-bit counters, of which one is used. The cast is there
        // because native_handle() is not const; the query itself changes nothing on the socket.
        std::uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof(memory);
        if (getsockopt(const_cast<udp::socket&>(socket).native_handle(), SOL_SOCKET, SO_MEMINFO, memory, &size) != 0) return std::nullopt;
        return memory[SK_MEMINFO_RMEM_ALLOC];
    }

    udp::socket socket;
    // Not owned: the sync object has to outlive every delivery.
    TovrinSync* owner;
    std::array<std::uint8_t, maximumDatagramLength + 1> buffer{};
    udp::endpoint peer;
};

namespace {

// The socket of the protocol, set up as every node of a home sets it up; false and *problem on
// failure.
bool openSyncSocket(udp::socket& socket, std::string* problem) {
    if (const UDPSocketFailure failure = openUDPSocket(socket, {.port = TovrinSync::rsPort})) {
        *problem = stringWithFormat("%s: %@", failure.step, failure.error.message());
        return false;
    }
    const int fd = socket.native_handle();
    // For the setsockopt steps below. The text is made before the socket is closed, because
    // closing may overwrite errno.
    auto fail = [&](const char* step) {
        *problem = stringWithFormat("%s: %s", step, std::strerror(errno));
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    };
    // Multicasts go out of, and are heard on, the hub's chosen interface only (TOVRIN_INTERFACE, or
    // the interface of the default route); the kernel's own choice only when there is none.
    ip_mreqn membership{};
    inet_pton(AF_INET, TovrinSync::rsMulticastGroup, &membership.imr_multiaddr);
    membership.imr_address.s_addr = htonl(INADDR_ANY);
    if (const std::optional<std::string> chosen = TovrinNetwork::getPrimaryInterface()) {
        // if_nametoindex gives 0 for a name it does not know, which is handled below exactly like
        // having no chosen interface.
        membership.imr_ifindex = static_cast<int>(if_nametoindex(chosen->c_str()));
    }
    // Sending and receiving are set separately: IP_MULTICAST_IF picks the interface multicasts
    // leave by, IP_ADD_MEMBERSHIP the one the group is joined on. Setting just one could split the
    // two over different interfaces.
    if (membership.imr_ifindex != 0) {
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = membership.imr_ifindex;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0) return fail("IP_MULTICAST_IF");
    }
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        // With index 0 the kernel has already had its choice, so a second attempt would repeat the
        // same call.
        if (membership.imr_ifindex == 0) return fail("IP_ADD_MEMBERSHIP");
        // An interface that takes no multicast group (loopback alone, say): the kernel chooses.
        membership.imr_ifindex = 0;
        // Takes back the outgoing interface set above, so that sending follows the kernel's choice
        // as the membership now does. The result is not checked; the join that follows decides
        // success.
        ip_mreqn anyInterface{};
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &anyInterface, sizeof(anyInterface));
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) return fail("IP_ADD_MEMBERSHIP");
    }
    return true;
}

}  // namespace

// Returns true at once when already listening, leaving the device list alone. Otherwise the list
// is reset before the socket is opened, so a failed start still leaves a list with just this node
// in it.
bool TovrinSync::startRSListener() {
    if (isListening()) return true;
    resetVisibleDeviceList();
    std::string problem;
    // The calling thread must have a current run loop: it is dereferenced here, and receive
    // completions run on its io_context.
    auto listener = std::make_shared<Listener>(ioContextOf(*RunLoop::current()), *this);
    if (!openSyncSocket(listener->socket, &problem)) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSync, "TovrinSync: startRSListener: cannot open the sync socket on UDP port %d: %@",
                         static_cast<int>(rsPort), problem);
        return false;
    }
    {
        // Stored before arm(), so that code handling the first datagram can already answer through
        // rsSend(), which sends nothing while listener_ is empty.
        std::lock_guard guard(listenerMutex_);
        listener_ = listener;
    }
    listener->arm();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSync, "TovrinSync: listening on port %d", static_cast<int>(rsPort));
    return true;
}

// Returns false when nothing was listening. The listener is taken out under the lock and closed
// after it; a sender that copied the pointer earlier keeps the object alive, but its send then
// fails on the closed socket.
bool TovrinSync::stopRSListener() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(listenerMutex_);
        listener.swap(listener_);
    }
    if (!listener) return false;
    boost::system::error_code ignored;
    listener->socket.close(ignored);
    return true;
}

bool TovrinSync::isListening() const {
    std::lock_guard guard(listenerMutex_);
    return listener_ != nullptr;
}

// False also when there is no listener or the query fails, so an unknown load counts as not
// overloaded. The lock is held during the query because stopRSListener() closes the socket only
// after taking the listener out under it.
bool TovrinSync::isSocketOverloaded() const {
    std::lock_guard guard(listenerMutex_);
    if (!listener_) return false;
    const std::optional<std::uint32_t> queued = listener_->queuedBytes();
    return queued && *queued > overloadedSocketBytes;
}

// False also when there is no listener or the query fails, so a false result does not prove that
// datagrams are waiting.
bool TovrinSync::isSocketEmpty() const {
    std::lock_guard guard(listenerMutex_);
    if (!listener_) return false;
    const std::optional<std::uint32_t> queued = listener_->queuedBytes();
    return queued && *queued == 0;
}

// --- Sending -------------------------------------------------------------------------------------

bool TovrinSync::rsSend(const std::optional<Bytes>& data, const std::optional<std::string>& address) {
    if (!data || !address || data->size() > maximumDatagramLength) return false;
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(listenerMutex_);
        // Copied so that the lock is not held during send_to, while the Listener stays alive until
        // the send is over.
        listener = listener_;
    }
    if (!listener) return false;
    boost::system::error_code error;
    // Takes dotted IPv4 text only; a host name or an IPv6 address ends in false, and no lookup is
    // made.
    const auto target = boost::asio::ip::make_address_v4(*address, error);
    if (error) return false;
    const std::size_t sent = listener->socket.send_to(boost::asio::buffer(*data), udp::endpoint(target, rsPort), 0, error);
    if (error || sent != data->size()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: rsSend: failed to send (2) - %ld",
                         error ? -1L : static_cast<long>(sent));
        return false;
    }
    return true;
}

// Like rsSend() but to the multicast group. Callers get no result; a failed send shows only in the
// debug log.
void TovrinSync::rsBroadcast(const std::optional<Bytes>& data) {
    if (!data || data->size() > maximumDatagramLength) return;
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(listenerMutex_);
        listener = listener_;
    }
    if (!listener) return;
    boost::system::error_code error;
    // This overload throws on bad text, so rsMulticastGroup must stay a valid dotted IPv4 address.
    const udp::endpoint group(boost::asio::ip::make_address_v4(rsMulticastGroup), rsPort);
    const std::size_t sent = listener->socket.send_to(boost::asio::buffer(*data), group, 0, error);
    if (error || sent != data->size()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: rsBroadcast: failed to send (2) - %ld - socket errno %d",
                         error ? -1L : static_cast<long>(sent), error.value());
    }
}

// Repeats make up for UDP losing datagrams. The copies are identical and follow one another
// without a pause, so receivers must cope with duplicates; addVisibleDevice() does so by comparing
// records. Zero or fewer copies send nothing.
void TovrinSync::multicast(const Bytes& data, int copies) {
    for (int copy = 0; copy < copies; ++copy) rsBroadcast(data);
}

namespace {

// The fields every presence message of this node carries.
MutableDictionary presenceMessage(const TovrinSync& sync, std::string_view command, const Value& home, const Value& syncId) {
    TovrinApplication& application = TovrinApplication::shared();
    return MutableDictionary::make({{"version", TovrinSync::protocolVersion},
                                    {"command", command},
                                    {"home", home},
                                    {"name", sync.rsLocalName()},
                                    {"sender", sync.rsLocalSender()},
                                    {"sync", syncId},
                                    {"rversion", application.applicationVersion()},
                                    {"rbuild", application.applicationBuild()},
                                    {"model", application.platformModel()},
                                    {"osversion", sync.rsOSVersion()}});
}

// An empty home counts as none. Announcements then say "*", and a goodbye is not sent at all.
std::optional<std::string> localHome(const Dictionary& document) {
    std::optional<std::string> home = document.stringForKey("home");
    if (home && home->empty()) return std::nullopt;
    return home;
}

}  // namespace

// Builds the message that is multicast and also, through currentVisibleDevice(), this node's own
// record in the device list. A key added here therefore shows up in both.
MutableDictionary TovrinSync::generateAnnounceMessageIsReply(bool reply) {
    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Read once, so the sync number and the home come from the same document.
    const Dictionary document = configuration.tovrinData();
    const Value syncId(document.objectForKey("sync").asUnsigned().value_or(0));
    const Value home(localHome(document).value_or("*"));
    MutableDictionary message = presenceMessage(*this, reply ? "announcereply" : "announce", home, syncId);
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (application.isTovrinAgent()) {
        // visibleRecordsFiltered() goes by the value of "agent", not by its presence: a record
        // with false is listed among the handsets.
        message.setObject(defaults.boolForKey("mastermode"), "agent");
    } else {
        message.setObject(defaults.boolForKey("lockSettings"), "locked");
        message.setObject(configuration.currentRoom().objectForKey("uuid").asString().value_or(""), "room");
    }
    const std::optional<std::string> agentIP = syncAgentIP();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: generateAnnounceMessageIsReply syncAgentIP %@", agentIP);
    // The key is left out altogether, rather than sent empty, unless the pair state is 1 and the
    // address is known.
    if (TovrinGranule::pairState() == 1 && agentIP && !agentIP->empty()) message.setObject(*agentIP, "sa");
    return message;
}

// Has the same command as an announcement; only the subcommand tells them apart, and
// trackVisibleDevicesForMsgDict() relies on it to keep discovery messages out of the device list.
MutableDictionary TovrinSync::generateDiscoveryMessage() {
    MutableDictionary message = presenceMessage(*this, "announce", "*", 0);
    message.setObject("discovery", "subcommand");
    if (TovrinApplication::shared().isTovrinAgent()) {
        message.setObject(UserDefaults::standardUserDefaults().boolForKey("mastermode"), "agent");
    }
    return message;
}

// An announcement goes out three times, a reply once. The local update gets the message even when
// it could not be encoded for the network.
void TovrinSync::sendAnnounce(bool reply) {
    const MutableDictionary message = generateAnnounceMessageIsReply(reply);
    if (const std::optional<Bytes> data = encodeDatagram(message)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sendAnnounce");
        multicast(*data, reply ? 1 : 3);
    }
    sendLocalUpdate(message);
}

// Without a home the function ends before the local update too. The message has few fields, which
// is enough because removeVisibleDevice() takes only the sender from it and keeps the stored
// record.
void TovrinSync::sendGoodbye() {
    const std::optional<std::string> home = localHome(TovrinConfiguration::shared().tovrinData());
    if (!home) return;
    MutableDictionary message = MutableDictionary::make(
        {{"version", protocolVersion}, {"command", "bye"}, {"home", *home}, {"name", rsLocalName_}, {"sender", rsLocalSender_}});
    if (TovrinApplication::shared().isTovrinAgent()) {
        message.setObject(UserDefaults::standardUserDefaults().boolForKey("mastermode"), "agent");
    }
    if (const std::optional<Bytes> data = encodeDatagram(message)) multicast(*data, 3);
    sendLocalUpdate(message);
}

void TovrinSync::sendDiscovery() {
    const MutableDictionary message = generateDiscoveryMessage();
    if (const std::optional<Bytes> data = encodeDatagram(message)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sendDiscovery");
        multicast(*data, 3);
    }
    sendLocalUpdate(message);
}

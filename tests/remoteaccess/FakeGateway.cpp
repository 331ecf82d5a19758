// FakeGateway: blocking sockets on threads of their own; one request per connection.

#include "FakeGateway.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Plays a router for the tests: HTTP on a port the system picks and, when a Search is given, SSDP
// and NAT-PMP over UDP. The constructors open the sockets and start one thread for HTTP and a
// second for the UDP sockets; the destructor stops and joins them. What arrives is recorded under
// mutex_ and handed out as copies. The answer callback runs on the HTTP thread with the mutex
// released, so it must itself guard whatever it shares with the test.
FakeGateway::FakeGateway(Answer answer) : answer_(std::move(answer)) { open(htonl(INADDR_LOOPBACK)); }

// Sockets belong to the network namespace of the thread that creates them, and the interface name
// is looked up there too, so the calling thread decides which network is served.
FakeGateway::FakeGateway(Answer answer, Search search) : answer_(std::move(answer)), search_(std::move(search)) {
    open(htonl(INADDR_ANY));
    ssdp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to be set before the bind; it lets this socket share the SSDP port with another one that
    // set the option too.
    setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(ssdp_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ip_mreqn membership{};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    // Joins the multicast group on the named interface and not on whichever one the routing table
    // would choose.
    membership.imr_ifindex = static_cast<int>(if_nametoindex(search_->interface.c_str()));
    setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
    natpmp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Reuses the SSDP address with only the port changed.
    local.sin_port = htons(5351);
    ::bind(natpmp_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    // Started last, because the thread polls both UDP sockets and announces port_, which open()
    // has set by now.
    ssdpThread_ = std::thread([this] { serveSearches(); });
}

FakeGateway::~FakeGateway() {
    // The flag goes first, then the shutdown wakes a blocked accept(), so the HTTP thread sees one
    // or the other. The listener is closed only after the join, so its number cannot be reused
    // while the thread still holds it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    http_.join();
    ::close(listener_);
    // Joinable only when the Search constructor ran. The thread notices the flag after at most one
    // 50 ms poll once it is idle.
    if (ssdpThread_.joinable()) ssdpThread_.join();
    if (ssdp_ >= 0) ::close(ssdp_);
    if (natpmp_ >= 0) ::close(natpmp_);
}

// The port in the zeroed address is 0, which asks the system for a free one. getsockname() then
// reads back the choice, and port_ is stored before the thread starts.
void FakeGateway::open(std::uint32_t address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ::listen(listener_, 16);
    socklen_t length = sizeof(local);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    http_ = std::thread([this] { serveHTTP(); });
}

std::string FakeGateway::location() const {
    const std::string host = search_ ? search_->locationHost : "127.0.0.1";
    return "http://" + host + ":" + std::to_string(port_) + "/rootDesc.xml";
}

std::vector<FakeGateway::Request> FakeGateway::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

std::vector<std::string> FakeGateway::actions() const {
    std::vector<std::string> actions;
    for (const Request& request : requests()) {
        const std::size_t hash = request.soapAction.find('#');
        // Takes the name between the '#' and the closing quote. For "urn:x#AddPortMapping" with
        // its quotes the size is 22 and the '#' is at 6, so 22 - 6 - 2 = 14 characters from
        // position 7.
        if (hash != std::string::npos) actions.push_back(request.soapAction.substr(hash + 1, request.soapAction.size() - hash - 2));
    }
    return actions;
}

// Serves one connection at a time; others wait in the listen queue until the current answer has
// been sent.
void FakeGateway::serveHTTP() {
    while (!stopping_) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string received;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t contentLength = 0;
        while (true) {
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            // A peer that closes early ends the reading, and whatever has come so far is still
            // recorded and answered.
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
            // The end of the head is looked for until it is found once; only then can the length
            // be read. Without a Content-Length it stays 0, so a GET is complete at the blank
            // line.
            if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
                const std::size_t at = received.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd) contentLength = std::stoul(received.substr(at + 16));
            }
            // With the head ending at 100 and a length of 50, the request is complete at 100 + 4 +
            // 50 = 154 bytes, the 4 being the blank line.
            if (headEnd != std::string::npos && received.size() >= headEnd + 4 + contentLength) break;
        }
        Request request;
        if (const std::size_t at = received.find("SOAPAction: "); at != std::string::npos && at < headEnd) {
            request.soapAction = received.substr(at + 12, received.find("\r\n", at) - at - 12);
        }
        if (headEnd != std::string::npos) request.body = received.substr(headEnd + 4);
        {
            // The lock ends with this block, before answer_ is called. A callback that asks for
            // requests() would otherwise wait forever on a mutex its own thread holds.
            std::lock_guard guard(mutex_);
            // Set at the first HTTP request and left alone afterwards.
            if (!natpmpBeforeHTTP_) natpmpBeforeHTTP_ = natpmpRequests_.size();
            requests_.push_back(request);
        }
        const Reply reply = answer_(request);
        if (reply.status > 0) {
            // MSG_NOSIGNAL makes a client that has already gone a failed send, not a SIGPIPE that
            // would end the test process.
            const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
            (void)!::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

std::vector<std::string> FakeGateway::natpmpRequests() const {
    std::lock_guard guard(mutex_);
    return natpmpRequests_;
}

std::size_t FakeGateway::natpmpRequestsBeforeHTTP() const {
    std::lock_guard guard(mutex_);
    // As long as no HTTP request has come, everything received so far counts as before it.
    return natpmpBeforeHTTP_.value_or(natpmpRequests_.size());
}

void FakeGateway::serveSearches() {
    while (!stopping_) {
        pollfd ready[2] = {{ssdp_, POLLIN, 0}, {natpmp_, POLLIN, 0}};
        // The short timeout exists so that stopping_ is looked at even when nothing arrives.
        if (::poll(ready, 2, 50) <= 0) continue;
        char buffer[2048];
        if (ready[1].revents & POLLIN) {
            sockaddr_in sender{};
            socklen_t length = sizeof(sender);
            const ssize_t n = ::recvfrom(natpmp_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (n > 0) {
                {
                    std::lock_guard guard(mutex_);
                    natpmpRequests_.emplace_back(buffer, static_cast<std::size_t>(n));
                }
                // An address request is just two bytes, version and opcode. Longer ones, such as
                // mapping requests, are recorded but get no answer.
                if (search_->natpmpResult && n == 2) {
                    const int result = *search_->natpmpResult;
                    // The result code is sent high byte first: 258 becomes 1, 2. The last four of
                    // the twelve bytes are not listed and are therefore zero.
                    const std::uint8_t reply[12] = {0, 128, static_cast<std::uint8_t>(result >> 8), static_cast<std::uint8_t>(result), 0, 0, 0, 1};
                    ::sendto(natpmp_, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&sender), length);
                }
            }
        }
        if (!(ready[0].revents & POLLIN)) continue;
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t n = ::recvfrom(ssdp_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n <= 0) continue;
        const std::string message(buffer, static_cast<std::size_t>(n));
        // Other traffic to the group, such as NOTIFY announcements, is ignored.
        if (message.rfind("M-SEARCH", 0) != 0) continue;
        std::string target;
        // The ST line ("HOST:" ends in "ST:" too).
        if (const std::size_t at = message.find("\r\nST: "); at != std::string::npos) target = message.substr(at + 6, message.find("\r\n", at + 2) - at - 6);
        // The search target is echoed back, so a search for any type finds this gateway.
        const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target + "\r\nUSN: uuid:fake::" + target +
                                  "\r\nEXT:\r\nSERVER: Fake/1.0 UPnP/1.1 FakeGateway/1.0\r\nLOCATION: " + location() + "\r\n\r\n";
        ::sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
}

namespace FakeGatewayTexts {

// The services sit in the third nested device, so a client has to descend through the device lists
// to reach them. An empty urlBase leaves the element out altogether.
std::string description(const std::string& services, const std::string& urlBase) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device><deviceList>"
           "<device><serviceList>" +
           services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// The control URL is wrapped in line breaks and spaces on purpose of the markup, so a client must
// trim it before use.
std::string service(const std::string& type, const std::string& controlURL) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><serviceId>x</serviceId><controlURL>\n  " +
           controlURL + "  \n</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
}

std::string response(const std::string& action, const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
           "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// The fault string is the same for each error; the code that tells them apart is in the detail
// element.
std::string fault(int code, const std::string& text) {
    return "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError>"
           "<errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + text +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace FakeGatewayTexts

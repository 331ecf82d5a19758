// ServiceBrowser: whether a DACP library found on the network knows the hub's pairing. A login
// with the pairing identifier gives a session; a play-status request in that session answers 200
// only when the library accepts the pairing.
#include <cstring>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "discovery/ServiceRecordKeys.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HomeNetwork.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"

namespace {

namespace K = ServiceRecordKey;

constexpr std::int64_t dacpConnectionType = 11;
constexpr double pairingCheckTimeout = 5.0;
constexpr std::uint64_t pairingCheckRetries = 2;
// This starts with a newline and ends without one, so it can directly follow the URL of a request
// line, and a further header such as User-Agent has to bring its own newline.
constexpr const char* dacpClientHeaders = "\nClient-DAAP-Version: 3.11\nClient-ATV-Sharing-Version: 1.0\nViewer-Only-Client: 1\nConnection: keep-alive";

// The session identifier of a login reply: the 4-byte big-endian value of its "mlid" element, or 0.
std::uint32_t loginSessionID(const Bytes& body) {
    // The body is scanned byte by byte, without walking its element structure, so "mlid" is found
    // at whatever depth it is nested. The first match decides the result.
    const auto* data = reinterpret_cast<const char*>(body.data());
    const std::size_t length = body.size();
    // Written as a sum because length is unsigned: length - 4 would wrap round for a body shorter
    // than four bytes and let memcmp read past its end.
    for (std::size_t at = 0; at + 4 <= length; ++at) {
        if (std::memcmp(data + at, "mlid", 4) != 0) continue;
        // An element takes 12 bytes here: four of name, four of length, which are skipped, and
        // four of value. With "mlid" at offset 8 the value is read from offsets 16 to 19, so the
        // body must hold at least 20 bytes.
        if (at + 12 > length) return 0;
        const auto* value = reinterpret_cast<const unsigned char*>(data + at + 8);
        // Each byte is widened to 32 bits before its shift, since a plain int would overflow for a
        // top byte of 0x80 or more. Value bytes 00 00 01 02 give 258.
        return (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) | value[3];
    }
    return 0;
}

}  // namespace

// Starts the login step; the reply handler in sendPairingCheck carries on from there. An address
// that already has an entry in serviceVerifiers_ is passed over, so repeated sightings of a
// library do not start parallel checks.
void ServiceBrowser::verifyRecognizedService(const Dictionary& service) {
    const std::optional<std::string> address = service.stringForKey(K::address);
    const std::optional<std::int64_t> port = service.integerForKey(K::port);
    if (service.integerForKey(K::type) != dacpConnectionType || !address || address->empty() || !port || serviceVerifiers_.contains(*address)) {
        return;
    }
    // The pairing identifier is the library's only credential: it goes to home network addresses only.
    if (!HomeNetwork::isHomeAddressLiteral(*address)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "verifyRecognizedService: %@ is not on the home network, not checked", *address);
        return;
    }
    const std::string base = "http://" + *address + ":" + std::to_string(*port);
    const std::string request = "GET " + base + "/login?pairing-guid=0x" + TovrinConfiguration::shared().dacpPairID() + dacpClientHeaders +
                                "\nUser-Agent: " + TovrinApplication::shared().userAgentSimple();
    sendPairingCheck(*address, request, /*secondStep=*/false);
}

// Sends either step of the check, with secondStep telling the reply handler how to read the
// answer. A text that does not parse into a request leaves serviceVerifiers_ as it was.
void ServiceBrowser::sendPairingCheck(const std::string& address, const std::string& requestText, bool secondStep) {
    const std::optional<URLRequest> request =
        URLRequest::mutableURLRequestFromStringRequest(requestText, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    if (!request) return;
    auto connection = URLConnection::initWithRequest(
        *request, pairingCheckTimeout, pairingCheckRetries,
        [this, address, secondStep](URLConnection& connection, const Bytes& body, const Dictionary&, std::uint64_t status,
                                    std::uint64_t error, bool willRetry) {
            // A failed attempt that will be repeated is no verdict yet; the handler waits for the
            // last one.
            if (error != 0 && willRetry) return;
            if (secondStep) return finishPairingCheck(connection, error == 0 && status == 200);
            // Without a successful login there is no session to ask about, so the library counts
            // as unpaired and the second request is not sent.
            if (error != 0 || status != 200) return finishPairingCheck(connection, false);
            connection.cancel();
            const std::optional<URL>& url = connection.request().url();
            // The second step goes to the host and port the login used, with 80 standing in when
            // the URL names no port.
            const std::string base = "http://" + url->host() + ":" + std::to_string(url->port().value_or(80));
            sendPairingCheck(address,
                             "GET " + base + "/ctrl-int/1/playstatusupdate?prompt-id=1&session-id=" + std::to_string(loginSessionID(body)) +
                                 dacpClientHeaders,
                             /*secondStep=*/true);
        });
    if (!connection) return;
    connection->scheduleOnRunLoop(&loop_);
    // Registered before sending, so the entry is there when the answer comes and
    // finishPairingCheck can erase it. The second step overwrites the login's entry under the same
    // address, which keeps the address occupied through both steps.
    serviceVerifiers_[address] = connection;
    connection->sendRequest();
}

// Ends a check from either step: it finds the record that belongs to the connection, writes the
// verdict into it and has the delegate reload the list.
void ServiceBrowser::finishPairingCheck(URLConnection& connection, bool paired) {
    const std::optional<URL> url = connection.request().url();
    const std::string host = url ? url->host() : std::string();
    const Value port = url ? Value(static_cast<std::int64_t>(url->port().value_or(80))) : Value();
    if (paired) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "verifyRecognizedService: %@:%@ is paired", host, port);
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "verifyRecognizedService: %@:%@ is unpaired", host, port);
    }
    std::optional<MutableDictionary> service = fetchQueue().serviceFromURLConnection(connection);
    connection.cancel();
    if (!service) return;  // stays registered: no new check for this address until the verifiers are reset
    service->setObject(paired ? "paired" : "unpaired", K::pairingStatus);
    // The host equals the address used as key, because verifyRecognizedService put that address
    // into the URL. Once it is erased, a later sighting may start a new check.
    serviceVerifiers_.erase(host);
    delegateReloadServices();
}

// Cancels the running checks before dropping them. Afterwards any address can be checked again,
// including those whose finished check found no record and so kept its entry.
void ServiceBrowser::resetServiceVerifiers() {
    for (auto& [address, connection] : serviceVerifiers_) connection->cancel();
    serviceVerifiers_.clear();
}

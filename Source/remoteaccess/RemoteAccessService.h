#pragma once
// RemoteAccessService: the client by which a handset reaches its hub from outside the home.
//
// Only the relayed-response request exists in this build, and remote access itself does not:
//   RemoteAccessService::sharedService().urlResponseForURLRequestString(request,
//       [](std::optional<Bytes> body, std::optional<Dictionary> headers, std::optional<Error> error) { ... });
// answers every request at once, on the calling thread, with an error of the domain
// "RemoteAccessService" (code errorCodeNotAvailable) saying that remote access is not available.
// A missing request string or completion is logged and nothing happens.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

class RemoteAccessService {
public:
    // Body and headers of the hub's cached response, or an error.
    using URLResponseCompletion =
        std::function<void(std::optional<Bytes> body, std::optional<Dictionary> headers, std::optional<Error> error)>;

    static constexpr const char* errorDomain = "RemoteAccessService";
    static constexpr std::int64_t errorCodeNotAvailable = 1;

    static RemoteAccessService& sharedService();

    void urlResponseForURLRequestString(const std::string& urlRequestString, const URLResponseCompletion& completionBlock);

    // --- Relayed requests of the HTTP request queues (URLConnectionQueue) ---
    // True while the handset reaches its hub through remote access; without remote access in this
    // build, always false.
    bool haveRemoteConnection() const;
    // Sends a web-service event (a parameters dictionary and its number) to the hub over the event
    // stream. Nothing is sent without a remote connection: the completion, when given, receives an
    // error of errorDomain with errorCodeNotAvailable.
    void sendEvent(const Dictionary& params, std::int64_t type, const std::function<void(std::optional<Error>)>& completion);

private:
    RemoteAccessService() = default;
};

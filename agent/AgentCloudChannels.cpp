/*
 * Connects the voice services to the persistent cloud connection: each channel handler passes the
 * request body to its service and returns the reply's bytes as a string.
 */
#include "agent/AgentCloudChannels.h"

#include "config/TovrinApplication.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "voice/AlexaService.h"
#include "voice/GoogleSmartHome.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A voice service's reply body, or nothing when the request gets no reply.
template <class Response>
std::optional<std::string> replyBody(const Response& response) {
    // A missing response and a response without a body both give nullopt, which differs from a
    // present but empty body: that gives an empty string.
    if (!response || !response->bodyData()) return std::nullopt;
    const Bytes& data = *response->bodyData();
    return std::string(data.begin(), data.end());
}

}  // namespace

void installCloudVoiceChannels() {
    auto alexa = [](const std::string& body) { return replyBody(AlexaService::shared().handleJSONRequest(body)); };
    auto google = [](const std::string& body) { return replyBody(GoogleService::shared().handleJSONRequest(body)); };
    TovrinCloudPersistentConnectionManager& connection = TovrinApplication::shared().cloudConnectionManager();
    connection.setChannelHandler("alexa", alexa);
    connection.setChannelHandler("alexa_smart_home", alexa);
    connection.setChannelHandler("google_smart_home", google);
}

#include "agent/AgentCloudChannels.h"

#include <string_view>

#include "config/TovrinApplication.h"
#include "remoteaccess/TovrinCloud.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "voice/AlexaService.h"
#include "webservice/TovrinWebServiceResponse.h"

static_assert(std::string_view(TovrinCloud::cloudDeviceId) == AlexaService::cloudDeviceId,
              "the cloud's token and the voice door's check name one device");

void installCloudVoiceChannels() {
    auto alexa = [](const std::string& body) -> std::optional<std::string> {
        const AlexaService::ResponsePointer response = AlexaService::shared().handleJSONRequest(body);
        if (!response || !response->bodyData()) return std::nullopt;
        const Bytes& data = *response->bodyData();
        return std::string(data.begin(), data.end());
    };
    TovrinCloudPersistentConnectionManager& connection = TovrinApplication::shared().cloudConnectionManager();
    connection.setChannelHandler("alexa", alexa);
    connection.setChannelHandler("alexa_smart_home", alexa);
    // "google_smart_home" has no handler in this build: such requests stay unanswered.
}

// Frames of the persistent cloud connection ("<length>;<header><body>") as the cloud service
// sends them: what parses is handed to the channel's handler, and an answer written for it parses
// back with the request's id and channel.
//
// Input: the frame's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static TovrinCloudPersistentConnectionManager* manager = [] {
        auto* made = new TovrinCloudPersistentConnectionManager();
        for (const char* channel : {"alexa", "alexa_smart_home", "google_smart_home"}) {
            made->setChannelHandler(channel, [](const std::string& body) { return std::optional<std::string>(body); });
        }
        return made;
    }();
    static const auto alive = std::make_shared<bool>(true);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = TovrinCloudPersistentConnectionManager::parseMessage(text);
    if (parsed && parsed->message) {
        const auto answer = TovrinCloudPersistentConnectionManager::formatMessage(*parsed->message, parsed->header);
        if (answer) {
            const auto again = TovrinCloudPersistentConnectionManager::parseMessage(*answer);
            fuzzCheck(again.has_value(), "an answer parses");
            fuzzCheck(again->header.objectForKey("id") == parsed->header.objectForKey("id") &&
                          again->header.objectForKey("channel") == parsed->header.objectForKey("channel"),
                      "an answer keeps the request's id and channel");
        }
    }
    manager->receivedMessage(text, std::nullopt, alive);
    return 0;
}

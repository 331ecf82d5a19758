#include "integrations/PlexCloud.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void PlexCloud::installIntoLowerLayers() {
    MediaServerAccount::installFactory([](const std::string& ownerUsername, const std::string& ownerPassword, const std::string& urlCodeSet) {
        return std::make_shared<PlexCloud>(ownerUsername, ownerPassword, urlCodeSet);
    });
}

PlexCloud::PlexCloud(std::string ownerUsername, std::string ownerPassword, std::string urlCodeSet)
    : ownerUsername_(std::move(ownerUsername)), ownerPassword_(std::move(ownerPassword)), urlCodeSet_(std::move(urlCodeSet)) {}

void PlexCloud::loginWithCompletionHandler(std::function<void(bool succeeded)> completion) {
    TovrinLogMessage(2, TovrinLogContextPlex, "plex: account sign-in is not available in this build");
    if (completion) completion(false);
}

void PlexCloud::refreshServersWithCompletionHandler(std::function<void()> completion) {
    if (completion) completion();
}

std::string PlexCloud::tokenForMachineIdentifier(const std::string&) { return std::string(); }

std::optional<std::string> PlexCloud::ownerAuthToken() { return std::nullopt; }

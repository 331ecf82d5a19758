// TovrinCloud: the homes the cloud keeps (status, fetch, upload, delete, name and position).
#include <filesystem>
#include <system_error>

#include "foundation/BlockHelper.h"
#include "remoteaccess/TovrinCloud.h"

namespace {

Error cloudHomesNotAvailable() { return Error(TovrinCloud::errorDomain, 501, "Cloud homes are not available yet"); }

}  // namespace

TovrinCloudFetchedImages::TovrinCloudFetchedImages(std::string directory, std::vector<std::string> paths)
    : directory_(std::move(directory)), paths_(std::move(paths)) {}

TovrinCloudFetchedImages::~TovrinCloudFetchedImages() {
    if (directory_.empty()) return;
    BlockHelper::defaultQueueBlock([directory = directory_] {
        std::error_code error;
        std::filesystem::remove_all(directory, error);
    });
}

std::optional<Error> TovrinCloud::getConfigStatus(const std::string&, ConfigCompletion) { return cloudHomesNotAvailable(); }

std::optional<Error> TovrinCloud::fetchConfig(const std::string&, const std::vector<std::string>&, FetchConfigCompletion, bool) {
    return cloudHomesNotAvailable();
}

std::optional<Error> TovrinCloud::fetchConfig(const std::string& configUUID, FetchConfigCompletion completion,
                                              bool reattemptOnAuthFailure) {
    return fetchConfig(configUUID, std::vector<std::string>{}, std::move(completion), reattemptOnAuthFailure);
}

std::optional<Error> TovrinCloud::fetchConfigHashSet(const std::string&, HashSetCompletion) { return cloudHomesNotAvailable(); }

std::optional<Error> TovrinCloud::submitConfigWithCompletionBlock(ConfigCompletion, bool, bool) { return cloudHomesNotAvailable(); }

std::optional<Error> TovrinCloud::deleteConfig(const std::string&, ConfigCompletion, bool) { return cloudHomesNotAvailable(); }

std::optional<Error> TovrinCloud::updateConfig(const std::string&, const std::string&, const std::optional<std::string>&,
                                               const std::optional<Array>&, UpdateConfigCompletion) {
    return cloudHomesNotAvailable();
}

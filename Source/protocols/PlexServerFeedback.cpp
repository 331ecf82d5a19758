#include "protocols/PlexServerFeedback.h"

#include <mutex>

namespace {

std::mutex& plexRepliesLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const PlexServerReplies>& plexInstalledReplies() {
    static std::shared_ptr<const PlexServerReplies> replies;
    return replies;
}

}  // namespace

void PlexServerReplies::serverReply(CommandParser&, const FeedbackReply&) const {}

void PlexServerReplies::install(std::shared_ptr<const PlexServerReplies> replies) {
    std::lock_guard lock(plexRepliesLock());
    plexInstalledReplies() = std::move(replies);
}

std::shared_ptr<const PlexServerReplies> PlexServerReplies::installedShared() {
    static const auto defaults = std::make_shared<const PlexServerReplies>();
    std::lock_guard lock(plexRepliesLock());
    return plexInstalledReplies() ? plexInstalledReplies() : defaults;
}

void PlexServerFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    PlexServerReplies::installedShared()->serverReply(context.parser, reply);
}

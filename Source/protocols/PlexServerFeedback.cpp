/*
 * Both families pass a reply and the context's parser to the current handler. It is looked up for
 * each reply, so a handler installed later takes effect with the next one.
 */
#include "protocols/PlexServerFeedback.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const PlexServerReplies> plexInstalledRepliesObject;

}  // namespace

void PlexServerReplies::serverReply(CommandParser&, const FeedbackReply&) const {}

void PlexServerReplies::mediaPlayerReply(CommandParser&, const FeedbackReply&) const {}

void PlexServerReplies::install(std::shared_ptr<const PlexServerReplies> replies) {
    plexInstalledRepliesObject.install(std::move(replies));
}

std::shared_ptr<const PlexServerReplies> PlexServerReplies::installedShared() {
    // Built on first use and then shared, so callers get a usable handler even when nothing is
    // installed.
    static const auto defaults = std::make_shared<const PlexServerReplies>();
    // Held in a local, so the test and the return see the same handler.
    const auto installed = plexInstalledRepliesObject.current();
    return installed ? installed : defaults;
}

void PlexServerFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    PlexServerReplies::installedShared()->serverReply(context.parser, reply);
}

void PlexMediaPlayerFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    PlexServerReplies::installedShared()->mediaPlayerReply(context.parser, reply);
}

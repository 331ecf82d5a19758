#include "protocols/VLCLibraryReplies.h"

#include <mutex>

namespace {

std::mutex& vlcRepliesLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const VLCLibraryReplies>& vlcInstalledReplies() {
    static std::shared_ptr<const VLCLibraryReplies> replies;
    return replies;
}

}  // namespace

void VLCLibraryReplies::browseReply(CommandParser&, const FeedbackReply&, const Array&) const {}
void VLCLibraryReplies::remoteControlReply(CommandParser&, const FeedbackReply&) const {}

void VLCLibraryReplies::install(std::shared_ptr<const VLCLibraryReplies> replies) {
    std::lock_guard lock(vlcRepliesLock());
    vlcInstalledReplies() = std::move(replies);
}

std::shared_ptr<const VLCLibraryReplies> VLCLibraryReplies::installedShared() {
    static const auto defaults = std::make_shared<const VLCLibraryReplies>();
    std::lock_guard lock(vlcRepliesLock());
    return vlcInstalledReplies() ? vlcInstalledReplies() : defaults;
}

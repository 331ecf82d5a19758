/*
 * Keeps the installed handler for VLC replies and hands out a shared default that does nothing
 * while none is installed.
 */
#include "protocols/VLCLibraryReplies.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const VLCLibraryReplies> vlcInstalledRepliesObject;

}  // namespace

void VLCLibraryReplies::browseReply(CommandParser&, const FeedbackReply&, const Array&) const {}
void VLCLibraryReplies::remoteControlReply(CommandParser&, const FeedbackReply&) const {}

void VLCLibraryReplies::install(std::shared_ptr<const VLCLibraryReplies> replies) {
    vlcInstalledRepliesObject.install(std::move(replies));
}

std::shared_ptr<const VLCLibraryReplies> VLCLibraryReplies::installedShared() {
    static const auto defaults = std::make_shared<const VLCLibraryReplies>();
    // Read once into a local, so the handler tested is the one returned even if install runs
    // meanwhile.
    const auto installed = vlcInstalledRepliesObject.current();
    return installed ? installed : defaults;
}

#pragma once
// VLCLibraryReplies: what VLCFeedback asks of the media library: the file-browser listings of the
// HTTP interface and the text replies of the remote-control interface. The media library installs
// its handler when the program starts; until then both kinds of reply report nothing.
//
//   VLCLibraryReplies::install(std::make_shared<MyReplies>());   // at start-up
//
// Handlers run on the delivering command controller's thread.

#include <memory>

#include "platform/Value.h"

class CommandParser;
struct FeedbackReply;

class VLCLibraryReplies {
public:
    virtual ~VLCLibraryReplies() = default;

    // ".HTTP BROWSE STATUS" that parsed: the listing's elements (empty when it had none).
    virtual void browseReply(CommandParser& parser, const FeedbackReply& reply, const Array& elements) const;
    // A reply to a command that is not one of the HTTP interface's (".HTTP ...").
    virtual void remoteControlReply(CommandParser& parser, const FeedbackReply& reply) const;

    // nullptr puts the default (silent) handler back.
    static void install(std::shared_ptr<const VLCLibraryReplies> replies);
    static std::shared_ptr<const VLCLibraryReplies> installedShared();
};

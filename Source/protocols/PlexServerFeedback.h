#pragma once
// The replies of a Plex Media Server (the guide device of a Plex activity): XML media containers of
// its library, its server list, now-playing metadata and play queues; and the replies of a Plex
// Media Player (its timelines). The families hand every reply to the handler the media library
// installs when the program starts; until then they report nothing.
//
//   PlexServerReplies::install(std::make_shared<MyReplies>());   // at start-up

#include <memory>

#include "feedback/FeedbackFamily.h"

class PlexServerReplies {
public:
    virtual ~PlexServerReplies() = default;
    // One reply on the server's HTTP connection (reply.text: the body as text).
    virtual void serverReply(CommandParser& parser, const FeedbackReply& reply) const;
    // One reply of a Plex Media Player (reply.text: the raw HTTP response).
    virtual void mediaPlayerReply(CommandParser& parser, const FeedbackReply& reply) const;

    // nullptr puts the default (silent) handler back.
    static void install(std::shared_ptr<const PlexServerReplies> replies);
    static std::shared_ptr<const PlexServerReplies> installedShared();
};

class PlexServerFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class PlexMediaPlayerFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

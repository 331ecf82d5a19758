#pragma once
// PlaylistGuideSource: a media provider (type 2): the channels or items a media player offers
// itself. A new one is named "Media Provider"; one read from a record has the record's name only.

#include <memory>
#include <string>

#include "listings/GuideSource.h"

class PlaylistGuideSource final : public GuideSource {
public:
    PlaylistGuideSource();  // named "Media Provider", unchanged
    static std::shared_ptr<PlaylistGuideSource> fromRecord(const std::string& uuid, const Dictionary& record);
    // The same object when it is a playlist source.
    static std::shared_ptr<PlaylistGuideSource> playlistGuideSourceFromGuideSource(const std::shared_ptr<GuideSource>& source);

    std::string description() const override;
    std::shared_ptr<GuideSource> copy() const override;

private:
    PlaylistGuideSource(const PlaylistGuideSource&) = default;
};

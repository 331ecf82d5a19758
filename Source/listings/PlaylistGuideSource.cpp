/*
 * Creates guide sources of type GuideTypePlaylist, new or from a stored record, and narrows,
 * describes and copies them.
 */
#include "listings/PlaylistGuideSource.h"

#include "platform/Format.h"

PlaylistGuideSource::PlaylistGuideSource() : GuideSource(GuideTypePlaylist) {
    setName(std::string("Media Provider"));
    setIsChanged(false);
}

std::shared_ptr<PlaylistGuideSource> PlaylistGuideSource::fromRecord(const std::string& uuid, const Dictionary& record) {
    auto source = std::make_shared<PlaylistGuideSource>();
    source->setUuid(uuid);
    // Replaces the default name the constructor has set.
    source->setName(record.stringForKey(GuideSourceKeyName));
    // Comes last, so a source just read counts as unchanged whatever the setters did.
    source->setIsChanged(false);
    return source;
}

std::shared_ptr<PlaylistGuideSource> PlaylistGuideSource::playlistGuideSourceFromGuideSource(const std::shared_ptr<GuideSource>& source) {
    if (!source || source->type() != GuideTypePlaylist) return nullptr;
    return std::dynamic_pointer_cast<PlaylistGuideSource>(source);
}

std::string PlaylistGuideSource::description() const {
    return stringWithFormat("<PlaylistGuideSource: 0x%llx, name: \"%@\", uuid: %@>", address(), name().value_or(""), uuid());
}

std::shared_ptr<GuideSource> PlaylistGuideSource::copy() const {
    // Plain new, because the copy constructor is private and std::make_shared could not reach it.
    return std::shared_ptr<GuideSource>(new PlaylistGuideSource(*this));
}

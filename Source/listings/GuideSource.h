#pragma once
// GuideSource: where a channel guide's channels come from: a TV-listings line-up
// (RoviGuideSource, type 1) or a media provider (PlaylistGuideSource, type 2).
//
//   auto source = RoviGuideSource::make("Comcast", "US", "en", "94105", "12345");  // nothing without the four
//   source->setName("Cable");               // marks it changed when the name differs
//   MutableDictionary record = source->guideSourceDictionary();
//   std::shared_ptr<GuideSource> read = GuideSource::fromRecord(uuid, record);  // nothing when unusable
//
// Sources are plain values used on one thread at a time: the guide store hands out copies
// (copy()), and an edited copy changes the store only when it is assigned back. Two sources are
// the same source when their UUIDs are equal (isEqualToGuideSource); they describe the same
// line-up when matchesGuideSource holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/StringComparison.h"
#include "platform/Value.h"

inline constexpr std::uint32_t GuideTypeNone = 0;
inline constexpr std::uint32_t GuideTypeRovi = 1;
inline constexpr std::uint32_t GuideTypePlaylist = 2;

// Guide-source record keys.
inline constexpr const char* GuideSourceKeyType = "type";
inline constexpr const char* GuideSourceKeyName = "name";

class GuideSource {
public:
    explicit GuideSource(std::uint32_t type);  // initWithType: a fresh UUID, no name, unchanged
    virtual ~GuideSource() = default;

    // The source a stored record describes: type 1 a listings source, anything else a playlist
    // source; nothing for a listings record without its name, country, language or service.
    static std::shared_ptr<GuideSource> fromRecord(const std::string& uuid, const Dictionary& record);

    const std::string& uuid() const { return uuid_; }
    void setUuid(std::string uuid) { uuid_ = std::move(uuid); }
    const std::optional<std::string>& name() const { return name_; }
    void setName(const std::optional<std::string>& name);  // a differing name marks the source changed
    std::uint32_t type() const { return type_; }
    void setType(std::uint32_t type) { type_ = type; }
    bool isChanged() const { return isChanged_; }
    void setIsChanged(bool changed) { isChanged_ = changed; }

    bool isEqualToGuideSource(const GuideSource* other) const { return other && other->uuid_ == uuid_; }
    virtual bool matchesGuideSource(const GuideSource* other) const { return other && other->type_ == type_; }
    // By name, then by UUID (plain text order).
    ComparisonResult compare(const GuideSource& other) const;

    virtual MutableDictionary guideSourceDictionary() const;
    virtual std::string description() const;
    virtual std::shared_ptr<GuideSource> copy() const;

protected:
    GuideSource(const GuideSource&) = default;
    GuideSource& operator=(const GuideSource&) = default;
    // setName's rule for every text property: true when the value was replaced.
    bool assignText(std::optional<std::string>& field, const std::optional<std::string>& value);
    static std::string yesNo(bool value) { return value ? "yes" : "no"; }
    unsigned long long address() const { return reinterpret_cast<std::uintptr_t>(this); }

private:
    std::string uuid_;
    std::optional<std::string> name_;
    std::uint32_t type_;
    bool isChanged_ = false;
};

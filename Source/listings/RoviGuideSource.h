#pragma once
// RoviGuideSource: a TV-listings line-up (type 1): country, language, optional postal code and the
// listings service identifier, with the line-up's channel records when assigned.
//
//   auto source = RoviGuideSource::make("Comcast", "US", "en", "", "12345");
//   source->assignChannels(listingsRecords);   // copies, each tagged with "guideSourceUUID"
//   Array hd = source->channelsWithFilter(RoviGuideSource::FilterHD);
//
// make() and fromRecord() give nothing without a name, country, language and service identifier.
// The channel list is never written into the record (older records carry it as "roviChannels").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "listings/GuideSource.h"

inline constexpr const char* GuideSourceKeyCountryCode = "countryCode";
inline constexpr const char* GuideSourceKeyLanguageCode = "languageCode";
inline constexpr const char* GuideSourceKeyPostalCode = "postalCode";
inline constexpr const char* GuideSourceKeyServiceID = "serviceID";
inline constexpr const char* GuideSourceKeyRoviChannels = "roviChannels";

class RoviGuideSource final : public GuideSource {
public:
    enum ChannelFilter : std::int64_t { FilterNone = 0, FilterHD = 1, FilterNonPremium = 2, FilterPremium = 3, FilterPayPerView = 4 };

    RoviGuideSource() : GuideSource(GuideTypeRovi) {}
    // initWithName:countryCode:languageCode:postalCode:serviceID:
    static std::shared_ptr<RoviGuideSource> make(const std::optional<std::string>& name, const std::optional<std::string>& countryCode,
                                                 const std::optional<std::string>& languageCode,
                                                 const std::optional<std::string>& postalCode,
                                                 const std::optional<std::string>& serviceID);
    // initWithUUID:guideSourceDictionary:
    static std::shared_ptr<RoviGuideSource> fromRecord(const std::string& uuid, const Dictionary& record);
    // The same object when it is a listings source.
    static std::shared_ptr<RoviGuideSource> roviGuideSourceFromGuideSource(const std::shared_ptr<GuideSource>& source);

    const std::optional<std::string>& countryCode() const { return countryCode_; }
    const std::optional<std::string>& languageCode() const { return languageCode_; }
    const std::optional<std::string>& postalCode() const { return postalCode_; }
    const std::optional<std::string>& serviceID() const { return serviceID_; }
    void setCountryCode(const std::optional<std::string>& value) { assignText(countryCode_, value); }
    void setLanguageCode(const std::optional<std::string>& value) { assignText(languageCode_, value); }
    void setPostalCode(const std::optional<std::string>& value) { assignText(postalCode_, value); }
    void setServiceID(const std::optional<std::string>& value) { assignText(serviceID_, value); }

    // Same type, country, language and service, and equal postal codes (or both without).
    bool matchesGuideSource(const GuideSource* other) const override;

    void assignChannels(const Array& channels);
    Array channels() const;
    Array channelsWithFilter(std::int64_t filter) const;
    std::size_t numberOfChannels() const;
    std::size_t numberOfChannelsWithFilter(std::int64_t filter) const;
    static bool channelMatchesType(const Value& channel, std::int64_t filter);  // channel:matchesType:
    const std::optional<MutableArray>& internalChannels() const { return internalChannels_; }
    void setInternalChannels(std::optional<MutableArray> channels) { internalChannels_ = std::move(channels); }

    MutableDictionary guideSourceDictionary() const override;
    std::string description() const override;
    std::shared_ptr<GuideSource> copy() const override;

private:
    RoviGuideSource(const RoviGuideSource&) = default;

    std::optional<std::string> countryCode_;
    std::optional<std::string> languageCode_;
    std::optional<std::string> postalCode_;
    std::optional<std::string> serviceID_;
    std::optional<MutableArray> internalChannels_;
};

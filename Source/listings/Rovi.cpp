// The listings client's state: settings, lookups, the guide-grid window and its expiry, the cache
// files, the date helpers and the delegate notifications.

#include "listings/Rovi.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "listings/RoviParser.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Lengths in seconds: a day part is four hours, so a day has six; the grid may be asked for up to
// 14 days ahead; a received part is stale after one day.
constexpr double kRoviDayPartLength = 14400;
constexpr double kRoviGridWindowAhead = 1209600;
constexpr double kRoviStalePart = 86400;

std::string roviCachePath(const char* name) {
    return (std::filesystem::path(TovrinApplication::shared().applicationCachesDirectory()) / name).string();
}

// The dictionary stored in the file; nothing when it is missing, too long or not a property list
// of a dictionary. The files are private to the client: a binary property list, written in time
// linear in the grid (a keyed archive took a hundred times as long as the reply's parse).
std::optional<Dictionary> readRoviCacheFile(const std::string& path) {
    // The error_code overload reports a missing file as an error instead of throwing. The length
    // is checked before the read, so an oversized file is never loaded into memory.
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    if (error || length == 0 || length > Rovi::kMaximumCacheFileLength) return std::nullopt;
    const std::optional<Bytes> data = AtomicFile::read(path);
    if (!data) return std::nullopt;
    return PropertyListSerialization::propertyListWithData(*data).asDictionary();
}

// Always a whole property list, also of an empty dictionary: a zero-length file would read back as
// damaged and start every grid cache over.
bool writeRoviCacheFile(const std::string& path, const Dictionary& dictionary) {
    const std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(Value(dictionary), PropertyListFormat::Binary);
    if (!data) return false;
    // The folder must exist before the file can be written. The modes leave folder and file open
    // to the owner alone.
    Directories::createDirectory(std::filesystem::path(path).parent_path().string(), 0700);
    return AtomicFile::write(path, *data, 0600);
}

// A version that is missing or not a text does not match, so such a cache is treated like one from
// another build.
bool roviVersionMatches(const Value& version) {
    const std::optional<std::string> text = version.asString();
    return text && numericCompare(*text, Rovi::currentCacheVersion()) == 0;
}

// The calendar fields as mktime normalises them; `offset` gets the local offset from GMT at that
// moment. Nothing when mktime cannot place them.
std::optional<std::time_t> roviLocalTime(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                         std::int64_t minute, std::int64_t second, std::tm* normalised) {
    ::tzset();
    std::tm fields{};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    // A negative value makes mktime work out itself whether daylight saving time applies on that
    // date; 0 would read a summer time as standard time.
    fields.tm_isdst = -1;
    const std::time_t time = std::mktime(&fields);
    if (time == static_cast<std::time_t>(-1) && (fields.tm_year != year - 1900)) return std::nullopt;
    if (normalised) *normalised = fields;
    return time;
}

// The sign is taken off first, so that the division and the remainder work on a positive number.
// For -12600 with a colon: 12600 / 3600 is 3, the remaining 1800 seconds are 30 minutes, and the
// text is "-03:30".
std::string roviOffsetText(long offsetSeconds, bool withColon) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long absolute = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[16];
    std::snprintf(text, sizeof text, withColon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, absolute / 3600, (absolute % 3600) / 60);
    return text;
}

// Reads exactly `count` digits from position `at`. Signs, blanks and a text that ends too early
// are refused, and `value` is written only on success. In "2024-05", position 5 and count 2 give
// 5.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int* value) {
    if (at + count > text.size()) return false;
    int result = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

}  // namespace

// --- Creation ---------------------------------------------------------------------------------

Rovi::Rovi() : runLoop_(RunLoop::current()->shared_from_this()), account_(RoviAccount::current()) { resetQueues(); }

std::shared_ptr<Rovi> Rovi::make() { return std::shared_ptr<Rovi>(new Rovi()); }

Rovi::~Rovi() {
    // As clearing the region's settings would: a request in flight ends, reported to the delegate.
    if (urlConnection_ || roviParser_ || cachedDeliveryPending_) connectionWasInterrupted();
    if (urlErrorTimer_) urlErrorTimer_->invalidate();
}

void Rovi::reset() {
    if (urlErrorTimer_) {
        urlErrorTimer_->invalidate();
        urlErrorTimer_.reset();
    }
    if (urlConnection_ || roviParser_ || cachedDeliveryPending_) {
        // Type and key are read before resetConnection(), so the report names the request that was
        // in flight whatever the reset does to the members. The delegate gets an empty result,
        // which is not cached.
        const std::uint64_t type = urlRequestType_;
        const std::optional<Dictionary> key = currentRESTKey(type);
        resetConnection();
        notifyDelegateOfResult(Value(), type, false, key);
    }
    resetQueues();
}

// --- Settings ---------------------------------------------------------------------------------

namespace {
// A setting that has no value yet counts as changed, even when the new value is missing too. Only
// a present value equal to the new one lets a setter return early.
bool roviTextChanged(const std::optional<std::string>& current, const std::optional<std::string>& value) {
    return !current || current != value;
}
}  // namespace

void Rovi::setLanguageCode(const std::optional<std::string>& code) {
    if (!roviTextChanged(languageCode_, code)) return;
    // The running request is interrupted while the old code is still in place; only then does the
    // setting change and the results fetched for it go. The validator comes last, as it is built
    // from the new code.
    if (urlConnection_ || roviParser_) connectionWasInterrupted();
    languageCode_ = code;
    dropRegionResults(true, true);
    replaceLocaleValidator();
}

void Rovi::setCountryCode(const std::optional<std::string>& code) {
    if (!roviTextChanged(countryCode_, code)) return;
    if (urlConnection_ || roviParser_) connectionWasInterrupted();
    countryCode_ = code;
    dropRegionResults(true, true);
    replaceLocaleValidator();
}

// Works like the setters above, but leaves the validator alone: it is made from language and
// country only.
void Rovi::setPostalCode(const std::optional<std::string>& code) {
    if (!roviTextChanged(postalCode_, code)) return;
    if (urlConnection_ || roviParser_) connectionWasInterrupted();
    postalCode_ = code;
    dropRegionResults(true, true);
}

void Rovi::setServiceID(const std::optional<std::string>& serviceID) {
    if (!roviTextChanged(serviceID_, serviceID)) return;
    // The request types are compared as a numeric range, so their order in the enum matters. A
    // running request of a type outside the range goes on, as a new service does not interrupt it.
    if ((urlConnection_ || roviParser_) && urlRequestType_ >= RequestChannels && urlRequestType_ <= RequestGuideGridPart) {
        connectionWasInterrupted();
    }
    serviceID_ = serviceID;
    // The providers stay: the service changes, not the region they were fetched for.
    dropRegionResults(false, true);
}

// Favorites are the same when type and channel list agree; a missing list counts as an empty one.
// If either side is missing altogether, the call goes on as a change.
void Rovi::setFavorites(const std::optional<Favorites>& favorites) {
    const bool same = favorites_ && favorites && favorites_->type() == favorites->type() &&
                      favorites_->favorites().value_or(Array::make()).isEqual(favorites->favorites().value_or(Array::make()));
    if (same) return;
    if ((urlConnection_ || roviParser_) && urlRequestType_ >= RequestChannels && urlRequestType_ <= RequestGuideGridPart) {
        connectionWasInterrupted();
    }
    // Keeps a copy of its own, so the comparison at the next call is against the favorites as they
    // were set.
    favorites_ = favorites ? std::optional<Favorites>(favorites->copy()) : std::nullopt;
    dropRegionResults(false, false);
}

// Channels and credit details go at each call; the flags decide whether providers and program
// details go with them. The details become empty dictionaries, while providers and channels become
// unset.
void Rovi::dropRegionResults(bool providers, bool programDetails) {
    if (providers) internalProviders_.reset();
    internalChannels_.reset();
    if (programDetails) internalProgramDetails_ = MutableDictionary::make();
    internalCreditDetails_ = MutableDictionary::make();
}

void Rovi::replaceLocaleValidator() {
    // Both codes are needed. Until the second one is set, and also when one is cleared later, the
    // validator in place stays.
    if (!languageCode_ || languageCode_->empty() || !countryCode_ || countryCode_->empty()) return;
    localeValidator_ = LocaleValidator::make(*languageCode_, countryCode_);
}

// --- Lookups ----------------------------------------------------------------------------------

Array Rovi::providers() const {
    // While the providers are being fetched, the answer is an empty list and not the one about to
    // be replaced. Callers get a copy, never the member itself. channels() does the same for its
    // own request type.
    if (!internalProviders_ || (urlConnection_ && urlRequestType_ == RequestProviders)) return Array::make();
    return internalProviders_->copy();
}

Array Rovi::channels() const {
    if (!internalChannels_ || (urlConnection_ && urlRequestType_ == RequestChannels)) return Array::make();
    return internalChannels_->copy();
}

Dictionary Rovi::programDetailsForID(const std::string& roviID) {
    const std::optional<Dictionary> entry = internalProgramDetails_.dictionaryForKey(roviID);
    if (!entry) return Dictionary::make();
    // Copied before the refresh is asked for, so the caller gets the stored details at once, even
    // expired ones, and the newer ones arrive through the delegate. An unknown ID returns empty
    // above and starts no request.
    const Dictionary copy = entry->copy();
    if (isProgramDetailExpiredForRoviID(roviID)) updateProgramDetailsForID(roviID, false);
    return copy;
}

Dictionary Rovi::creditDetailsForID(const std::string& roviID) {
    const std::optional<Dictionary> entry = internalCreditDetails_.dictionaryForKey(roviID);
    if (!entry) return Dictionary::make();
    const Dictionary copy = entry->copy();
    if (isCreditDetailExpiredForRoviID(roviID)) updateCreditDetailsForID(roviID, false);
    return copy;
}

// An entry is expired only when its "lastParsed" date lies more than detailsLifetime seconds back.
// An entry that is missing or has no such date does not count as expired, so it causes no refresh.
bool Rovi::isDetailExpired(const Dictionary& store, const std::string& roviID, Date now) {
    const std::optional<Date> parsed = store.objectForKey(roviID).asDictionary().value_or(Dictionary::make()).dateForKey("lastParsed");
    return parsed && now.timeIntervalSinceReferenceDate() - parsed->timeIntervalSinceReferenceDate() > detailsLifetime;
}

bool Rovi::isProgramDetailExpiredForRoviID(const std::string& roviID) const {
    return isDetailExpired(internalProgramDetails_, roviID, now());
}

bool Rovi::isCreditDetailExpiredForRoviID(const std::string& roviID) const {
    return isDetailExpired(internalCreditDetails_, roviID, now());
}

// A known ID is merged: fields in the new result replace the old ones, and fields it lacks are
// kept. The store does not grow then, so the limit matters only for a new ID.
void Rovi::storeDetails(MutableDictionary& store, const std::string& roviID, const Dictionary& result) {
    if (const std::optional<MutableDictionary> entry = store.mutableDictionaryForKey(roviID)) {
        MutableDictionary merged = entry->mutableCopy();
        merged.addEntriesFromDictionary(result);
        store.setObject(Value(merged), roviID);
        return;
    }
    // Bounded: the entry stored longest ago goes first.
    while (store.count() >= kMaximumDetailsEntries) store.removeObjectForKey(store.entries().front().key);
    store.setObject(Value(result.mutableCopy()), roviID);
}

// --- Guide grid -------------------------------------------------------------------------------

Value Rovi::guideGrid() const {
    // An empty Value means that the caches are not loaded, no service is set or the service has no
    // grid yet.
    if (!internalGuideGrid_ || !serviceID_) return Value();
    return internalGuideGrid_->objectForKey(*serviceID_);
}

Value Rovi::guideGridBaseline() const {
    if (!internalGuideGridBaseline_ || !serviceID_) return Value();
    return internalGuideGridBaseline_->objectForKey(*serviceID_);
}

// Returns true only when it has asked for the part. False covers a part that is already there, a
// date outside the window, an invalid date, and caches or a service not yet set.
bool Rovi::guideGridForYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart) {
    if (!serviceID_ || serviceID_->empty() || !internalGuideGridBaseline_ || !internalGuideGridParts_ || !internalGuideGrid_) {
        return false;
    }
    const Date start = dateFromCurrentDayPart();
    const std::optional<Date> date = dateFromYear(year, month, day, dayPart);
    // Both ends of the window are included. At 13:30 the current part starts at 12:00, so parts
    // from 08:00 today to 12:00 fourteen days ahead pass, if the clocks do not change in between.
    if (!date || *date < start.dateByAddingTimeInterval(-kRoviDayPartLength) ||
        *date > start.dateByAddingTimeInterval(kRoviGridWindowAhead)) {
        return false;
    }
    // Expiry runs before the lookup below. Otherwise a stale part would still be found in the
    // table and not be fetched again.
    if (handleGuideGridExpiration() && delegate_) delegate_->didExpireGuideGrid(guideGrid());
    const RoviGridKey key(*serviceID_, year, month, day, dayPart);
    if (internalGuideGridParts_->contains(key)) return false;
    updateGuideGridForGridKey(key);
    return true;
}

// Looks only at the table of received parts and expires nothing itself. An old part counts as
// cached until handleGuideGridExpiration() has removed it.
bool Rovi::guideGridIsCachedForYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart) const {
    return internalGuideGridParts_ && serviceID_ &&
           internalGuideGridParts_->contains(RoviGridKey(*serviceID_, year, month, day, dayPart));
}

// Sets the channels that the grid of the current service starts from. An equal list keeps the grid
// and only expires old parts. A different one discards the parts and the grid of this service, so
// that guideGridForYear() asks for them again, and hands the delegate a new starting point.
void Rovi::setGuideGridBaseline(const Favorites& favorites) {
    const std::optional<Array> channels = favorites.favorites();
    if (!channels || !serviceID_ || serviceID_->empty()) return;
    if ((urlConnection_ || roviParser_) && urlRequestType_ >= RequestChannels && urlRequestType_ <= RequestGuideGridPart) {
        connectionWasInterrupted();
    }
    // Sets baseline, parts and grid together; the lines below dereference them without a check.
    loadGuideGridCaches();
    const std::string& service = *serviceID_;
    if (const std::optional<Array> baseline = internalGuideGridBaseline_->arrayForKey(service); baseline && baseline->isEqual(*channels)) {
        handleGuideGridExpiration();
        return;
    }
    internalGuideGridBaseline_->setObject(Value(deepCopyArrayOfDictionaries(*channels)), service);
    // Must run before the saves: limitGridServices() changes the three tables in memory but writes
    // nothing, and the three saves in this method store its result as well.
    limitGridServices();
    saveGuideGridBaselineCache();
    // The parts must go together with the grid. A part left in the table would count as received
    // although its airings are gone.
    std::erase_if(*internalGuideGridParts_, [&](const auto& part) { return part.first.serviceID() == service; });
    saveGuideGridPartsCache();
    internalGuideGrid_->removeObjectForKey(service);
    saveGuideGridCache();
    if (delegate_) {
        // The grid of this service was removed above, so what the delegate gets is the baseline:
        // the channels before any airings were added.
        const Value grid = internalGuideGrid_->objectForKey(service);
        delegate_->initialGuideGrid(grid ? grid : internalGuideGridBaseline_->objectForKey(service));
    }
}

void Rovi::limitGridServices() {
    // The keys are collected first, because the second loop removes entries from the dictionary
    // that this one walks. "version" is no service and must not be dropped.
    std::vector<std::string> services;
    for (const DictionaryEntry& entry : *internalGuideGridBaseline_) {
        if (entry.key != "version") services.push_back(entry.key);
    }
    // Drops from the front, in the dictionary's order. If the limit were 8 and 10 services were
    // stored, i would be 0 and 1. Adding to i, instead of subtracting from the size, avoids an
    // unsigned wrap-around with few services. The current service stays even when it is among the
    // first.
    for (std::size_t i = 0; i + kMaximumGridServices < services.size(); ++i) {
        const std::string& dropped = services[i];
        if (serviceID_ && dropped == *serviceID_) continue;
        internalGuideGridBaseline_->removeObjectForKey(dropped);
        internalGuideGrid_->removeObjectForKey(dropped);
        std::erase_if(*internalGuideGridParts_, [&](const auto& part) { return part.first.serviceID() == dropped; });
    }
}

// Removes parts that are past or stale and returns whether there were any. A part goes when it
// starts before the day part preceding the current one, when it was received over a day ago, or
// when its key gives no valid date. At 13:30 the lower bound is 08:00: the part from 04:00 goes,
// the one from 08:00 stays.
bool Rovi::handleGuideGridExpiration() {
    if (!internalGuideGridParts_ || !internalGuideGrid_) return false;
    const Date lower = dateFromCurrentDayPart().dateByAddingTimeInterval(-kRoviDayPartLength);
    const Date stale = now().dateByAddingTimeInterval(-kRoviStalePart);
    const std::size_t removed = std::erase_if(*internalGuideGridParts_, [&](const auto& part) {
        const std::optional<Date> start = dateFromGridKey(part.first);
        return !start || *start < lower || part.second < stale;
    });
    // Without a removal the grid stays as it is and nothing is written, so frequent calls cost no
    // file access.
    if (removed == 0) return false;
    saveGuideGridPartsCache();
    if (serviceID_ && !serviceID_->empty()) {
        // Rebuilds the grid of the current service only. Airings that began before the lower bound
        // go, and those without a date are kept. A channel left without airings stays, with an
        // empty list, so that its row does not vanish. A part removed for its age alone leaves its
        // airings here, as only AiringTime is compared.
        MutableArray rebuilt = MutableArray::make();
        if (const std::optional<Array> grid = internalGuideGrid_->arrayForKey(*serviceID_)) {
            for (const Value& channel : *grid) {
                const std::optional<Dictionary> entry = channel.asDictionary();
                if (!entry) continue;
                MutableDictionary copy = entry->mutableCopy();
                MutableArray airings = MutableArray::make();
                for (const Value& airing : entry->arrayForKey("airings").value_or(Array::make())) {
                    const std::optional<Date> time = airing.objectForKey("AiringTime").asDate();
                    if (!time || *time >= lower) airings.addObject(airing);
                }
                copy.setObject(Value(airings.copy()), "airings");
                rebuilt.addObject(Value(copy.copy()));
            }
        }
        internalGuideGrid_->setObject(Value(rebuilt.copy()), *serviceID_);
    }
    saveGuideGridCache();
    return true;
}

// --- Cache files ------------------------------------------------------------------------------

std::string Rovi::channelCacheFile() { return roviCachePath("Channels.plist"); }
std::string Rovi::guideGridBaselineCacheFile() { return roviCachePath("GuideGridBaseline.plist"); }
std::string Rovi::guideGridPartsCacheFile() { return roviCachePath("GuideGridParts.plist"); }
std::string Rovi::guideGridCacheFile() { return roviCachePath("GuideGrid.plist"); }

// Deletes the files only. Tables already in memory stay, and the next save writes them again. A
// file that does not exist is no error.
void Rovi::resetPersistentCaches() {
    for (const std::string& path : {channelCacheFile(), guideGridBaselineCacheFile(), guideGridPartsCacheFile(), guideGridCacheFile()}) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// The caches are tied to the application's build, so one written by a different build is discarded
// and not read in a layout that may have changed.
std::string Rovi::currentCacheVersion() { return TovrinApplication::shared().applicationBuild(); }

void Rovi::loadGuideGridCaches() {
    // Tables already in memory win over the files, so repeated calls neither read again nor lose
    // changes.
    if (internalGuideGridBaseline_ || internalGuideGridParts_ || internalGuideGrid_) return;
    const std::optional<Dictionary> baseline = readRoviCacheFile(guideGridBaselineCacheFile());
    const std::optional<Dictionary> parts = readRoviCacheFile(guideGridPartsCacheFile());
    const std::optional<Dictionary> grid = readRoviCacheFile(guideGridCacheFile());
    // The three files only make sense together: the parts say which pieces the grid holds. If one
    // cannot be read, all three start over. The version is stored in the baseline only and vouches
    // for the other two.
    if (!baseline || !parts || !grid || !roviVersionMatches(baseline->objectForKey("version"))) {
        initializeGuideGridCaches();
        return;
    }
    internalGuideGridBaseline_ = baseline->mutableCopy();
    internalGuideGridParts_.emplace();
    for (const Value& part : parts->arrayForKey("parts").value_or(Array::make())) {
        const std::optional<RoviGridKey> key =
            RoviGridKey::fromCodedForm(part.objectForKey("key").asDictionary().value_or(Dictionary::make()));
        const std::optional<Date> received = part.objectForKey("received").asDate();
        // An entry without a readable key or date is skipped. That part then counts as not
        // received and can be requested again.
        if (key && received) internalGuideGridParts_->insert_or_assign(*key, *received);
    }
    internalGuideGrid_ = grid->mutableCopy();
}

// Sets up the tables in memory only. The files keep their old content until the save methods
// overwrite them.
void Rovi::initializeGuideGridCaches() {
    internalGuideGridBaseline_ = MutableDictionary::make({{"version", Value(currentCacheVersion())}});
    internalGuideGridParts_.emplace();
    internalGuideGrid_ = MutableDictionary::make();
}

void Rovi::saveGuideGridBaselineCache() {
    if (internalGuideGridBaseline_) writeRoviCacheFile(guideGridBaselineCacheFile(), *internalGuideGridBaseline_);
}

void Rovi::saveGuideGridPartsCache() {
    if (!internalGuideGridParts_) return;
    // Property-list dictionaries take only texts as keys, so the map is stored as a list of "key"
    // and "received" pairs. loadGuideGridCaches() reads the same form back.
    MutableArray parts = MutableArray::make();
    for (const auto& [key, received] : *internalGuideGridParts_) {
        parts.addObject(Value(Dictionary::make({{"key", Value(key.codedForm())}, {"received", Value(received)}})));
    }
    writeRoviCacheFile(guideGridPartsCacheFile(), Dictionary::make({{"parts", Value(parts)}}));
}

void Rovi::saveGuideGridCache() {
    if (internalGuideGrid_) writeRoviCacheFile(guideGridCacheFile(), *internalGuideGrid_);
}

// Replaces the file with one that holds the version alone. Returns nothing when the write fails;
// saveChannelCache() then goes on with the same content in memory.
std::optional<Dictionary> Rovi::initializeChannelCache() {
    const Dictionary fresh = Dictionary::make({{"version", Value(currentCacheVersion())}});
    std::error_code ignored;
    std::filesystem::remove(channelCacheFile(), ignored);
    if (!writeRoviCacheFile(channelCacheFile(), fresh)) return std::nullopt;
    return fresh;
}

void Rovi::saveChannelCache() {
    if (!serviceID_ || serviceID_->empty()) return;
    // The file holds the line-ups of several services, so it is read, changed for the current
    // service and written back whole.
    std::optional<Dictionary> stored = readRoviCacheFile(channelCacheFile());
    if (!stored) stored = initializeChannelCache();
    MutableDictionary cache = stored.value_or(Dictionary::make({{"version", Value(currentCacheVersion())}})).mutableCopy();
    if (internalChannels_ && internalChannels_->count() > 0) {
        // Removing the service first takes it out of the count below and lets it be added again as
        // the newest entry, not kept at its old place.
        cache.removeObjectForKey(*serviceID_);
        // Bounded: the line-up stored longest ago goes first.
        std::vector<std::string> services;
        for (const DictionaryEntry& entry : cache) {
            if (entry.key != "version") services.push_back(entry.key);
        }
        // Makes room for the entry added next, hence <= and not <. If the limit were 8 and 8 other
        // services were stored, one would go, and 7 and the new one make 8.
        for (std::size_t i = 0; i + kMaximumGridServices <= services.size(); ++i) cache.removeObjectForKey(services[i]);
        cache.setObject(Value(internalChannels_->copy()), *serviceID_);
    } else {
        // With no channels the entry is removed and not stored empty, so a later load finds no
        // line-up for the service.
        cache.removeObjectForKey(*serviceID_);
    }
    writeRoviCacheFile(channelCacheFile(), cache);
}

void Rovi::loadChannelCache() {
    if (!serviceID_ || serviceID_->empty()) return;
    const std::optional<Dictionary> stored = readRoviCacheFile(channelCacheFile());
    // An unreadable file leaves the channels in memory untouched, as does one with another
    // version, which is also started afresh. Only a valid file without this service clears them.
    if (!stored) return;
    if (!roviVersionMatches(stored->objectForKey("version"))) {
        initializeChannelCache();
        return;
    }
    if (const std::optional<Array> channels = stored->arrayForKey(*serviceID_)) {
        internalChannels_ = deepCopyArrayOfDictionaries(*channels);
    } else {
        internalChannels_.reset();
    }
}

// --- Dates ------------------------------------------------------------------------------------

std::string Rovi::startDateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t hour,
                                    std::int32_t minute, std::int32_t second, bool isoFormat) const {
    // The offset in force at the date named, not at the moment of the call.
    std::tm normalised{};
    // Stays 0, written as +0000, when the date cannot be placed.
    long offset = 0;
    if (roviLocalTime(static_cast<std::int64_t>(year), static_cast<std::int64_t>(month), static_cast<std::int64_t>(day), hour,
                      minute, second, &normalised)) {
        offset = normalised.tm_gmtoff;
    }
    char text[64];
    // With a local offset of two hours, 4 July 2024 at 08:00 gives "2024-07-04T08:00:00+02:00" in
    // the ISO form and "20240704080000+0200" in the compact one. The offset's colon follows the
    // same flag.
    std::snprintf(text, sizeof text, isoFormat ? "%llu-%02llu-%02lluT%02d:%02d:%02d" : "%llu%02llu%02llu%02d%02d%02d",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), hour, minute, second);
    return text + roviOffsetText(offset, isoFormat);
}

std::string Rovi::startDateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart,
                                    bool isoFormat) const {
    // Parts 1 to 5 start at 04:00, 08:00, 12:00, 16:00 and 20:00. Part 0 and values out of range
    // mean midnight.
    const std::int32_t hour = dayPart >= 1 && dayPart <= 5 ? 4 * dayPart : 0;
    return startDateFromYear(year, month, day, hour, 0, 0, isoFormat);
}

std::optional<Date> Rovi::dateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart) const {
    // The ranges are checked on the unsigned values, before they are narrowed to int, where a huge
    // number could turn into a plausible one.
    if (year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const std::int32_t hour = dayPart >= 1 && dayPart <= 5 ? 4 * dayPart : 0;
    std::tm normalised{};
    const std::optional<std::time_t> time = roviLocalTime(static_cast<std::int64_t>(year), static_cast<std::int64_t>(month),
                                                          static_cast<std::int64_t>(day), hour, 0, 0, &normalised);
    // A day the month does not have (31 April) is no date.
    if (!time || normalised.tm_mday != static_cast<int>(day) || normalised.tm_mon != static_cast<int>(month - 1)) return std::nullopt;
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(*time));
}

std::optional<Date> Rovi::dateFromGridKey(const RoviGridKey& key) const {
    return dateFromYear(key.year(), key.month(), key.day(), key.dayPart());
}

Rovi::LocalFields Rovi::localFieldsOfNow() const {
    ::tzset();
    const std::time_t time = static_cast<std::time_t>(now().timeIntervalSince1970());
    std::tm fields{};
    // localtime_r fills the caller's own structure, where localtime would share one between
    // threads. The fields count years from 1900 and months from 0, which the return below evens
    // out.
    localtime_r(&time, &fields);
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour};
}

// Start of the four-hour part that contains the current local time. At 13:30 the hour 13 / 4 gives
// part 3, which is 12:00. The grid window and the expiry are both measured from it.
Date Rovi::dateFromCurrentDayPart() const {
    const LocalFields fields = localFieldsOfNow();
    return dateFromYear(static_cast<std::uint64_t>(fields.year), static_cast<std::uint64_t>(fields.month),
                        static_cast<std::uint64_t>(fields.day), static_cast<std::int32_t>(fields.hour / 4))
        .value_or(now());
}

// Brings the text into one form of 24 characters and reads that. "2024-07-04T08:00:00+02:00" loses
// the colon of its zone; 08:00 less the offset of 7200 seconds is 06:00 UTC. Texts with fractions
// of a second do not fit the form and give nothing.
std::optional<Date> Rovi::convertRFC3339Time(std::string_view input, bool gmtTime) {
    // The zone is always written out once the steps below have run, so both parsers read the
    // same instant; gmtTime only chose the parser's zone.
    (void)gmtTime;
    std::string text;
    for (char c : input) text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    // 19 characters are a date and time without a zone, which is read as UTC.
    if (text.size() == 19) text += "Z";
    std::string replaced;
    for (char c : text) {
        // "Z" becomes a zero offset in digits: 19 characters and these 5 make the 24 that the
        // check below expects.
        if (c == 'Z') replaced += "-0000";
        else replaced.push_back(c);
    }
    text = replaced;
    // The first 20 characters reach up to the sign of the zone. Only the colons after it go; those
    // in the time of day must stay.
    if (text.size() > 20) {
        const std::string head = text.substr(0, 20);
        std::string tail = text.substr(20);
        std::erase(tail, ':');
        text = head + tail;
    }
    // yyyy-MM-ddTHH:mm:ss followed by a zone of sign, hours and minutes.
    int year, month, day, hour, minute, second, zoneHours, zoneMinutes;
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        (text[19] != '+' && text[19] != '-') || !readDigits(text, 0, 4, &year) || !readDigits(text, 5, 2, &month) ||
        !readDigits(text, 8, 2, &day) || !readDigits(text, 11, 2, &hour) || !readDigits(text, 14, 2, &minute) ||
        !readDigits(text, 17, 2, &second) || !readDigits(text, 20, 2, &zoneHours) || !readDigits(text, 22, 2, &zoneMinutes)) {
        return std::nullopt;
    }
    // A day too high for its month is not caught here but after timegm. A leap second, written as
    // 60, is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 || zoneMinutes > 59) return std::nullopt;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC, so the device's own zone has no influence. It also
    // normalises them: 31 April becomes 1 May, which the comparison below detects and refuses.
    const std::time_t utc = timegm(&fields);
    if (fields.tm_mday != day || fields.tm_mon != month - 1) return std::nullopt;
    // East of Greenwich local time is ahead of UTC, so a positive offset is subtracted to get the
    // instant.
    const long offset = (zoneHours * 3600L + zoneMinutes * 60L) * (text[19] == '-' ? -1 : 1);
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(utc - offset));
}

// --- Channels ---------------------------------------------------------------------------------

void Rovi::sanitizeRoviListings() {
    if (!internalChannels_) return;
    std::vector<Value>& records = internalChannels_->mutableValues();
    const auto channelText = [](const Value& record) { return record.objectForKey("Channel").asString().value_or(""); };
    // The sort must be stable: records of the same channel keep the order in which they came, and
    // the loop below relies on that to keep the last one.
    std::stable_sort(records.begin(), records.end(),
                     [&](const Value& a, const Value& b) { return numericCompare(channelText(a), channelText(b)) < 0; });
    std::vector<Value> kept;
    for (const Value& record : records) {
        // A later record replaces an earlier one of the same channel. Channels 5, 7, 5 are sorted
        // to 5, 5, 7, and the second 5 is kept with the 7. Records without a channel all read as
        // an empty text, so one of them remains.
        if (!kept.empty() && channelText(kept.back()) == channelText(record)) kept.pop_back();
        kept.push_back(record);
    }
    records = std::move(kept);
}

MutableArray Rovi::deepCopyArrayOfDictionaries(const Array& array) {
    MutableArray copy = MutableArray::make();
    for (const Value& element : array) {
        // Each element is copied on its own, so that changing a record in the new array does not
        // change the source's. An element whose copy is empty is taken over as it is.
        const Value elementCopy = element.mutableCopy();
        copy.addObject(elementCopy ? elementCopy : element);
    }
    return copy;
}

// --- Notifications ----------------------------------------------------------------------------

std::optional<Dictionary> Rovi::currentRESTKey(std::uint64_t requestType) const {
    // Only these four request types carry a dictionary as their key. The others are identified by
    // the service or by their own key members.
    switch (requestType) {
    case RequestProgramDetailsByCosmoID: return programDetailsKeyID_;
    case RequestSearch: return searchKeyID_;
    case RequestSeasonInfo: return seasonInfoKeyID_;
    case RequestEpisodeInfo: return episodeInfoKeyID_;
    default: return std::nullopt;
    }
}

void Rovi::notifyDelegateOfResult(const Value& result, std::uint64_t requestType, bool cacheResult,
                                  const std::optional<Dictionary>& key) {
    const Dictionary keyFields = key.value_or(Dictionary::make());
    const std::uint64_t cosmoID = keyFields.objectForKey("cosmoID").asUnsigned().value_or(0);
    // The cases fall into two groups. Providers, channels, details and grid parts return at once
    // and never reach the REST cache. The four requests with a dictionary key break, so that their
    // result can be cached below after the delegate has had it.
    switch (requestType) {
    case RequestProviders:
        if (delegate_) delegate_->didUpdateProviders();
        return;
    case RequestChannels:
        if (delegate_) delegate_->didUpdateListings();
        return;
    case RequestProgramDetails:
    case RequestCreditDetails: {
        // ID and flag are copied before the delegate is called, so a new request made from the
        // callback cannot change what is being reported.
        const std::string roviID = internalRoviIDKey_ ? internalRoviIDKey_->roviID() : std::string();
        const bool verbose = internalRoviIDKey_ && internalRoviIDKey_->verbose();
        if (!delegate_) return;
        if (requestType == RequestProgramDetails) delegate_->didUpdateProgramDetailsForID(roviID, verbose);
        else delegate_->didUpdateCreditDetailsForID(roviID, verbose);
        return;
    }
    case RequestGuideGridPart:
        if (delegate_) delegate_->didUpdateGuideGrid(result);
        return;
    case RequestProgramDetailsByCosmoID:
        if (delegate_) delegate_->programDetails(result, cosmoID, keyFields.boolForKey("nextOn").value_or(false));
        break;
    case RequestSearch:
        if (delegate_) delegate_->searchResults(result, keyFields.stringForKey("filter"));
        break;
    case RequestSeasonInfo:
        if (delegate_) {
            delegate_->seasonInfo(result, cosmoID, static_cast<std::uint64_t>(keyFields.integerForKey("seasonNumber").value_or(0)));
        }
        break;
    case RequestEpisodeInfo:
        if (delegate_) delegate_->episodeInfo(result, cosmoID);
        break;
    default: return;
    }
    // An empty or missing result is never cached.
    if (cacheResult && key && result.count() > 0) {
        // A full cache is not trimmed but replaced by an empty one, which keeps its size bounded
        // without tracking the order of use.
        if (restCache_.cache().count() >= kMaximumRestCacheEntries) restCache_ = MemoryCache(restCacheLifetime);
        restCache_.setObject(result, restCacheKey(*key));
    }
}

void Rovi::notifyDelegateOfCachedResult(const Value& result, std::uint64_t requestType, const Dictionary& key) {
    // The delivery carries its own request: a request started meanwhile is neither cancelled nor
    // reported in its place.
    cachedDeliveryPending_ = false;
    urlRequestType_ = requestType;
    // Passes false because the result came from the cache and need not be stored again. The next
    // request starts only after the delegate has been told.
    notifyDelegateOfResult(result, requestType, false, key);
    nextConnection();
}

// Gives the text under which failures of the current item are counted. The type number keeps
// program and credit details of one ID apart, and " v" the verbose form from the short one.
// Without a current item there is no text, and nothing is counted.
std::optional<std::string> Rovi::currentItemText(std::uint64_t requestType) const {
    switch (requestType) {
    case RequestProviders: return "providers";
    case RequestChannels: return "channels " + serviceID_.value_or("");
    case RequestProgramDetails:
    case RequestCreditDetails:
        if (!internalRoviIDKey_) return std::nullopt;
        return std::to_string(requestType) + " " + internalRoviIDKey_->roviID() + (internalRoviIDKey_->verbose() ? " v" : "");
    case RequestGuideGridPart:
        if (!internalGuideGridKey_) return std::nullopt;
        return "grid " + Value(internalGuideGridKey_->codedForm()).description();
    default:
        if (const std::optional<Dictionary> key = currentRESTKey(requestType)) return std::to_string(requestType) + " " + restCacheKey(*key);
        return std::nullopt;
    }
}

// Puts the current item back in line to be requested again. With countFailure the attempt counts
// against the item, and at kMaximumItemFailures it is given up; without it the item can return any
// number of times.
void Rovi::queueItemForCurrentURLRequestType(std::uint64_t requestType, bool countFailure) {
    if (countFailure) {
        if (const std::optional<std::string> item = currentItemText(requestType)) {
            if (++itemFailures_[*item] >= kMaximumItemFailures) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: giving up request type %llu after %lu failures",
                                 static_cast<unsigned long long>(requestType), static_cast<unsigned long>(kMaximumItemFailures));
                // The count is erased, so a later request for the same item starts from zero. The
                // REST key is cleared as well, and the return skips the queues below.
                itemFailures_.erase(*item);
                switch (requestType) {
                case RequestProgramDetailsByCosmoID: programDetailsKeyID_.reset(); break;
                case RequestSearch: searchKeyID_.reset(); break;
                case RequestSeasonInfo: seasonInfoKeyID_.reset(); break;
                case RequestEpisodeInfo: episodeInfoKeyID_.reset(); break;
                default: break;
                }
                return;
            }
        }
    }
    // An item that is already waiting keeps its place and is not added twice; a new one goes to
    // the end.
    const auto addUnique = [](auto& queue, const auto& item) {
        if (std::find(queue.begin(), queue.end(), item) == queue.end()) queue.push_back(item);
    };
    const auto addUniqueDictionary = [](std::vector<Dictionary>& queue, std::optional<Dictionary>& key) {
        if (key && std::none_of(queue.begin(), queue.end(), [&](const Dictionary& d) { return d.isEqual(*key); })) queue.push_back(*key);
        // Cleared even when the queue already held an equal key: the item now belongs to the queue
        // and is no longer the current one.
        key.reset();
    };
    switch (requestType) {
    case RequestProviders:
        // Providers and channels need no queue, as there is one list of each for the current
        // settings; a flag is enough. The old list is dropped, so the lookups return an empty one
        // until the new reply is in.
        internalProviders_.reset();
        needsProvidersUpdate_ = true;
        break;
    case RequestChannels:
        internalChannels_.reset();
        needsChannelsUpdate_ = true;
        break;
    case RequestProgramDetails:
        if (internalRoviIDKey_) addUnique(needsProgramDetailsUpdate_, *internalRoviIDKey_);
        break;
    case RequestCreditDetails:
        if (internalRoviIDKey_) addUnique(needsCreditDetailsUpdate_, *internalRoviIDKey_);
        break;
    case RequestGuideGridPart:
        if (internalGuideGridKey_) addUnique(needsGuideGridPartUpdate_, *internalGuideGridKey_);
        break;
    case RequestProgramDetailsByCosmoID: addUniqueDictionary(programDetailsQueue_, programDetailsKeyID_); break;
    case RequestSearch: addUniqueDictionary(searchQueue_, searchKeyID_); break;
    case RequestSeasonInfo: addUniqueDictionary(seasonInfoQueue_, seasonInfoKeyID_); break;
    case RequestEpisodeInfo: addUniqueDictionary(episodeInfoQueue_, episodeInfoKeyID_); break;
    default: break;
    }
}

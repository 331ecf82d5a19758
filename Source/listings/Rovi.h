#pragma once
// Rovi: the hub's client of the Rovi TV-listings web service, for one listings region.
//
//   auto rovi = Rovi::make();                      // on the thread whose run loop it uses (the main one)
//   rovi->setDelegate(&owner);                     // RoviDelegate: every outcome, on that run loop
//   rovi->setLanguageCode("en"); rovi->setCountryCode("US"); rovi->setPostalCode("94105");
//   rovi->updateProviders();                       // SOAP "GetServices" -> didUpdateProviders
//   rovi->setServiceID("20442"); rovi->updateChannels();
//   rovi->setFavorites(favourites); rovi->setGuideGridBaseline(favourites);
//   rovi->guideGridForYear(2014, 3, 5, 2);         // a four-hour grid part, when inside the window
//   rovi->searchWithFilter("Harbour Lights Pilot", 7, 0);   // signed REST -> searchResults
//
// Requests
//   One at a time, over https to the service host (SOAP 1.2 and signed REST, both verified by
//   chain and host name). Work asked for while busy waits in ordered sets without duplicates and
//   is taken up in a fixed order (nextConnection) once the running request has ended; every
//   request ends with exactly one did-notification to the delegate. Values go into SOAP bodies
//   XML-escaped and into REST paths and queries percent-encoded, each in one pass over the
//   template, so no value can add markup, parameters or further placeholders.
//   After five failures in a row the client waits 16 s; an item asked for meanwhile is dropped
//   and reported as ended without a result. A failed item goes back to its queue, at most
//   kMaximumItemFailures times; then it is dropped.
//   A reply with a status other than 2xx, a SOAP fault, or an "Error" element is a failure.
//
// Account (RoviAccount below): the service host is the user default "listingsServiceHost"; the API
// key, SOAP user name and password and the REST shared secret are keychain items, with the
// installation's built-in values when absent. None of them, nor a signature, is ever logged.
//
// Caches
//   In memory: providers, channels, program and credit details (refreshed after 3600 s; at most
//   kMaximumDetailsEntries each), REST replies (3600 s; at most kMaximumRestCacheEntries), and the
//   guide grid in four-hour parts from the previous part to 14 days ahead (parts older than a day
//   are fetched again). On disk, in the caches directory: "Channels.plist",
//   "GuideGridBaseline.plist", "GuideGridParts.plist" and "GuideGrid.plist" (binary property
//   lists, written atomically, versioned by the application build, at most kMaximumCacheFileLength
//   bytes each read back; at most kMaximumGridServices services kept).
//   Rovi::resetPersistentCaches() deletes the four files (the configuration reset calls it).
//
// Dates: calendar fields are local time (the TZ of the process); part n of a day starts at hour
// 4n. Texts carry the offset in force at the date they name, so grid windows stay right across
// daylight-saving changes. setClock() replaces the current time (tests).
//
// Threads: everything runs on the run loop of the thread that made the client. The SOAP parser
// works on a thread of its own and hands an immutable result back to that loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/MemoryCache.h"
#include "listings/Favorites.h"
#include "listings/LocaleValidator.h"
#include "listings/RoviKeys.h"
#include "net/URLConnection.h"
#include "platform/Value.h"

class RoviParser;
class RunLoop;
class Timer;

// Every method optional; the client calls them on its run loop.
class RoviDelegate {
public:
    virtual ~RoviDelegate() = default;
    virtual void willUpdateProviders() {}
    virtual void didUpdateProviders() {}
    virtual void willUpdateListings() {}
    virtual void didUpdateListings() {}
    virtual void willUpdateProgramDetailsForID(const std::string& /*roviID*/, bool /*verbose*/) {}
    virtual void didUpdateProgramDetailsForID(const std::string& /*roviID*/, bool /*verbose*/) {}
    virtual void willUpdateCreditDetailsForID(const std::string& /*roviID*/, bool /*verbose*/) {}
    virtual void didUpdateCreditDetailsForID(const std::string& /*roviID*/, bool /*verbose*/) {}
    virtual void willUpdateGuideGridPartForYear(std::uint64_t /*year*/, std::uint64_t /*month*/, std::uint64_t /*day*/,
                                                std::int32_t /*dayPart*/) {}
    // The service's grid (channel entries with "airings"); nil after a failure.
    virtual void didUpdateGuideGrid(const Value& /*grid*/) {}
    virtual void favoritesNeedValidating() {}
    virtual void initialGuideGrid(const Value& /*grid*/) {}
    virtual void didExpireGuideGrid(const Value& /*grid*/) {}
    virtual void willFetchProgramDetailsForCosmoID(std::uint64_t /*cosmoID*/, bool /*nextOn*/) {}
    virtual void programDetails(const Value& /*details*/, std::uint64_t /*cosmoID*/, bool /*nextOn*/) {}
    virtual void willSearchForFilter(const std::optional<std::string>& /*filter*/) {}
    virtual void searchResults(const Value& /*results*/, const std::optional<std::string>& /*filter*/) {}
    virtual void willFetchSeasonInfoForShowWithCosmoID(std::uint64_t /*cosmoID*/, std::uint64_t /*seasonNumber*/) {}
    virtual void seasonInfo(const Value& /*info*/, std::uint64_t /*cosmoID*/, std::uint64_t /*seasonNumber*/) {}
    virtual void willFetchEpisodeInfoForCosmoID(std::uint64_t /*cosmoID*/) {}
    virtual void episodeInfo(const Value& /*info*/, std::uint64_t /*cosmoID*/) {}
};

// The service account: where the service is and how the client identifies itself.
struct RoviAccount {
    static constexpr const char* hostDefaultsKey = "listingsServiceHost";
    static constexpr const char* apiKeyService = "com.tovrin.listingsAPIKey";
    static constexpr const char* userNameService = "com.tovrin.listingsUserName";
    static constexpr const char* passwordService = "com.tovrin.listingsPassword";
    static constexpr const char* sharedSecretService = "com.tovrin.listingsSharedSecret";

    std::string host;  // "name" or "name:port"
    std::string apiKey;
    std::string userName;
    std::string password;
    std::string sharedSecret;

    // The settings, read when called.
    static RoviAccount current();
};

class Rovi : public std::enable_shared_from_this<Rovi> {
public:
    enum RequestType : std::uint64_t {
        RequestProviders = 0,
        RequestChannels = 1,
        RequestProgramDetails = 2,
        RequestCreditDetails = 3,
        RequestGuideGridPart = 4,
        RequestProgramDetailsByCosmoID = 5,
        RequestSearch = 6,
        RequestSeasonInfo = 7,
        RequestEpisodeInfo = 8,
    };
    static constexpr double requestTimeout = 15;
    static constexpr std::int64_t maximumErrorsBeforeBackOff = 5;
    static constexpr double errorBackOffInterval = 16;
    static constexpr double detailsLifetime = 3600;
    static constexpr double restCacheLifetime = 3600;
    static constexpr std::size_t kMaximumItemFailures = 3;
    static constexpr std::size_t kMaximumDetailsEntries = 256;
    static constexpr std::size_t kMaximumRestCacheEntries = 128;
    static constexpr std::size_t kMaximumGridServices = 8;
    static constexpr std::uint64_t kMaximumCacheFileLength = 32ull * 1024 * 1024;
    static constexpr std::uint64_t kMaximumReplyLength = 16ull * 1024 * 1024;
    // "http://" and the image host: prepended by the service to image URLs that already are absolute.
    static constexpr const char* imageBaseURL = "http://cps-static.rovicorp.com";

    static std::shared_ptr<Rovi> make();
    ~Rovi();
    Rovi(const Rovi&) = delete;
    Rovi& operator=(const Rovi&) = delete;

    // --- Settings ---
    RoviDelegate* delegate() const { return delegate_; }
    void setDelegate(RoviDelegate* delegate) { delegate_ = delegate; }
    const std::optional<std::string>& languageCode() const { return languageCode_; }
    const std::optional<std::string>& countryCode() const { return countryCode_; }
    const std::optional<std::string>& postalCode() const { return postalCode_; }
    const std::optional<std::string>& serviceID() const { return serviceID_; }
    const std::optional<Favorites>& favorites() const { return favorites_; }
    void setLanguageCode(const std::optional<std::string>& code);
    void setCountryCode(const std::optional<std::string>& code);
    void setPostalCode(const std::optional<std::string>& code);
    void setServiceID(const std::optional<std::string>& serviceID);
    void setFavorites(const std::optional<Favorites>& favorites);
    const std::shared_ptr<const LocaleValidator>& localeValidator() const { return localeValidator_; }
    // The account used by the next request (RoviAccount::current() at creation).
    const RoviAccount& account() const { return account_; }
    void setAccount(RoviAccount account) { account_ = std::move(account); }
    // The current time of the client's date helpers (Date::now unless set).
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }
    Date now() const { return clock_ ? clock_() : Date::now(); }

    void reset();

    // --- Lookups ---
    Array providers() const;
    Array channels() const;
    Dictionary programDetailsForID(const std::string& roviID);
    Dictionary creditDetailsForID(const std::string& roviID);
    bool isProgramDetailExpiredForRoviID(const std::string& roviID) const;
    bool isCreditDetailExpiredForRoviID(const std::string& roviID) const;

    // --- Guide grid ---
    bool guideGridForYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart);
    bool guideGridIsCachedForYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart) const;
    void setGuideGridBaseline(const Favorites& favorites);
    bool handleGuideGridExpiration();
    // The service's grid channel array (nil when there is none), and its baseline.
    Value guideGrid() const;
    Value guideGridBaseline() const;

    // --- Requests ---
    void updateProviders();
    void updateChannels();
    bool updateProgramDetailsForID(const std::string& roviID, bool verbose);
    bool updateCreditDetailsForID(const std::string& roviID, bool verbose);
    void updateGuideGridForGridKey(const std::optional<RoviGridKey>& key);
    void programDetailsForCosmoID(std::uint64_t cosmoID, bool nextOn);
    void searchWithFilter(const std::string& filter, std::uint64_t filterType, std::uint64_t maxItems);
    void seasonInfoForShowWithCosmoID(std::uint64_t cosmoID, std::int64_t seasonNumber);
    void episodeInfoForCosmoID(std::uint64_t cosmoID);
    bool isBusy() const { return urlConnection_ != nullptr || cachedDeliveryPending_; }
    std::uint64_t urlRequestType() const { return urlRequestType_; }
    std::int64_t urlErrors() const { return urlErrors_; }
    bool isErrorTimerRunning() const { return urlErrorTimer_ != nullptr; }

    // --- Request texts (built from the current settings, key and account) ---
    std::string roviSOAPURL() const;
    std::string getRoviGetProvidersBody() const;
    std::string getRoviGetListingsBody() const;
    std::string getRoviGetGuideDataBody() const;
    std::string getRoviGetProgramDetailsBodyForRoviIDKey(const RoviIDKey& key) const;
    std::string getRoviGetCreditDetailsBodyForRoviIDKey(const RoviIDKey& key) const;
    std::string getRoviGetGuideGridPartBody(const RoviGridKey& key) const;
    std::string getProgramDetailsURL() const;
    std::string getSearchURL() const;
    std::string getSeasonInfoURL() const;
    std::string getEpisodeInfoURL() const;
    std::string signatureWithAPIKey(const std::string& apiKey, const std::string& sharedSecret) const;

    // --- Cache files ---
    static std::string channelCacheFile();
    static std::string guideGridBaselineCacheFile();
    static std::string guideGridPartsCacheFile();
    static std::string guideGridCacheFile();
    static void resetPersistentCaches();
    static std::string currentCacheVersion();
    std::optional<Dictionary> initializeChannelCache();
    void saveChannelCache();
    void loadChannelCache();

    // --- Dates (local time) ---
    std::string startDateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t hour,
                                  std::int32_t minute, std::int32_t second, bool isoFormat) const;
    std::string startDateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart,
                                  bool isoFormat) const;
    // Nothing for fields that form no date (31 April).
    std::optional<Date> dateFromYear(std::uint64_t year, std::uint64_t month, std::uint64_t day, std::int32_t dayPart) const;
    std::optional<Date> dateFromGridKey(const RoviGridKey& key) const;
    Date dateFromCurrentDayPart() const;
    static std::optional<Date> convertRFC3339Time(std::string_view text, bool gmtTime);

    // --- Connection callbacks (through a forwarder that holds the client weakly) ---
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status);
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers);
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body);
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry);
    // The parser's result (on the run loop), or a decoded JSON reply.
    void parseComplete(const Value& result);
    // A REST reply turned into its record; nil when rejected (logged).
    Value parseJSONResults(const Value& reply, std::uint64_t requestType) const;

private:
    Rovi();

    // State and caches (Rovi.cpp)
    void dropRegionResults(bool providers, bool programDetails);
    void replaceLocaleValidator();
    void sanitizeRoviListings();
    // REST kinds report the key they were asked with (`key`), also after a failure.
    void notifyDelegateOfResult(const Value& result, std::uint64_t requestType, bool cacheResult,
                                const std::optional<Dictionary>& key);
    void notifyDelegateOfCachedResult(const Value& result, std::uint64_t requestType, const Dictionary& key);
    // countFailure: a failed (not interrupted) request, which counts towards dropping the item.
    void queueItemForCurrentURLRequestType(std::uint64_t requestType, bool countFailure);
    std::optional<Dictionary> currentRESTKey(std::uint64_t requestType) const;
    static std::string restCacheKey(const Dictionary& key) { return Value(key).description(); }
    std::optional<std::string> currentItemText(std::uint64_t requestType) const;
    void loadGuideGridCaches();
    void initializeGuideGridCaches();
    void saveGuideGridBaselineCache();
    void saveGuideGridPartsCache();
    void saveGuideGridCache();
    void limitGridServices();
    void storeDetails(MutableDictionary& store, const std::string& roviID, const Dictionary& result);
    static bool isDetailExpired(const Dictionary& store, const std::string& roviID, Date now);
    static MutableArray deepCopyArrayOfDictionaries(const Array& array);
    struct LocalFields {
        std::int64_t year, month, day, hour;
    };
    LocalFields localFieldsOfNow() const;

    // Requests (RoviRequests.cpp)
    // While backing off: starts the timer, reports the item as ended without a result, and says so.
    bool refusesForBackOff(const std::function<void()>& reportDropped);
    void startConnection(const URLRequest& request);
    bool hasWaitingWork() const;
    static std::optional<Array> favoriteChannelsOf(const std::optional<Favorites>& favorites);
    void updateProvidersInternal();
    void updateListingsInternal();
    void updateListingsForNonGuideFavoritesType();
    void updateProgramDetailsInternal();
    void updateCreditDetailsInternal();
    void updateGuideGridInternal();
    void sendRESTRequest(std::uint64_t requestType, const Dictionary& key, const char* logName);
    bool soapPreconditionsHold() const;
    void sendSOAPRequest(std::uint64_t requestType, const std::string& body);
    std::optional<RoviIDKey> detailsVariant(const MutableDictionary& store, const std::string& roviID) const;
    void initializeConnectionWithURLRequestType(std::uint64_t requestType);
    void nextConnection();
    bool takeUpNextItem();
    void resetConnection();
    void resetQueues();
    void resetErrorCount() { urlErrors_ = 0; }
    void startURLErrorTimer();
    void urlErrorTimeElapsed();
    void connectionDidFail(bool wasInterrupted);
    void connectionWasInterrupted();
    std::string soapEnvelope(const std::string& operation, const std::string& requestLines) const;
    std::string restURL(const std::string& pathAndQuery) const;
    std::string localeText() const;
    std::string favoriteSourceLines(const std::optional<Array>& channels, int indent) const;

    // Results (RoviResults.cpp)
    void mergeGuideGridPart(const Array& part, bool* channelWithoutAirings);
    bool guideGridPartIsUsable(const Value& part) const;

    std::shared_ptr<RunLoop> runLoop_;
    RoviDelegate* delegate_ = nullptr;
    std::optional<std::string> languageCode_;
    std::optional<std::string> countryCode_;
    std::optional<std::string> postalCode_;
    std::optional<std::string> serviceID_;
    std::optional<Favorites> favorites_;
    RoviAccount account_;
    std::function<Date()> clock_;

    std::shared_ptr<URLConnection> urlConnection_;
    std::shared_ptr<URLConnectionDelegate> connectionForwarder_;
    std::uint64_t urlRequestType_ = RequestProviders;
    std::int64_t urlErrors_ = 0;
    std::shared_ptr<Timer> urlErrorTimer_;
    bool needsProvidersUpdate_ = false;
    bool needsChannelsUpdate_ = false;
    bool fetchChannelImages_ = true;
    bool cachedDeliveryPending_ = false;
    std::uint64_t deliveryGeneration_ = 0;  // a cached delivery of an older generation is dropped
    std::vector<RoviIDKey> needsProgramDetailsUpdate_;
    std::vector<RoviIDKey> needsCreditDetailsUpdate_;
    std::vector<RoviGridKey> needsGuideGridPartUpdate_;
    std::vector<Dictionary> programDetailsQueue_, searchQueue_, seasonInfoQueue_, episodeInfoQueue_;
    std::shared_ptr<const LocaleValidator> localeValidator_;
    std::shared_ptr<RoviParser> roviParser_;
    std::optional<MutableArray> internalProviders_;
    std::optional<MutableArray> internalChannels_;
    std::optional<RoviIDKey> internalRoviIDKey_;
    std::optional<RoviGridKey> internalGuideGridKey_;
    MutableDictionary internalProgramDetails_ = MutableDictionary::make();
    MutableDictionary internalCreditDetails_ = MutableDictionary::make();
    std::optional<MutableDictionary> internalGuideGridBaseline_;
    std::optional<std::unordered_map<RoviGridKey, Date, RoviGridKeyHash>> internalGuideGridParts_;
    std::optional<MutableDictionary> internalGuideGrid_;
    std::optional<Dictionary> programDetailsKeyID_, searchKeyID_, seasonInfoKeyID_, episodeInfoKeyID_;
    MemoryCache restCache_{restCacheLifetime};
    std::uint64_t urlStatusCode_ = 0;
    // Failures of waiting items, by item text; an item is dropped after kMaximumItemFailures.
    std::unordered_map<std::string, std::size_t> itemFailures_;
};

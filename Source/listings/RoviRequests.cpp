// The listings client's requests: the account, the SOAP bodies and signed REST URLs, one request at
// a time with its queues, and the error back-off.

#include <algorithm>
#include <initializer_list>
#include <map>

#include "foundation/HTMLEntities.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "listings/Rovi.h"
#include "listings/RoviParser.h"
#include "net/URLRequest.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

namespace {

// The keychain's text for the service, or the installation's value put together from its pieces.
std::string roviAccountSetting(const char* service, std::initializer_list<std::string_view> pieces) {
    Value item;
    if (Keychain::shared().copyMatching(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                          {Keychain::attrService, service},
                                                          {Keychain::returnData, true}}),
                                        &item) == errSecSuccess) {
        // An item that exists but holds no bytes counts as absent.
        if (const std::shared_ptr<const Bytes> bytes = item.asData(); bytes && !bytes->empty()) return stringFromBytes(*bytes);
    }
    std::string assembled;
    for (std::string_view piece : pieces) assembled.append(piece);
    return assembled;
}

// Fills every run of "#" that has a value, in one pass: what is put in is never read again, so
// a value cannot bring placeholders of its own. Runs without a value stay as they are.
std::string fillRoviTemplate(std::string_view text, const std::map<std::size_t, std::string>& values) {
    std::string out;
    out.reserve(text.size() + 256);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '#') {
            out.push_back(text[i++]);
            continue;
        }
        // The length of the whole run is the key: "###" looks up 3 and is never read as "##" plus
        // "#". Two placeholders therefore need some other character between them, and each value
        // in a template needs a length of its own.
        std::size_t end = i;
        while (end < text.size() && text[end] == '#') ++end;
        const auto value = values.find(end - i);
        if (value != values.end()) out += value->second;
        else out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// Every character but the RFC 3986 unreserved ones is escaped, "/", "&", "=" and "#" among them.
std::string roviQueryValue(std::string_view text) { return sonosURLEncode(text); }

// The texts are put into the search URL as they stand, without escaping. entityTypes holds
// complete query parameters joined by "&", so an entry must already be in URL form.
struct RoviSearchKind {
    const char* media;
    const char* entityTypes;
    const char* include;
};

// The filter type is the index into the table, so the order of the rows is part of the interface
// and new kinds belong at the end. Types from 8 up give null.
const RoviSearchKind* roviSearchKind(std::uint64_t filterType) {
    static const RoviSearchKind kinds[] = {
        {"music", "entitytype=album&entitytype=artist&entitytype=composition&entitytype=song", "synopsis"},
        {"video", "entitytype=movie&entitytype=tvseries&entitytype=episode&entitytype=onetimeonly", "synopsis,seasons"},
        {"video", "entitytype=movie", "synopsis"},
        {"music", "entitytype=album&entitytype=composition", "synopsis"},
        {"music", "entitytype=artist", "synopsis"},
        {"music", "entitytype=song", "synopsis"},
        {"video", "entitytype=tvseries", "synopsis,seasons"},
        {"video", "entitytype=episode", "synopsis"},
    };
    return filterType < std::size(kinds) ? &kinds[filterType] : nullptr;
}

// Forwards the connection's reports to the client while it lives.
class RoviConnectionForwarder final : public URLConnectionDelegate {
public:
    // The client keeps the forwarder in connectionForwarder_, so a strong reference back would
    // keep both alive forever. Locking for each report also holds the client while it handles that
    // report.
    explicit RoviConnectionForwarder(std::weak_ptr<Rovi> rovi) : rovi_(std::move(rovi)) {}
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) override {
        if (auto rovi = rovi_.lock()) rovi->urlConnectionDidCompleteWithStatus(connection, status);
    }
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) override {
        if (auto rovi = rovi_.lock()) rovi->urlConnectionDidCompleteWithHeaders(connection, headers);
    }
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override {
        if (auto rovi = rovi_.lock()) rovi->urlConnectionDidCompleteWithBody(connection, body);
    }
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override {
        if (auto rovi = rovi_.lock()) rovi->urlConnectionDidFailWithError(connection, error, willRetry);
    }

private:
    std::weak_ptr<Rovi> rovi_;
};

// Two kinds of marks are used. The %...% names are replaced while the template is built, and the
// runs of "#" at the very end, in one pass. Runs 2 to 4 are the account's values and 5 is the
// locale, so operations number their own from 6.
constexpr const char* kRoviSoapEnvelope =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">\n"
    "  <soap12:Header>\n"
    "    <AuthHeader xmlns=\"http://####/v9/common/types\">\n"
    "      <UserName>##</UserName>\n"
    "      <Password>###</Password>\n"
    "    </AuthHeader>\n"
    "  </soap12:Header>\n"
    "  <soap12:Body>\n"
    "    <%OPERATION% xmlns=\"http://####/v9/listings\">\n"
    "      <request>\n"
    "%REQUEST%"
    "      </request>\n"
    "    </%OPERATION%>\n"
    "  </soap12:Body>\n"
    "</soap12:Envelope>\n";

constexpr const char* kRoviImageLines =
    "        <Image>\n"
    "          <ImageFormatId>16</ImageFormatId>\n"
    "          <ImageFormatId>104</ImageFormatId>\n"
    "        </Image>\n";

}  // namespace

RoviAccount RoviAccount::current() {
    RoviAccount account;
    // An empty default counts as unset, so clearing the setting brings back the standard host.
    account.host = UserDefaults::standardUserDefaults().stringForKey(hostDefaultsKey).value_or("");
    if (account.host.empty()) account.host = "api.rovicorp.com";
    account.apiKey = roviAccountSetting(apiKeyService, {"t7k2", "q9dm", "x4vb", "c8np", "w3hr", "f6zs"});
    account.userName = roviAccountSetting(userNameService, {"tovrin", "hub", "k3m9", "p2x7", "q8w4", "z5n1", "v6r2", "c4"});
    account.password = roviAccountSetting(passwordService, {"5d1c9a7e", "-3b2f", "-4e8a", "-9c6d", "-2f7b1e0a4c83"});
    account.sharedSecret = roviAccountSetting(sharedSecretService, {"Tv", "9r", "Qx", "4m", "Ls"});
    return account;
}

// --- Texts ------------------------------------------------------------------------------------

std::string Rovi::localeText() const {
    // Both parts must be known. A language without a country falls back to "en-US" as a whole,
    // never to half a locale.
    if (languageCode_ && !languageCode_->empty() && countryCode_ && !countryCode_->empty()) return *languageCode_ + "-" + *countryCode_;
    return "en-US";
}

std::string Rovi::roviSOAPURL() const {
    return "https://" + account_.host + "/v9/listingsservice.asmx?apikey=" + roviQueryValue(account_.apiKey);
}

std::string Rovi::restURL(const std::string& pathAndQuery) const { return "https://" + account_.host + pathAndQuery; }

std::string Rovi::signatureWithAPIKey(const std::string& apiKey, const std::string& sharedSecret) const {
    // The time goes in as whole seconds, so 1400000000.9 is signed as "1400000000". The signature
    // changes with the clock, which is why each URL is built just before it is sent and not kept.
    return md5String(apiKey + sharedSecret + std::to_string(static_cast<unsigned long>(now().timeIntervalSince1970())));
}

std::string Rovi::favoriteSourceLines(const std::optional<Array>& channels, int indent) const {
    std::string lines;
    for (const Value& channel : channels.value_or(Array::make())) {
        const std::optional<std::string> id = channel.objectForKey("id").asString();
        if (!id) continue;
        // The id is escaped here because these lines go into the body as markup, which
        // roviSoapBody() does not escape again. Passing them as ordinary values would turn their
        // tags into text. Channels without a text id give no line.
        lines += std::string(static_cast<std::size_t>(indent), ' ') + "<SourceId>" + stringByEncodingXMLEntities(*id) + "</SourceId>\n";
    }
    return lines;
}

// The template of a whole body: the envelope around the operation's request lines (fixed text
// with runs of "#" where values go).
std::string Rovi::soapEnvelope(const std::string& operation, const std::string& requestLines) const {
    std::string text = kRoviSoapEnvelope;
    // Replaces the mark in both the opening and the closing tag. The operation name must not
    // contain the mark itself, or the loop would not end. The request lines go in afterwards, so
    // they are not searched for it.
    for (std::size_t at; (at = text.find("%OPERATION%")) != std::string::npos;) text.replace(at, 11, operation);
    text.replace(text.find("%REQUEST%"), 9, requestLines);
    return text;
}

namespace {
// The body: `values` (and the account's) XML-escaped, `markup` put in as it is (lines made of
// values escaped already), all in one pass over the template.
std::string roviSoapBody(const std::string& envelope, const RoviAccount& account, const std::string& locale,
                         std::map<std::size_t, std::string> values, std::map<std::size_t, std::string> markup = {}) {
    // emplace keeps an entry that is already there, so a caller's value under 2 to 5 would win
    // over the account's or the locale. The callers start at 6 to stay clear of them.
    values.emplace(2, account.userName);
    values.emplace(3, account.password);
    values.emplace(4, account.host);
    values.emplace(5, locale);
    std::map<std::size_t, std::string> filled;
    for (const auto& [length, value] : values) filled.emplace(length, stringByEncodingXMLEntities(value));
    // Added after the values, so a length used in both maps would keep the escaped value and lose
    // the markup. Each length should appear in one of them only.
    for (const auto& [length, value] : markup) filled.emplace(length, value);
    return fillRoviTemplate(envelope, filled);
}
}  // namespace

std::string Rovi::getRoviGetProvidersBody() const {
    std::string lines =
        "        <Locale>#####</Locale>\n"
        "        <ServiceSearch>\n"
        "          <CountryCode>######</CountryCode>\n";
    std::map<std::size_t, std::string> values{{6, countryCode_.value_or("")}};
    // Without a postal code in the service's form the search goes by country alone: a placeholder
    // would reach the service as the postal code.
    if (localeValidator_ && localeValidator_->isRoviPostalCodeRequired()) {
        // The line and its value are added together. A line without the value would send the run
        // of "#" itself, since unfilled runs stay in the text.
        if (const std::optional<std::string> postal = localeValidator_->getRoviPostalCode(postalCode_.value_or(""))) {
            lines += "          <PostalCode>#######</PostalCode>\n";
            values.emplace(7, *postal);
        }
    }
    lines += "        </ServiceSearch>\n";
    return roviSoapBody(soapEnvelope("GetServices", lines), account_, localeText(), values);
}

// Asks for the channels of the chosen service. Whether channel images are included depends on
// fetchChannelImages_, which updateChannels() sets just before the request is made.
std::string Rovi::getRoviGetListingsBody() const {
    const std::string lines =
        "        <Locale>#####</Locale>\n"
        "        <ServiceId>######</ServiceId>\n"
        "        <StartDate xsi:nil=\"true\" />\n"
        "        <Duration xsi:nil=\"true\" />\n"
        "        <IncludeChannelImages>#######</IncludeChannelImages>\n"
        "        <ImageFilter><ImageHorizontalResolution>92</ImageHorizontalResolution>"
        "<ImageVerticalResolution>36</ImageVerticalResolution></ImageFilter>\n";
    return roviSoapBody(soapEnvelope("GetServiceDetails", lines), account_, localeText(),
                        {{6, serviceID_.value_or("")}, {7, fetchChannelImages_ ? "true" : "false"}});
}

std::string Rovi::getRoviGetProgramDetailsBodyForRoviIDKey(const RoviIDKey& key) const {
    std::string lines = std::string(
                            "        <Locale>#####</Locale>\n"
                            "        <TitleType xsi:nil=\"true\" />\n"
                            "        <ProgramHandle>\n"
                            "          <Id>######</Id>\n"
                            "          <ProviderId>2</ProviderId>\n"
                            "        </ProgramHandle>\n") +
                        kRoviImageLines +
                        "        <MetaData>\n"
                        "          <ProgramMetaData>Program</ProgramMetaData>\n"
                        "          <ProgramMetaData>Image</ProgramMetaData>\n"
                        "          <ProgramMetaData>Credit</ProgramMetaData>\n"
                        "          <ProgramMetaData>SeasonWithoutEpisodes</ProgramMetaData>\n"
                        "        </MetaData>\n"
                        "        <TitleType xsi:nil=\"true\" />\n"
                        "        <CopyType>0</CopyType>\n"
                        "        <ImageCount>1</ImageCount>\n"
                        "        <FilterAdultContents xsi:nil=\"true\" />\n"
                        "        <FilterCopyTextSource xsi:nil=\"true\" />\n";
    std::map<std::size_t, std::string> values{{6, key.roviID()}};
    std::map<std::size_t, std::string> markup;
    // Airings are asked for only in the verbose form, and only when the favorites are absent or of
    // type 0. In the other cases the lines are left out together with values 7 to 9, so no
    // unfilled runs remain.
    if ((!favorites_ || favorites_->type() == 0) && key.verbose()) {
        lines +=
            "        <ServiceId>#######</ServiceId>\n"
            "        <StartDate>########</StartDate>\n"
            "        <Duration>20160</Duration>\n"
            "        <InProgress>true</InProgress>\n"
            "        <Page>\n"
            "          <PageSize>16</PageSize>\n"
            "          <StartIndex>0</StartIndex>\n"
            "        </Page>\n"
            "        <SourceFilter>\n"
            "          <Sources>\n"
            "#########"
            "          </Sources>\n"
            "        </SourceFilter>\n";
        const LocalFields fields = localFieldsOfNow();
        values.emplace(7, serviceID_.value_or(""));
        // The two zeros after the hour drop the rest of the current time: at 20:47 the search
        // starts at 20, and "InProgress" goes along with it.
        values.emplace(8, startDateFromYear(static_cast<std::uint64_t>(fields.year), static_cast<std::uint64_t>(fields.month),
                                            static_cast<std::uint64_t>(fields.day), static_cast<std::int32_t>(fields.hour), 0, 0, true));
        // Given as markup since favoriteSourceLines() has escaped the ids already.
        markup.emplace(9, favoriteSourceLines(favoriteChannelsOf(favorites_), 12));
    }
    return roviSoapBody(soapEnvelope("GetProgramDetails", lines), account_, localeText(), values, markup);
}

std::string Rovi::getRoviGetCreditDetailsBodyForRoviIDKey(const RoviIDKey& key) const {
    std::string lines = std::string(
                            "        <Locale>#####</Locale>\n"
                            "        <CreditHandle>\n"
                            "          <Id>######</Id>\n"
                            "          <ProviderId>2</ProviderId>\n"
                            "        </CreditHandle>\n") +
                        kRoviImageLines + "        <MetaData>\n";
    // The verbose request does not repeat the basic groups; it asks for the other ones.
    // detailsVariant() asks for the basic form first and the verbose one after it, so the two
    // replies complete each other.
    const std::vector<const char*> metaData = key.verbose() ? std::vector<const char*>{"Awards", "Credits"}
                                                            : std::vector<const char*>{"Biography", "Factsheets", "Images", "AKAs", "Relations"};
    for (const char* item : metaData) lines += std::string("          <CelebrityMetaData>") + item + "</CelebrityMetaData>\n";
    lines +=
        "        </MetaData>\n"
        "        <Format xsi:nil=\"true\" />\n"
        "        <TitleType xsi:nil=\"true\" />\n"
        "        <CopyType>0</CopyType>\n"
        "        <ImageCount>1</ImageCount>\n";
    return roviSoapBody(soapEnvelope("GetCelebrityDetails", lines), account_, localeText(), {{6, key.roviID()}});
}

namespace {
constexpr const char* kRoviGridScheduleLines =
    "        <Locale>#####</Locale>\n"
    "        <ServiceId>######</ServiceId>\n"
    "%START%"
    "        <Duration>%DURATION%</Duration>\n"
    "        <IncludeChannelImages xsi:nil=\"true\" />\n"
    "        <TitleType xsi:nil=\"true\" />\n"
    "        <SourceFilter>\n"
    "          <Sources>\n"
    "#########"
    "          </Sources>\n"
    "        </SourceFilter>\n"
    "        <ChannelImageCount xsi:nil=\"true\" />\n";

// Fills the two named marks of the schedule lines. With a start, the result holds a run of seven
// "#" and the caller must supply value 7. Without one the element is sent as nil and no such value
// is needed.
std::string roviGridScheduleLines(bool withStart, const char* duration) {
    std::string lines = kRoviGridScheduleLines;
    lines.replace(lines.find("%START%"), 7, withStart ? "        <StartDate>#######</StartDate>\n" : "        <StartDate xsi:nil=\"true\" />\n");
    lines.replace(lines.find("%DURATION%"), 10, duration);
    return lines;
}
}  // namespace

std::string Rovi::getRoviGetGuideGridPartBody(const RoviGridKey& key) const {
    // The channels come from the baseline and not from the favorites, because the parser matches
    // the reply's channels to the baseline's entries by id. A channel asked for but not in the
    // baseline would be dropped there.
    const Value baseline = guideGridBaseline();
    return roviSoapBody(soapEnvelope("GetGridSchedule", roviGridScheduleLines(true, "235")), account_, localeText(),
                        {{6, serviceID_.value_or("")}, {7, startDateFromYear(key.year(), key.month(), key.day(), key.dayPart(), true)}},
                        {{9, favoriteSourceLines(baseline.asArray(), 12)}});
}

// Asks for the grid without a start date and for the favorite channels themselves, so unlike a
// grid part it does not depend on a baseline.
std::string Rovi::getRoviGetGuideDataBody() const {
    return roviSoapBody(soapEnvelope("GetGridSchedule", roviGridScheduleLines(false, "180")), account_, localeText(),
                        {{6, serviceID_.value_or("")}}, {{9, favoriteSourceLines(favoriteChannelsOf(favorites_), 12)}});
}

std::optional<Array> Rovi::favoriteChannelsOf(const std::optional<Favorites>& favorites) {
    return favorites ? favorites->favorites() : std::nullopt;
}

std::string Rovi::getProgramDetailsURL() const {
    const Dictionary key = programDetailsKeyID_.value_or(Dictionary::make());
    const std::uint64_t cosmoID = key.objectForKey("cosmoID").asUnsigned().value_or(0);
    const std::optional<Array> channels = favoriteChannelsOf(favorites_);
    // Upcoming airings need a service and at least one favorite channel. If either is missing the
    // request still goes out, but for the plain program details.
    const bool nextOn = key.boolForKey("nextOn").value_or(false) && serviceID_ && !serviceID_->empty() && channels && channels->count() > 0;
    std::string text =
        "/TVlistings/v9/listings/programdetails/#####/info?apikey=##&sig=###&locale=####&format=json"
        "&include=Credit,Image,Program,Seasons&copytype=0&imageformatid=16&imageformatid=104&imagecount=1";
    std::map<std::size_t, std::string> values{
        {2, roviQueryValue(account_.apiKey)},
        {3, signatureWithAPIKey(account_.apiKey, account_.sharedSecret)},
        {4, roviQueryValue(localeText())},
        {5, (nextOn ? roviQueryValue(*serviceID_) + "/" : std::string()) + std::to_string(cosmoID)},
    };
    if (nextOn) {
        text += "&sourceid=######&startdate=#######&duration=20160&inprogress=true&pagesize=16&startindex=0";
        std::string sources;
        for (const Value& channel : *channels) {
            const std::optional<std::string> id = channel.objectForKey("id").asString();
            if (!id) continue;
            // The commas separate the ids and stay unescaped, while each id is escaped by itself.
            // The separator depends on the text so far, so skipped channels leave no double comma.
            if (!sources.empty()) sources += ",";
            sources += roviQueryValue(*id);
        }
        const LocalFields fields = localFieldsOfNow();
        values.emplace(6, sources);
        values.emplace(7, roviQueryValue(startDateFromYear(static_cast<std::uint64_t>(fields.year), static_cast<std::uint64_t>(fields.month),
                                                           static_cast<std::uint64_t>(fields.day),
                                                           static_cast<std::int32_t>(fields.hour), 0, 0, true)));
    }
    return restURL(fillRoviTemplate(text, values));
}

std::string Rovi::getSearchURL() const {
    const Dictionary key = searchKeyID_.value_or(Dictionary::make());
    const RoviSearchKind* kind = roviSearchKind(key.objectForKey("filterType").asUnsigned().value_or(0));
    // A missing filter type already reads as 0. searchWithFilter() refuses types outside the
    // table, so this fallback only keeps the pointer valid for the uses below.
    if (!kind) kind = roviSearchKind(0);
    return restURL(fillRoviTemplate(
        "/search/v2.1/#######/search?apikey=##&sig=###&format=json&######&size=####&include=#####&query=########",
        {{2, roviQueryValue(account_.apiKey)},
         {3, signatureWithAPIKey(account_.apiKey, account_.sharedSecret)},
         {4, std::to_string(key.objectForKey("maxItems").asUnsigned().value_or(20))},
         {5, kind->include},
         {6, kind->entityTypes},
         {7, kind->media},
         {8, roviQueryValue(key.stringForKey("filter").value_or(""))}}));
}

std::string Rovi::getSeasonInfoURL() const {
    const Dictionary key = seasonInfoKeyID_.value_or(Dictionary::make());
    const std::int64_t season = key.integerForKey("seasonNumber").value_or(0);
    return restURL(fillRoviTemplate("/data/v1/video/season/####/info?format=json&apikey=##&sig=###&cosmoid=#####&include=all",
                                    {{2, roviQueryValue(account_.apiKey)},
                                     {3, signatureWithAPIKey(account_.apiKey, account_.sharedSecret)},
                                     {4, std::to_string(season > 0 ? season : 0)},
                                     {5, std::to_string(key.objectForKey("cosmoID").asUnsigned().value_or(0))}}));
}

std::string Rovi::getEpisodeInfoURL() const {
    const Dictionary key = episodeInfoKeyID_.value_or(Dictionary::make());
    return restURL(fillRoviTemplate("/data/v1/video/info?format=json&apikey=##&sig=###&cosmoid=####&include=synopsis",
                                    {{2, roviQueryValue(account_.apiKey)},
                                     {3, signatureWithAPIKey(account_.apiKey, account_.sharedSecret)},
                                     {4, std::to_string(key.objectForKey("cosmoID").asUnsigned().value_or(0))}}));
}

// --- Public operations ------------------------------------------------------------------------

bool Rovi::refusesForBackOff(const std::function<void()>& reportDropped) {
    // Gives true when the caller must stop. The timer is started here, so the refusal ends by
    // itself, and the report lets whoever asked stop waiting. The request is not queued; repeating
    // it is up to the caller.
    if (urlErrors_ < maximumErrorsBeforeBackOff) return false;
    startURLErrorTimer();
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextListings, "rovi: request dropped while backing off after %ld errors", static_cast<long>(urlErrors_));
    reportDropped();
    return true;
}

void Rovi::updateProviders() {
    if (isBusy()) {
        // A connection already fetching the providers answers this call too. If the client is busy
        // with anything else, the flag asks for a run afterwards; being a flag, it makes many
        // calls into one request.
        if (!(urlConnection_ && urlRequestType_ == RequestProviders)) needsProvidersUpdate_ = true;
        return;
    }
    if (refusesForBackOff([this] { if (delegate_) delegate_->didUpdateProviders(); })) return;
    // Cleared before sending. The sender may find a precondition missing and send nothing, and a
    // flag left set would make nextConnection() take the same item again without end.
    needsProvidersUpdate_ = false;
    updateProvidersInternal();
}

void Rovi::updateChannels() {
    if (isBusy()) {
        if (!(urlConnection_ && urlRequestType_ == RequestChannels)) needsChannelsUpdate_ = true;
        return;
    }
    if (refusesForBackOff([this] { if (delegate_) delegate_->didUpdateListings(); })) return;
    needsChannelsUpdate_ = false;
    // Images are asked for only while no errors are counted, so a repeat after a failure requests
    // the smaller reply.
    fetchChannelImages_ = urlErrors_ == 0;
    updateListingsInternal();
}

// Chooses the form to fetch from what the store holds. No entry gives the basic form, a basic
// entry gives the verbose one, and a verbose entry gives nothing until it expires, when the basic
// form starts the cycle again. The caller's own flag plays no part.
std::optional<RoviIDKey> Rovi::detailsVariant(const MutableDictionary& store, const std::string& roviID) const {
    const std::optional<Dictionary> entry = store.dictionaryForKey(roviID);
    if (entry && entry->boolForKey("verbose").value_or(false)) {
        if (!isDetailExpired(store, roviID, now())) return std::nullopt;
        return RoviIDKey::make(roviID, false);
    }
    return RoviIDKey::make(roviID, entry.has_value());
}

// The flag asked for identifies the queue entry and is used in the report of a dropped request;
// what is really fetched is chosen by detailsVariant(). True means the request was queued or
// passed to the sender. False means an empty identifier, a drop during back-off, or stored details
// that are still current.
bool Rovi::updateProgramDetailsForID(const std::string& roviID, bool verbose) {
    const std::optional<RoviIDKey> asked = RoviIDKey::make(roviID, verbose);
    if (!asked) return false;
    if (isBusy()) {
        if (std::find(needsProgramDetailsUpdate_.begin(), needsProgramDetailsUpdate_.end(), *asked) == needsProgramDetailsUpdate_.end()) {
            needsProgramDetailsUpdate_.push_back(*asked);
        }
        return true;
    }
    // Dropped, not started: the call says so.
    if (refusesForBackOff([&] { if (delegate_) delegate_->didUpdateProgramDetailsForID(roviID, verbose); })) return false;
    // Removed before the store is checked, so an item whose details are current leaves the queue
    // as well.
    std::erase(needsProgramDetailsUpdate_, *asked);
    const std::optional<RoviIDKey> variant = detailsVariant(internalProgramDetails_, roviID);
    if (!variant) return false;
    // The sender and the body read this member, so it has to be set before the call.
    internalRoviIDKey_ = variant;
    updateProgramDetailsInternal();
    return true;
}

// Follows the same steps as the program details, with its own queue and store. Both kinds share
// internalRoviIDKey_, which works because only one request runs at a time.
bool Rovi::updateCreditDetailsForID(const std::string& roviID, bool verbose) {
    const std::optional<RoviIDKey> asked = RoviIDKey::make(roviID, verbose);
    if (!asked) return false;
    if (isBusy()) {
        if (std::find(needsCreditDetailsUpdate_.begin(), needsCreditDetailsUpdate_.end(), *asked) == needsCreditDetailsUpdate_.end()) {
            needsCreditDetailsUpdate_.push_back(*asked);
        }
        return true;
    }
    if (refusesForBackOff([&] { if (delegate_) delegate_->didUpdateCreditDetailsForID(roviID, verbose); })) return false;
    std::erase(needsCreditDetailsUpdate_, *asked);
    const std::optional<RoviIDKey> variant = detailsVariant(internalCreditDetails_, roviID);
    if (!variant) return false;
    internalRoviIDKey_ = variant;
    updateCreditDetailsInternal();
    return true;
}

void Rovi::updateGuideGridForGridKey(const std::optional<RoviGridKey>& key) {
    if (!key) return;
    if (isBusy()) {
        if (std::find(needsGuideGridPartUpdate_.begin(), needsGuideGridPartUpdate_.end(), *key) == needsGuideGridPartUpdate_.end()) {
            needsGuideGridPartUpdate_.push_back(*key);
        }
        return;
    }
    if (refusesForBackOff([this] { if (delegate_) delegate_->didUpdateGuideGrid(Value()); })) return;
    std::erase(needsGuideGridPartUpdate_, *key);
    internalGuideGridKey_ = key;
    // A part already in the cache is not fetched again, and no report is sent in that case.
    if (!internalGuideGridParts_ || !internalGuideGridParts_->contains(*key)) updateGuideGridInternal();
}

namespace {
// Adds the key unless an equal one waits already.
void roviEnqueue(std::vector<Dictionary>& queue, const Dictionary& key) {
    if (std::none_of(queue.begin(), queue.end(), [&](const Dictionary& waiting) { return waiting.isEqual(key); })) queue.push_back(key);
}
void roviDequeue(std::vector<Dictionary>& queue, const Dictionary& key) {
    std::erase_if(queue, [&](const Dictionary& waiting) { return waiting.isEqual(key); });
}
}  // namespace

void Rovi::programDetailsForCosmoID(std::uint64_t cosmoID, bool nextOn) {
    if (cosmoID == 0) return;
    // The dictionary serves as queue entry, cache key and source of the URL's fields, so
    // everything that changes the reply must be in it. The same program with and without airings
    // makes two separate requests.
    const Dictionary key = Dictionary::make({{"cosmoID", Value(cosmoID)}, {"nextOn", Value(nextOn)}});
    if (isBusy()) return roviEnqueue(programDetailsQueue_, key);
    // The key is passed along because programDetailsKeyID_ still belongs to an earlier request at
    // this point.
    if (refusesForBackOff([&] { notifyDelegateOfResult(Value(), RequestProgramDetailsByCosmoID, false, key); })) return;
    roviDequeue(programDetailsQueue_, key);
    // Must be set before sending, since getProgramDetailsURL() takes its values from this member
    // and not from a parameter.
    programDetailsKeyID_ = key;
    sendRESTRequest(RequestProgramDetailsByCosmoID, key, "program details");
}

void Rovi::searchWithFilter(const std::string& filter, std::uint64_t filterType, std::uint64_t maxItems) {
    // A filter type outside the table has no media kind to search.
    if (filter.empty() || !roviSearchKind(filterType)) return;
    const Dictionary key = Dictionary::make(
        {{"filter", Value(filter)}, {"filterType", Value(filterType)}, {"maxItems", Value(maxItems == 0 ? std::uint64_t(20) : maxItems)}});
    if (isBusy()) return roviEnqueue(searchQueue_, key);
    if (refusesForBackOff([&] { notifyDelegateOfResult(Value(), RequestSearch, false, key); })) return;
    roviDequeue(searchQueue_, key);
    searchKeyID_ = key;
    sendRESTRequest(RequestSearch, key, "search");
}

void Rovi::seasonInfoForShowWithCosmoID(std::uint64_t cosmoID, std::int64_t seasonNumber) {
    // Season 0 is refused because 0 stands for a missing number when the key is read back, as with
    // the program id.
    if (cosmoID == 0 || seasonNumber == 0) return;
    const Dictionary key = Dictionary::make({{"cosmoID", Value(cosmoID)}, {"seasonNumber", Value(seasonNumber)}});
    if (isBusy()) return roviEnqueue(seasonInfoQueue_, key);
    if (refusesForBackOff([&] { notifyDelegateOfResult(Value(), RequestSeasonInfo, false, key); })) return;
    roviDequeue(seasonInfoQueue_, key);
    seasonInfoKeyID_ = key;
    sendRESTRequest(RequestSeasonInfo, key, "season info");
}

void Rovi::episodeInfoForCosmoID(std::uint64_t cosmoID) {
    if (cosmoID == 0) return;
    const Dictionary key = Dictionary::make({{"cosmoID", Value(cosmoID)}});
    if (isBusy()) return roviEnqueue(episodeInfoQueue_, key);
    if (refusesForBackOff([&] { notifyDelegateOfResult(Value(), RequestEpisodeInfo, false, key); })) return;
    roviDequeue(episodeInfoQueue_, key);
    episodeInfoKeyID_ = key;
    sendRESTRequest(RequestEpisodeInfo, key, "episode info");
}

// --- Senders ----------------------------------------------------------------------------------

bool Rovi::soapPreconditionsHold() const {
    // The SOAP requests need a language, a country and a validator; the REST requests do not come
    // through here. When this fails the senders return without calling the delegate.
    return languageCode_ && !languageCode_->empty() && countryCode_ && !countryCode_->empty() && localeValidator_;
}

void Rovi::updateProvidersInternal() {
    if (!soapPreconditionsHold() || !postalCode_) return;
    sendSOAPRequest(RequestProviders, getRoviGetProvidersBody());
}

void Rovi::updateListingsInternal() {
    // Favorites of another type bring their own channel list, so neither a request nor a service
    // id is needed.
    if (favorites_ && favorites_->type() != 0) return updateListingsForNonGuideFavoritesType();
    if (!soapPreconditionsHold() || !postalCode_ || !serviceID_ || serviceID_->empty()) return;
    sendSOAPRequest(RequestChannels, getRoviGetListingsBody());
}

void Rovi::updateListingsForNonGuideFavoritesType() {
    if (delegate_) delegate_->willUpdateListings();
    // A deep copy keeps the client's list apart from the favorites object. Both delegate calls are
    // made around it, so listeners see the same sequence as with a fetched list.
    internalChannels_ = deepCopyArrayOfDictionaries(favoriteChannelsOf(favorites_).value_or(Array::make()));
    if (delegate_) delegate_->didUpdateListings();
}

void Rovi::updateProgramDetailsInternal() {
    if (!soapPreconditionsHold() || !internalRoviIDKey_) return;
    sendSOAPRequest(RequestProgramDetails, getRoviGetProgramDetailsBodyForRoviIDKey(*internalRoviIDKey_));
}

void Rovi::updateCreditDetailsInternal() {
    if (!soapPreconditionsHold() || !internalRoviIDKey_) return;
    sendSOAPRequest(RequestCreditDetails, getRoviGetCreditDetailsBodyForRoviIDKey(*internalRoviIDKey_));
}

void Rovi::updateGuideGridInternal() {
    // The baseline must be there before the request, for it supplies both the channel ids in the
    // body and the entries that the parser fills with airings.
    if (!soapPreconditionsHold() || !serviceID_ || serviceID_->empty() || !internalGuideGridKey_ || !guideGridBaseline().asArray()) return;
    sendSOAPRequest(RequestGuideGridPart, getRoviGetGuideGridPartBody(*internalGuideGridKey_));
}

void Rovi::sendSOAPRequest(std::uint64_t requestType, const std::string& body) {
    std::optional<URLRequest> request =
        URLRequest::mutableURLRequestFromStringURL(roviSOAPURL(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    // Checked before the connection state is touched, so a bad host leaves the current type and
    // lists as they were.
    if (!request) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: the service host does not make a valid address");
        return;
    }
    request->setTimeoutInterval(requestTimeout);
    request->setHTTPMethod("POST");
    request->setValue("application/soap+xml; charset=utf-8", "Content-Type");
    // The body is sent in the charset it declares.
    request->setHTTPBody(bytesFromString(body));

    // The state is set up first, then the delegate hears of the start, and the connection goes
    // last. A reply therefore cannot be reported before its announcement.
    initializeConnectionWithURLRequestType(requestType);
    switch (requestType) {
    case RequestProviders:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: updateProviders");
        if (delegate_) delegate_->willUpdateProviders();
        break;
    case RequestChannels:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: updateListings");
        if (delegate_) delegate_->willUpdateListings();
        break;
    case RequestProgramDetails:
        // The key can be used without a check because the two details senders return early when it
        // is unset; the grid sender does the same for its own key.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: updateProgramDetails %@", internalRoviIDKey_->description());
        if (delegate_) delegate_->willUpdateProgramDetailsForID(internalRoviIDKey_->roviID(), internalRoviIDKey_->verbose());
        break;
    case RequestCreditDetails:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: updateCreditDetails %@", internalRoviIDKey_->description());
        if (delegate_) delegate_->willUpdateCreditDetailsForID(internalRoviIDKey_->roviID(), internalRoviIDKey_->verbose());
        break;
    case RequestGuideGridPart:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: updateGuideGridPart");
        if (delegate_) {
            delegate_->willUpdateGuideGridPartForYear(internalGuideGridKey_->year(), internalGuideGridKey_->month(),
                                                      internalGuideGridKey_->day(), internalGuideGridKey_->dayPart());
        }
        break;
    default: break;
    }
    startConnection(*request);
}

void Rovi::startConnection(const URLRequest& request) {
    // Made at the first request and not in a constructor, where weak_from_this() would still be
    // empty. All later connections share it.
    if (!connectionForwarder_) connectionForwarder_ = std::make_shared<RoviConnectionForwarder>(weak_from_this());
    std::shared_ptr<URLConnection> connection = URLConnection::initWithRequest(request, true, requestTimeout, 0, connectionForwarder_);
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: request could not be written");
        return;
    }
    // The size limit, the run loop and urlConnection_ are all in place before sending, so a report
    // that comes while sendRequest() runs finds the client ready for it.
    connection->setMaximumBodyLength(kMaximumReplyLength);
    connection->scheduleOnRunLoop(runLoop_.get());
    urlConnection_ = connection;
    connection->sendRequest();
}

void Rovi::sendRESTRequest(std::uint64_t requestType, const Dictionary& key, const char* logName) {
    // Comes before the cache lookup, so a cached answer also has its request type recorded, and
    // the delegate is told of the start whether or not the network is used.
    initializeConnectionWithURLRequestType(requestType);
    const Dictionary& fields = key;
    const std::uint64_t cosmoID = fields.objectForKey("cosmoID").asUnsigned().value_or(0);
    if (delegate_) {
        switch (requestType) {
        case RequestProgramDetailsByCosmoID: delegate_->willFetchProgramDetailsForCosmoID(cosmoID, fields.boolForKey("nextOn").value_or(false)); break;
        case RequestSearch: delegate_->willSearchForFilter(fields.stringForKey("filter")); break;
        case RequestSeasonInfo:
            delegate_->willFetchSeasonInfoForShowWithCosmoID(cosmoID, static_cast<std::uint64_t>(fields.integerForKey("seasonNumber").value_or(0)));
            break;
        case RequestEpisodeInfo: delegate_->willFetchEpisodeInfoForCosmoID(cosmoID); break;
        default: break;
        }
    }
    if (const Value cached = restCache_.objectForKey(restCacheKey(key))) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: %s (cached) %@", logName, Value(key));
        // Delivered on the next turn of the loop; until then the client counts as busy, so a
        // request asked for meanwhile waits for it.
        cachedDeliveryPending_ = true;
        // The generation number ties the task to this delivery. Say it was posted with 4, then a
        // reset made it 5 and a new cached request set the flag again: the flag alone would let
        // the old task deliver a result nobody waits for, but 4 is not 5 and it returns.
        runLoop_->perform([weak = weak_from_this(), generation = deliveryGeneration_, cached, requestType, key] {
            const std::shared_ptr<Rovi> self = weak.lock();
            if (!self || !self->cachedDeliveryPending_ || self->deliveryGeneration_ != generation) return;
            self->notifyDelegateOfCachedResult(cached, requestType, key);
        });
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: %s %@", logName, Value(key));
    std::string url;
    // The URL functions read the key members set by the public operations, not the `key` given
    // here, so both must hold the same request.
    switch (requestType) {
    case RequestProgramDetailsByCosmoID: url = getProgramDetailsURL(); break;
    case RequestSearch: url = getSearchURL(); break;
    case RequestSeasonInfo: url = getSeasonInfoURL(); break;
    default: url = getEpisodeInfoURL(); break;
    }
    std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL(url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    if (!request) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: the service host does not make a valid address");
        return;
    }
    request->setTimeoutInterval(requestTimeout);
    request->setValue("gzip", "Accept-Encoding");
    startConnection(*request);
}

// --- Connection and queues --------------------------------------------------------------------

void Rovi::initializeConnectionWithURLRequestType(std::uint64_t requestType) {
    // Replaces whatever connection was there. The old status is cleared so it cannot be taken for
    // the new request's. Only the provider and channel lists start again empty; the details and
    // grid parts are kept by key and stay available during a fetch.
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    urlRequestType_ = requestType;
    urlStatusCode_ = 0;
    if (requestType == RequestProviders) internalProviders_ = MutableArray::make();
    if (requestType == RequestChannels) internalChannels_ = MutableArray::make();
}

void Rovi::nextConnection() {
    // Goes on past items that need no request, until one runs or nothing waits.
    while (!isBusy()) {
        // Checked before an item is taken. The public operations would drop it during back-off,
        // whereas here it stays queued and the timer brings the client back. With nothing waiting
        // no timer is started here.
        if (urlErrors_ >= maximumErrorsBeforeBackOff) {
            if (hasWaitingWork()) startURLErrorTimer();
            return;
        }
        // The loop ends because each item leaves its queue when it is taken, even if it turns out
        // to need no request.
        if (!takeUpNextItem()) return;
    }
}

bool Rovi::hasWaitingWork() const {
    // Has to name the same queues as takeUpNextItem() and resetQueues(). A queue missing here
    // could wait through a back-off without a timer to wake it.
    return needsProvidersUpdate_ || needsChannelsUpdate_ || !needsGuideGridPartUpdate_.empty() || !needsProgramDetailsUpdate_.empty() ||
           !needsCreditDetailsUpdate_.empty() || !programDetailsQueue_.empty() || !searchQueue_.empty() || !seasonInfoQueue_.empty() ||
           !episodeInfoQueue_.empty();
}

// Takes one item, in a fixed order of importance: a later queue is served only when all before it
// are empty. It calls the public operations, which remove the item themselves. True means an item
// was handled, not that a request is running.
bool Rovi::takeUpNextItem() {
    if (needsProvidersUpdate_) {
        updateProviders();
    } else if (needsChannelsUpdate_) {
        updateChannels();
    } else if (!needsGuideGridPartUpdate_.empty()) {
        // The parameter is an optional, so this call makes a temporary copy. The key stays valid
        // when the operation erases the front of the queue.
        updateGuideGridForGridKey(needsGuideGridPartUpdate_.front());
    } else if (!needsProgramDetailsUpdate_.empty()) {
        // Copied, not referenced: the call receives a reference to the identifier and still uses
        // it after erasing the entry from the queue.
        const RoviIDKey key = needsProgramDetailsUpdate_.front();
        // A refused item is erased here too, so nextConnection() cannot meet it again and loop.
        if (!updateProgramDetailsForID(key.roviID(), key.verbose())) std::erase(needsProgramDetailsUpdate_, key);
    } else if (!needsCreditDetailsUpdate_.empty()) {
        const RoviIDKey key = needsCreditDetailsUpdate_.front();
        if (!updateCreditDetailsForID(key.roviID(), key.verbose())) std::erase(needsCreditDetailsUpdate_, key);
    } else if (!programDetailsQueue_.empty()) {
        const Dictionary key = programDetailsQueue_.front();
        programDetailsForCosmoID(key.objectForKey("cosmoID").asUnsigned().value_or(0), key.boolForKey("nextOn").value_or(false));
    } else if (!searchQueue_.empty()) {
        const Dictionary key = searchQueue_.front();
        searchWithFilter(key.stringForKey("filter").value_or(""), key.objectForKey("filterType").asUnsigned().value_or(0),
                         key.objectForKey("maxItems").asUnsigned().value_or(0));
    } else if (!seasonInfoQueue_.empty()) {
        const Dictionary key = seasonInfoQueue_.front();
        seasonInfoForShowWithCosmoID(key.objectForKey("cosmoID").asUnsigned().value_or(0), key.integerForKey("seasonNumber").value_or(0));
    } else if (!episodeInfoQueue_.empty()) {
        episodeInfoForCosmoID(episodeInfoQueue_.front().objectForKey("cosmoID").asUnsigned().value_or(0));
    } else {
        return false;
    }
    return true;
}

// Stops the three ways a result can still arrive: from the connection, from the parser and from a
// cached delivery. The parser is reset before it is let go, so its completion is cleared and its
// worker told to stop before destruction waits for it. The queues are left alone.
void Rovi::resetConnection() {
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    if (roviParser_) roviParser_->reset();
    roviParser_.reset();
    cachedDeliveryPending_ = false;
    // Makes cached deliveries already posted to the loop recognise that they are out of date.
    ++deliveryGeneration_;
}

// Forgets all waiting work without reporting it to the delegate. The current request is not
// affected; resetConnection() deals with that.
void Rovi::resetQueues() {
    needsProvidersUpdate_ = false;
    needsChannelsUpdate_ = false;
    needsProgramDetailsUpdate_.clear();
    needsCreditDetailsUpdate_.clear();
    needsGuideGridPartUpdate_.clear();
    programDetailsQueue_.clear();
    searchQueue_.clear();
    seasonInfoQueue_.clear();
    episodeInfoQueue_.clear();
}

void Rovi::startURLErrorTimer() {
    // A timer already running is kept, so further refused requests do not push the end of the
    // back-off away.
    if (urlErrorTimer_) return;
    urlErrorTimer_ = Timer::scheduledTimer(*runLoop_, errorBackOffInterval, false, [weak = weak_from_this()](Timer&) {
        if (const std::shared_ptr<Rovi> self = weak.lock()) self->urlErrorTimeElapsed();
    });
}

void Rovi::urlErrorTimeElapsed() {
    if (urlErrorTimer_) urlErrorTimer_->invalidate();
    urlErrorTimer_.reset();
    // The count starts at zero again, so the service gets the full number of attempts before the
    // next pause, and queued work goes on at once.
    urlErrors_ = 0;
    if (!isBusy()) nextConnection();
}

void Rovi::connectionDidFail(bool wasInterrupted) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: connectionDidFail: number of errors: %ld", static_cast<long>(urlErrors_));
    // Type and key are taken before anything is reset or reported: a delegate may start a new
    // request from the report, which would change both.
    const std::uint64_t type = urlRequestType_;
    const std::optional<Dictionary> key = currentRESTKey(type);
    resetConnection();
    // Follows resetConnection(), so the failed request is no longer the current one when it is
    // dealt with.
    queueItemForCurrentURLRequestType(type, !wasInterrupted);
    // Sent while the client has no connection. If the delegate starts a request from here,
    // nextConnection() below finds the client busy and leaves it alone.
    notifyDelegateOfResult(Value(), type, false, key);
    // After an interruption everything waiting is dropped, including items added by the steps
    // above. After an ordinary failure the next item is tried, or the back-off timer is started
    // once the errors have reached the limit.
    if (wasInterrupted) resetQueues();
    else nextConnection();
}

void Rovi::connectionWasInterrupted() {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextListings, "rovi: connection: interrupted");
    connectionDidFail(true);
}

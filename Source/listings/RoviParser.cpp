/*
 * Turns a service reply into frozen property-list records by streaming its XML through a reader
 * that fills a few optional containers. Start tags open a container or begin collecting text, end
 * tags store the text in the innermost open container and hand finished records outward. The
 * request type selects which element names matter. RoviParser runs this on a worker thread and
 * posts the result to the target run loop, while parse() can also be called directly. Afterwards
 * parse() adds the identifying fields to program and credit details.
 */
#include "listings/RoviParser.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "listings/Rovi.h"
#include "platform/RunLoop.h"
#include "platform/XMLParser.h"

namespace {

template <class Names>
bool roviParserNameIn(std::string_view name, const Names& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}
// A braced list cannot be deduced as Names in the template above, so calls with literal names need
// this overload; the constant arrays use the template.
bool roviParserNameIn(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Children of a sub-record of the program details.
constexpr std::string_view kRoviS2[] = {
    "ImageUrl", "ImageHorizontalResolution", "ImageVerticalResolution", "EpisodeTitle", "AiringTime", "Channel",
    "SourceId", "CreditName", "PartName", "CreditType", "IsCelebrity", "IsOrganization"};
// Children of "Program".
constexpr std::string_view kRoviP2[] = {
    "ImageUrl", "ImageHorizontalResolution", "ImageVerticalResolution", "CopyText", "SeriesId", "ProgramType",
    "Category", "Subcategory", "ReleaseYear", "Season", "EpisodeNumber", "SeasonSequence", "PartNumber", "PartTotal",
    "StarRating", "TVRating", "MovieRating", "OriginalAirDate"};
// Children of a sub-record of the credit details.
constexpr std::string_view kRoviS3[] = {
    "ImageUrl", "ImageHorizontalResolution", "ImageVerticalResolution", "EpisodeTitle", "AiringTime", "Channel", "SourceId",
    "Type", "Details", "Name", "Relationship", "RelativeCreditId", "FirstName", "LastName", "ProgramType", "Title", "Category",
    "ReleaseYear", "CreditName", "PartName", "CreditType", "StartYear", "EndYear", "CopyText", "StarRating", "ProgramLanguage",
    "FirstAirDate", "LastAirDate", "NumberOfEpisodes", "SeriesId"};
// Children of "Celebrity".
constexpr std::string_view kRoviC3[] = {
    "ImageUrl", "ImageHorizontalResolution", "ImageVerticalResolution", "CreditName", "FirstName", "LastName", "BirthName",
    "BirthPlace", "DateOfBirth", "DateOfDeath", "Description", "HighSchool", "College", "Zodiac"};

// Spaces and tabs off both ends; line breaks stay.
std::string roviTrimmed(std::string_view text) {
    // Only blanks gives an empty text, which also keeps the length sum below from working with
    // npos. A line break counts as content: " 12 \n" becomes "12 \n", with the blank before the
    // break kept.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string();
    const std::size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The leading decimal integer of a text (an optional sign), 0 without one.
std::int64_t roviLeadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    // The sign is consumed even when no digit follows, so "-" gives 0. Text after the digits is
    // ignored: "12-1" gives 12 and " -5x" gives -5.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Stops while value * 10 + 9 still fits in 64 bits; the digits read so far are then the
        // result.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Replaces the text under the key with a Date in the same record. A missing, empty or unreadable
// time removes the key, so later readers find a Date or nothing and never the raw text.
void roviParseRFC3339TimeForKey(const char* key, MutableDictionary& record) {
    const std::optional<std::string> text = record.stringForKey(key);
    const std::optional<Date> date = text && !text->empty() ? Rovi::convertRFC3339Time(*text, true) : std::nullopt;
    if (date) record.setObject(Value(*date), key);
    else record.removeObjectForKey(key);
}

// "MM/dd/yyyy" at local midnight; removed when empty, "00/00/0000" or not a date.
void roviParseCreditDateForKey(const char* key, MutableDictionary& record) {
    const std::optional<std::string> text = record.stringForKey(key);
    std::optional<Date> date;
    if (text && text->size() == 10 && (*text)[2] == '/' && (*text)[5] == '/' && *text != "00/00/0000") {
        const auto digits = [&](std::size_t at, std::size_t count) {
            // Gives -1 for anything but digits, which then fails the range checks below.
            // "1a/05/1950" has month -1 and is dropped.
            int value = 0;
            for (std::size_t i = at; i < at + count; ++i) {
                if ((*text)[i] < '0' || (*text)[i] > '9') return -1;
                value = value * 10 + ((*text)[i] - '0');
            }
            return value;
        };
        const int month = digits(0, 2), day = digits(3, 2), year = digits(6, 4);
        if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1) {
            ::tzset();
            std::tm fields{};
            fields.tm_year = year - 1900;
            fields.tm_mon = month - 1;
            fields.tm_mday = day;
            // Lets mktime work out whether daylight saving applies on that day; a fixed value
            // could move midnight by an hour.
            fields.tm_isdst = -1;
            const std::time_t time = std::mktime(&fields);
            // mktime carries impossible days over into the next month instead of refusing them.
            // "02/30/1950" comes back as March 2, so day and month no longer match what was asked
            // and no date is set.
            if (fields.tm_mday == day && fields.tm_mon == month - 1) date = Date::dateWithTimeIntervalSince1970(static_cast<double>(time));
        }
    }
    if (date) record.setObject(Value(*date), key);
    else record.removeObjectForKey(key);
}

bool roviIsFault(std::string_view name) {
    // Matches the bare name or any namespace prefix, as in "soap:Fault". The colon is part of the
    // suffix, so a name such as "NoFault" does not count.
    return name == "Fault" || (name.size() > 6 && name.substr(name.size() - 6) == ":Fault");
}

// Keeps its parsing state in the optional members: whichever of them is set tells where in the
// document the reader stands. `chars` is set only inside an element whose text is wanted, `dict`
// is the open main record, `subDict` a record within it, and the handle and page members take
// their children before either. One reader serves one reply.
class RoviReplyReader final : public XMLReaderDelegate {
public:
    RoviReplyReader(std::uint64_t type, const std::atomic<bool>* cancelled) : type_(type), cancelled_(cancelled) {}

    std::uint64_t type_;
    const std::atomic<bool>* cancelled_;
    MutableArray providers = MutableArray::make();
    MutableArray channels = MutableArray::make();
    MutableArray gridPart = MutableArray::make();
    std::optional<std::string> chars;
    std::optional<MutableDictionary> dict;
    std::optional<MutableDictionary> subDict;
    std::optional<MutableArray> subArray;
    std::optional<MutableDictionary> creditHandle;
    std::optional<MutableDictionary> page;
    std::optional<MutableDictionary> programHandle;
    std::optional<std::int64_t> showSeasons;
    std::int64_t channelMax = 0;

    void parserDidStartElement(XMLReader& reader, const std::string& name, const Dictionary& attributes) override {
        // Relaxed order is enough because the flag guards no other data. An error element at any
        // depth stops the parse, so records gathered before it are not returned as if the reply
        // were complete.
        if ((cancelled_ && cancelled_->load(std::memory_order_relaxed)) || name == "Error" || roviIsFault(name)) {
            reader.abortParsing();
            return;
        }
        // Text is collected only once a main record is open. A wanted text element never reaches
        // startStructure(), so a name must not be meant for both roles at the same point.
        if (dict && startsTextCollection(name)) {
            chars = std::string();
            return;
        }
        startStructure(name, attributes);
        chars.reset();
    }

    void parserFoundCharacters(XMLReader&, std::string_view text) override {
        // The reader may deliver one element's text in several pieces, so they are joined.
        if (chars) chars->append(text);
    }

    void parserDidEndElement(XMLReader&, const std::string& name) override {
        endElement(name);
        // Cleared after endElement() has used it. Text that follows a child inside its parent is
        // therefore ignored instead of being stored under the parent's name.
        chars.reset();
    }

private:
    bool startsTextCollection(std::string_view name) const {
        switch (type_) {
        case 0: return roviParserNameIn(name, {"ServiceId", "Name", "City", "Type", "MSOName", "MSOID"});
        case 1: return subArray ? name == "SourceAttributeType" : name == "ImageUrl";
        case 2:
            // "Id" counts only inside a handle, since the name lists do not hold it. An "Id"
            // elsewhere in the reply is passed over and cannot replace the one of the credit.
            if (creditHandle && name == "Id") return true;
            if (page && roviParserNameIn(name, {"PageSize", "StartIndex", "TotalRows"})) return true;
            return subDict ? roviParserNameIn(name, kRoviS2) : roviParserNameIn(name, kRoviP2);
        case 3:
            if (programHandle && name == "Id") return true;
            return subDict ? roviParserNameIn(name, kRoviS3) : roviParserNameIn(name, kRoviC3);
        default: return false;
        }
    }

    void startStructure(const std::string& name, const Dictionary& attributes) {
        if (type_ == 1 && name == "ListingsChannel") return startChannel(attributes);
        if (type_ == 1 && name == "SourceAttributeTypes") return void(subArray = MutableArray::make());
        if (type_ == 2 && name == "ProgramCredit") return void(subDict = MutableDictionary::make());
        if (type_ == 2 && name == "CreditHandle") return void(creditHandle = MutableDictionary::make());
        if (type_ == 3 && name == "ProgramHandle") return void(programHandle = MutableDictionary::make());
        if (type_ == 2 && name == "Page") return void(page = MutableDictionary::make());
        if (type_ == 2 && name == "ListingsAiring") return void(subDict = MutableDictionary::make());
        if (type_ == 0 && name == "Service") return void(dict = MutableDictionary::make());
        if (type_ == 2 && name == "Program") return void(dict = MutableDictionary::make());
        if (type_ == 2 && name == "ShowSeasons") return void(showSeasons = 0);
        // No type check is needed here: showSeasons is set only for type 2. Three "TVSeason"
        // elements inside "ShowSeasons" leave 3, and such elements outside it are not counted.
        if (name == "TVSeason" && showSeasons) return void(++*showSeasons);
        if (type_ == 3 && name == "Celebrity") return void(dict = MutableDictionary::make());
        if (type_ == 3 && name == "Award" && dict) {
            subDict = MutableDictionary::make();
            // An award carries its fields as attributes, so they are copied at the start tag, and
            // absent ones leave no key.
            for (const char* key : {"Title", "Type", "Year", "Medium", "IsWinner", "Category"}) {
                if (const Value value = attributes.objectForKey(key)) subDict->setObject(value, key);
            }
            return;
        }
        if (type_ == 3 && dict && roviParserNameIn(name, {"CelebrityCredit", "AKA", "Relative", "Factsheet", "ListingsAiring"})) {
            return void(subDict = MutableDictionary::make());
        }
        if (type_ == 4 && name == "GridChannel") {
            const Value sourceID = attributes.objectForKey("SourceId");
            for (const Value& entry : gridPart) {
                // The dictionary in gridPart is filled in place, so nothing has to be added at the
                // end tag. "airings" starts as an empty list, which tells a channel without
                // programs from one the reply did not mention. For an unknown id `dict` stays
                // unset, and that channel's airings are then skipped.
                if (sourceID && entry.objectForKey("id") == sourceID) {
                    dict = entry.asMutableDictionary();
                    dict->setObject(Value(MutableArray::make()), "airings");
                    break;
                }
            }
            return;
        }
        if (type_ == 4 && name == "GridAiring" && dict) {
            MutableDictionary airing = MutableDictionary::make();
            for (const char* key : {"Title", "EpisodeTitle", "Duration", "HD", "MovieRating", "TVRating", "ProgramId", "AiringTime", "AiringType"}) {
                if (const Value value = attributes.objectForKey(key)) airing.setObject(value, key);
            }
            const std::optional<std::string> time = airing.stringForKey("AiringTime");
            const std::optional<Date> date = time ? Rovi::convertRFC3339Time(*time, false) : std::nullopt;
            // The text form is replaced by a Date or removed; the airing itself stays in the list
            // even without a readable time.
            if (date) airing.setObject(Value(*date), "AiringTime");
            else airing.removeObjectForKey("AiringTime");
            if (const std::optional<MutableArray> airings = dict->mutableArrayForKey("airings")) {
                MutableArray list = *airings;
                list.addObject(Value(airing));
            }
        }
    }

    void startChannel(const Dictionary& attributes) {
        dict = MutableDictionary::make();
        const std::optional<std::string> virtualNumber = attributes.stringForKey("VirtualChannelNumber");
        const std::optional<std::string> physical = attributes.stringForKey("Channel");
        // Despite its name, channelMax is the number of the previous channel, not the largest so
        // far. The virtual number is used when the physical one would not continue upward: after
        // 704, physical "5" with virtual "705" gives "705", while physical "800" is kept. A
        // missing physical number counts as 0.
        const bool useVirtual = virtualNumber && !virtualNumber->empty() && roviLeadingInteger(physical.value_or("")) <= channelMax;
        const std::optional<std::string> chosen = useVirtual ? virtualNumber : physical;
        channelMax = roviLeadingInteger(chosen.value_or(""));
        if (chosen) dict->setObject(Value(*chosen), "Channel");
        for (const char* key : {"DisplayName", "FullName", "SourceType", "SourceId"}) {
            if (const Value value = attributes.objectForKey(key)) dict->setObject(value, key);
        }
    }

    // Tells whether an end tag closes the open sub-record, and under which key of the main record
    // its list is kept. A null result means an ordinary child. A new kind of sub-record needs an
    // entry here as well as in startStructure(), otherwise it would never be closed.
    const char* subRecordArrayKey(std::string_view name) const {
        if (type_ == 2) {
            if (name == "ProgramCredit") return "ProgramCredit";
            if (name == "ListingsAiring") return "ListingsAiring";
        } else if (type_ == 3) {
            if (name == "Award") return "Awards";
            if (name == "CelebrityCredit") return "Credits";
            if (name == "AKA") return "AKAs";
            if (name == "Relative") return "Relatives";
            if (name == "Factsheet") return "Factsheets";
            if (name == "ListingsAiring") return "ListingsAiring";
        }
        return nullptr;
    }

    void endElement(const std::string& name) {
        // The order of these blocks is the nesting order, innermost first. While a handle or page
        // is open it takes every end tag, so its children cannot land in the records around it. On
        // closing, a handle's fields are merged into the sub-record, which is how a credit gets
        // its "Id".
        if (creditHandle) {
            if (name == "CreditHandle") {
                if (subDict) subDict->addEntriesFromDictionary(*creditHandle);
                creditHandle.reset();
            } else if (chars) {
                creditHandle->setObject(Value(roviTrimmed(*chars)), name);
            }
            return;
        }
        if (page) {
            if (name == "Page") {
                if (dict) dict->setObject(Value(*page), "Page");
                page.reset();
            } else if (chars) {
                page->setObject(Value(roviTrimmed(*chars)), name);
            }
            return;
        }
        if (programHandle) {
            if (name == "ProgramHandle") {
                if (subDict) subDict->addEntriesFromDictionary(*programHandle);
                programHandle.reset();
            } else if (chars) {
                programHandle->setObject(Value(roviTrimmed(*chars)), name);
            }
            return;
        }
        if (showSeasons && name == "ShowSeasons") {
            if (dict) dict->setObject(Value(*showSeasons), "ShowSeasons");
            showSeasons.reset();
            return;
        }
        if (subDict) {
            if (const char* arrayKey = subRecordArrayKey(name)) return closeSubRecord(name, arrayKey);
            if (chars) subDict->setObject(Value(RoviParser::withoutDoubledImagePrefix(roviTrimmed(*chars))), name);
            return;
        }
        if (!dict) return;
        if (type_ == 0 && name == "Service") {
            const std::optional<std::string> type = dict->stringForKey("Type");
            // Services of other types, or without a type, are dropped.
            if (type && roviParserNameIn(*type, {"Satellite", "Cable", "Broadcast"})) providers.addObject(Value(*dict));
            dict.reset();
        } else if (type_ == 1 && name == "ListingsChannel") {
            // When neighbouring entries have the same channel number the later one replaces the
            // earlier. Equal numbers further apart are both kept, because only the last entry is
            // compared.
            if (channels.count() > 0 && channels.lastObject().objectForKey("Channel") == dict->objectForKey("Channel")) {
                channels.removeLastObject();
            }
            channels.addObject(Value(*dict));
            dict.reset();
        } else if (type_ == 1 && name == "SourceAttributeType") {
            if (chars && subArray) subArray->addObject(Value(*chars));
        } else if (type_ == 1 && name == "SourceAttributeTypes") {
            if (subArray) dict->setObject(Value(*subArray), "SourceAttributeTypes");
            subArray.reset();
        } else if (type_ == 4 && name == "GridChannel") {
            dict.reset();
        } else if (chars) {
            // Reached by children of the main record itself. A repeated element overwrites the
            // earlier text, so the last one wins.
            dict->setObject(Value(roviTrimmed(*chars)), name);
        }
    }

    void closeSubRecord(std::string_view name, const char* arrayKey) {
        MutableDictionary record = *subDict;
        // Closed before the check for a main record, so an orphan sub-record cannot stay open and
        // swallow the tags that follow.
        subDict.reset();
        if (!dict) return;
        Value item(record);
        if (name == "ProgramCredit") {
            record.setObject(Value(RoviParser::isCastCreditType(record.stringForKey("CreditType").value_or("")) ? "true" : "false"),
                             "IsTovrinCastMember");
        } else if (name == "CelebrityCredit") {
            roviParseRFC3339TimeForKey("FirstAirDate", record);
            roviParseRFC3339TimeForKey("LastAirDate", record);
        } else if (name == "ListingsAiring") {
            roviParseRFC3339TimeForKey("AiringTime", record);
        } else if (name == "AKA") {
            const std::string first = record.stringForKey("FirstName").value_or("");
            const std::string last = record.stringForKey("LastName").value_or("");
            // Both names give "First Last", one alone is used as it is, and with neither no entry
            // is added. The list thus holds plain strings, not records.
            const std::string akaName = !first.empty() && !last.empty() ? first + " " + last : first.empty() ? last : first;
            if (akaName.empty()) return;
            item = Value(akaName);
        }
        // The first sub-record of a kind creates its list and stores it in the main record; later
        // ones append to the same list, so document order is kept.
        MutableArray list = dict->mutableArrayForKey(arrayKey).value_or(MutableArray::make());
        if (!dict->objectForKey(arrayKey).asMutableArray()) dict->setObject(Value(list), arrayKey);
        list.addObject(item);
    }
};

}  // namespace

std::shared_ptr<RoviParser> RoviParser::make(Bytes data, std::uint64_t requestType, Value guideGridBaseline,
                                             std::optional<RoviIDKey> roviIDKey, std::optional<RoviGridKey> gridKey,
                                             RunLoop& target, Completion completion) {
    std::shared_ptr<RoviParser> parser(new RoviParser());
    parser->data_ = std::move(data);
    parser->requestType_ = requestType;
    // The worker reads its own frozen copy.
    parser->guideGridBaseline_ = guideGridBaseline.deepCopy();
    parser->roviIDKey_ = std::move(roviIDKey);
    parser->gridKey_ = std::move(gridKey);
    parser->target_ = target.shared_from_this();
    parser->completion_ = std::move(completion);
    return parser;
}

RoviParser::~RoviParser() {
    // Set before the join, so the worker gives up at its next element and destruction does not
    // wait for the whole reply. The join is required because the thread uses a plain `this`.
    cancelled_.store(true);
    if (parserThread_.joinable()) parserThread_.join();
}

void RoviParser::startParserThread() {
    // A finished thread stays joinable until it is joined, so a parser runs once at most, even
    // when this is called again after the result came.
    if (parserThread_.joinable()) return;
    parserThread_ = std::thread([this] { threadMethod(); });
}

// Does not wait for the worker. A result already posted to the loop finds the flag set and the
// completion gone, and is discarded.
void RoviParser::reset() {
    cancelled_.store(true);
    completion_ = nullptr;
}

void RoviParser::threadMethod() {
    const Value result = parse(data_, requestType_, guideGridBaseline_, roviIDKey_, &cancelled_);
    if (cancelled_.load()) return;
    // Checked again on the target's loop, where reset() runs: nothing arrives once it has.
    target_->perform([weak = weak_from_this(), result] {
        // The weak reference lets the owner drop the parser while the result is queued; the lock
        // keeps it alive during the call.
        const std::shared_ptr<RoviParser> self = weak.lock();
        if (!self || self->cancelled_.load() || !self->completion_) return;
        // Copied first because the completion may call reset(), which clears completion_ while it
        // would still be running.
        const Completion completion = self->completion_;
        completion(result);
    });
}

Value RoviParser::parse(const Bytes& data, std::uint64_t requestType, const Value& guideGridBaseline,
                        const std::optional<RoviIDKey>& roviIDKey, const std::atomic<bool>* cancelled) {
    if (requestType > 4) return Value();
    RoviReplyReader reader(requestType, cancelled);
    if (requestType == 4) {
        for (const Value& entry : guideGridBaseline.asArray().value_or(Array::make())) {
            // The airings are written into copies, so the caller's baseline is unchanged. Entries
            // that are not dictionaries are left out, which is why the reader can use each one as
            // a dictionary without checking.
            const Value copy = entry.mutableCopy();
            if (copy.asMutableDictionary()) reader.gridPart.addObject(copy);
        }
    }
    XMLReader xml(data);
    xml.setDelegate(&reader);
    // Malformed XML and a parse stopped by the reader end the same way, with nil and no partial
    // records.
    if (!xml.parse()) return Value();

    switch (requestType) {
    case 0: return Value(reader.providers).freeze();
    case 1: return Value(reader.channels).freeze();
    case 4: return Value(reader.gridPart).freeze();
    default: break;
    }
    // Only types 2 and 3 get here, and their main record stays in `dict` after its end tag. A
    // well-formed reply without one still gives a result holding the identifier, the flag and the
    // time.
    MutableDictionary record = reader.dict.value_or(MutableDictionary::make());
    if (requestType == 2) {
        roviParseRFC3339TimeForKey("OriginalAirDate", record);
    } else {
        roviParseCreditDateForKey("DateOfBirth", record);
        roviParseCreditDateForKey("DateOfDeath", record);
    }
    MutableDictionary details = MutableDictionary::make();
    details.setObject(Value(roviIDKey ? roviIDKey->roviID() : std::string()), requestType == 2 ? "programID" : "creditID");
    details.setObject(Value(roviIDKey && roviIDKey->verbose()), "verbose");
    details.setObject(Value(Date::now()), "lastParsed");
    details.addEntriesFromDictionary(record);
    return Value(details).freeze();
}

bool RoviParser::isCastCreditType(std::string_view creditType) {
    static constexpr std::string_view cast[] = {
        "Actor",     "Anchor",    "Animal Actor", "Announcer", "Appearing", "Commentator", "Conductor",
        "Guest",     "Host",      "Moderator",    "Musician",  "Narrator",  "Panelist",    "Reality Cast Member",
        "Reporter",  "Sidekick",  "Speaker",      "Subject (person only)", "Voice"};
    if (std::find(std::begin(cast), std::end(cast), creditType) != std::end(cast)) return true;
    // These match by their beginning, so "Judge" also covers "Judges". Case counts in both checks.
    for (std::string_view prefix : {"Cast member", "Judge", "Performer", "Person"}) {
        if (creditType.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

std::string RoviParser::withoutDoubledImagePrefix(std::string value) {
    const std::string_view base = Rovi::imageBaseURL;
    // Each turn removes one base, and only if "http" follows it. A base followed by a relative
    // path is a proper address and stays whole.
    while (value.size() >= base.size() + 4 && value.compare(0, base.size(), base) == 0 && value.compare(base.size(), 4, "http") == 0) {
        value.erase(0, base.size());
    }
    return value;
}

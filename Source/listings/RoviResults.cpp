// The listings client's replies: connection callbacks, the hand-over to the SOAP parser or the JSON
// conversion, storing results and merging guide-grid parts.

#include <algorithm>

#include "config/TovrinConfiguration.h"
#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "listings/Rovi.h"
#include "listings/RoviParser.h"
#include "platform/JSONSerialization.h"

namespace {
// Carries the reply to the listings client's current request from status code to stored result.
// The status callback records the code and the header and body callbacks judge the reply by it, so
// the status has to arrive first. The body goes to a parser with its own thread or through JSON
// decoding, and both paths end in parseComplete(). That stores or merges the result by request
// type, resets the connection, tells the delegate and moves on to the next request.
bool roviStatusIsSuccess(std::uint64_t status) { return status >= 200 && status < 300; }
}  // namespace

void Rovi::urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) {
    // A callback from a connection that is no longer urlConnection_ is dropped, so it cannot
    // overwrite the status of the request now running.
    if (&connection != urlConnection_.get()) return;
    urlStatusCode_ = status;
    if (status != 200 || TovrinConfiguration::collectingDiagnostics()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: urlConnectionDidCompleteWithStatus: %u", static_cast<unsigned>(status));
    }
}

void Rovi::urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) {
    if (&connection != urlConnection_.get()) return;
    if (urlStatusCode_ != 200 || TovrinConfiguration::collectingDiagnostics()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: urlConnectionDidCompleteWithHeaders: %@", Value(headers));
    }
}

void Rovi::urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) {
    if (&connection != urlConnection_.get()) return;
    if (urlStatusCode_ != 200 || TovrinConfiguration::collectingDiagnostics()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: urlConnectionDidCompleteWithBody: %@", stringWithHexData(body));
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextListings, "rovi: urlConnectionDidCompleteWithBody");
    }
    // A refusal (an expired key, a busy service) is a failed request, not an empty answer.
    if (!roviStatusIsSuccess(urlStatusCode_)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: request failed with status %u", static_cast<unsigned>(urlStatusCode_));
        // For example, 503 is outside 200 to 299: it counts as one error and ends here, before the
        // parser or the JSON decoder gets the body.
        ++urlErrors_;
        connectionDidFail(false);
        return;
    }
    // This relies on the order of the request type constants: types up to RequestGuideGridPart go
    // to the parser, later ones are decoded as JSON right here. A new type must be placed on the
    // matching side.
    if (urlRequestType_ <= RequestGuideGridPart) {
        roviParser_ = RoviParser::make(body, urlRequestType_, guideGridBaseline(), internalRoviIDKey_, internalGuideGridKey_, *runLoop_,
                                       [weak = weak_from_this()](const Value& result) {
                                           // The client holds the parser, so a strong pointer here
                                           // could keep the two alive through each other. If the
                                           // client is gone when parsing ends, the result is
                                           // dropped.
                                           if (const std::shared_ptr<Rovi> self = weak.lock()) self->parseComplete(result);
                                       });
        roviParser_->startParserThread();
        // The error count is cleared on hand-over, before parsing has finished; the JSON path
        // clears it after decoding has worked.
        resetErrorCount();
        return;
    }
    Error error;
    const Value decoded = JSONSerialization::JSONObjectWithData(body, 0, &error);
    if (!decoded) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: error %@ serializing JSON object", error.description);
        // Undecodable JSON is counted like a transport failure. The log shows UINT64_MAX as -1
        // because of the cast to 32 signed bits.
        urlConnectionDidFailWithError(connection, UINT64_MAX, false);
        return;
    }
    resetErrorCount();
    parseComplete(decoded);
}

void Rovi::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    (void)willRetry;
    if (&connection != urlConnection_.get()) return;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: url connection error %d %@", static_cast<std::int32_t>(error),
                     URLConnection::urlConnectionErrorString(error));
    ++urlErrors_;
    connectionDidFail(false);
}

// Accepts a part as soon as one airing somewhere holds data. Two channels, one without airings and
// one with airings of 0 and 4 entries, count as 1 channel with airings and 1 airing with data, so
// the part is usable.
bool Rovi::guideGridPartIsUsable(const Value& part) const {
    if (part.count() == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: error: empty parsed info array");
        return false;
    }
    std::size_t channelsWithAirings = 0, airingsWithData = 0;
    for (const Value& channel : *part.asArray()) {
        const std::size_t count = channel.objectForKey("airings").count();
        if (count > 0) ++channelsWithAirings;
        for (const Value& airing : channel.objectForKey("airings").asArray().value_or(Array::make())) {
            if (airing.count() > 0) ++airingsWithData;
        }
    }
    if (channelsWithAirings == 0) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: error: no channels have airings");
    if (airingsWithData == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextListings, "rovi: error: no airings with actual data");
        return false;
    }
    return true;
}

// Type and key are read before resetConnection(), so the delegate hears about the request that has
// just ended whatever the reset changes. A null result skips the storing but still reaches the
// reset, the delegate and nextConnection().
void Rovi::parseComplete(const Value& parsed) {
    const std::uint64_t type = urlRequestType_;
    const std::optional<Dictionary> key = currentRESTKey(type);
    const std::optional<std::string> item = currentItemText(type);
    // The parser's results arrive frozen: immutable all the way down already.
    Value result = parsed;
    bool channelWithoutAirings = false;
    // A rejected part becomes null, which skips the merge; the delegate is still given guideGrid()
    // below.
    if (type == RequestGuideGridPart && result && !guideGridPartIsUsable(result)) result = Value();

    if (result) {
        switch (type) {
        case RequestProviders: {
            MutableArray sorted = result.asArray().value_or(Array::make()).mutableCopy();
            // A provider without a name compares as "" and comes first; names equal in lower case
            // keep the order of the reply.
            std::stable_sort(sorted.mutableValues().begin(), sorted.mutableValues().end(), [](const Value& a, const Value& b) {
                return lowercaseString(a.objectForKey("Name").asString().value_or("")) <
                       lowercaseString(b.objectForKey("Name").asString().value_or(""));
            });
            internalProviders_ = sorted;
            break;
        }
        case RequestChannels:
            internalChannels_ = result.asArray().value_or(Array::make()).mutableCopy();
            sanitizeRoviListings();
            break;
        case RequestProgramDetails:
        case RequestCreditDetails:
            if (internalRoviIDKey_ && result.asDictionary()) {
                storeDetails(type == RequestProgramDetails ? internalProgramDetails_ : internalCreditDetails_, internalRoviIDKey_->roviID(),
                             *result.asDictionary());
            }
            break;
        case RequestGuideGridPart: mergeGuideGridPart(*result.asArray(), &channelWithoutAirings); break;
        default: result = parseJSONResults(result, type); break;
        }
    }
    // Types up to RequestCreditDetails clear the item's failure record even on a null result;
    // later types need a result for that.
    if (item && (result || type <= RequestCreditDetails)) itemFailures_.erase(*item);
    resetConnection();
    Value reported;
    if (type == RequestGuideGridPart) reported = guideGrid();
    else if (type > RequestGuideGridPart) reported = result;
    notifyDelegateOfResult(reported, type, true, key);
    if (channelWithoutAirings && delegate_) delegate_->favoritesNeedValidating();
    nextConnection();
}

void Rovi::mergeGuideGridPart(const Array& part, bool* channelWithoutAirings) {
    if (internalGuideGridParts_ && internalGuideGridKey_) {
        // Fetching a part again renews its time, where a plain insert would keep the old one.
        internalGuideGridParts_->insert_or_assign(*internalGuideGridKey_, now());
        saveGuideGridPartsCache();
    }
    for (const Value& channel : part) {
        if (channel.objectForKey("airings").count() == 0) *channelWithoutAirings = true;
    }
    Value base = guideGrid();
    if (base.count() == 0) base = guideGridBaseline();
    MutableArray working = MutableArray::make();
    for (const Value& entry : base.asArray().value_or(Array::make())) {
        MutableDictionary copy = entry.asDictionary().value_or(Dictionary::make()).mutableCopy();
        // The entry and its airings array are both copied as mutable, since the merge below adds
        // to the array; the airing records themselves are not copied here.
        copy.setObject(Value(entry.objectForKey("airings").asArray().value_or(Array::make()).mutableCopy()), "airings");
        working.addObject(Value(copy));
    }
    // Channels are paired by position, not by an identifier, so part and grid must list them in
    // the same order. With 12 channels in the part and 10 in the grid, 10 are merged.
    const std::size_t pairs = std::min(part.count(), working.count());
    for (std::size_t i = 0; i < pairs; ++i) {
        // Nothing is put back after the edits: the merge relies on these handles sharing the
        // containers inside working.
        MutableDictionary entry = *working.objectAtIndex(i).asMutableDictionary();
        MutableArray airings = *entry.objectForKey("airings").asMutableArray();
        for (const Value& airing : part.objectAtIndex(i).objectForKey("airings").asArray().value_or(Array::make())) {
            // Parts may overlap: 3 known airings and a part with 2, one of them equal to a known
            // one, give 4.
            if (!airings.containsObject(airing)) airings.addObject(airing);
        }
        std::stable_sort(airings.mutableValues().begin(), airings.mutableValues().end(), [](const Value& a, const Value& b) {
            // An airing without a time sorts first.
            return a.objectForKey("AiringTime").asDate().value_or(Date()) < b.objectForKey("AiringTime").asDate().value_or(Date());
        });
    }
    // Made here and not handed out yet: frozen in place instead of copied.
    if (serviceID_ && internalGuideGrid_) internalGuideGrid_->setObject(Value(working).freeze(), *serviceID_);
    saveGuideGridCache();
}

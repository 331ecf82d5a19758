/*
 * Answers a sync request that lists hash granules with a multipart body: first a JSON part holding
 * the current config sync id, then one JSON part for each item granule the hashes lead to. Parts
 * are collected in a vector whose first slot is kept free until the granules are in, then joined
 * and, if the client accepts it and the size is worth it, gzipped. A granule or part that can't be
 * encoded ends the request with a failure response, so no partial set is sent.
 */
#include "webservice/TovrinWebServiceSyncGETHandler.h"

#include <exception>
#include <vector>

#include "configsync/TovrinGranule.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinMultipartPart.h"
#include "platform/Compression.h"
#include "platform/Error.h"
#include "platform/JSONSerialization.h"
#include "platform/Format.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Turns both ways of failing, an empty result and a std::exception, into one empty optional, so
// callers need a single check. `error` is written through without a test and must not be null.
std::optional<Bytes> jsonData(const Value& object, unsigned options, Error* error) {
    try {
        return JSONSerialization::dataWithJSONObject(object, options, error);
    } catch (const std::exception& exception) {
        *error = Error(JSONSerialization::kErrorDomain, JSONSerialization::kWriteInvalidError, exception.what());
        return std::nullopt;
    }
}

// An attachment part of the reply: `name` in quotes, JSON inside. False when the header is refused.
bool makePart(Bytes body, const char* name, TovrinMultipartPart* part) {
    *part = TovrinMultipartPart::encodePartWithData(std::move(body));
    // The && stops at the first refused header, leaving the part incomplete; callers must drop it
    // on false.
    return part->setHeader("Content-Disposition", stringWithFormat("attachment; name=\"%@\"", name)) &&
           part->setHeader("Content-Type", "application/json");
}

}  // namespace

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceSyncGETHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: received sync %@ request", request()->method());
    // A non-null answer from the base class is final and goes out before the body is looked at.
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;

    const auto body = request()->jsonDictionary();
    const auto hashSet = body ? body->objectForKey("hash_set").asArray() : std::nullopt;
    // A missing body, a "hash_set" that is not an array and an empty array all end here with the
    // same message.
    if (!hashSet || hashSet->count() == 0) return TovrinWebServiceResponse::failureResponseWithMessage("Missing hash set");

    std::vector<TovrinMultipartPart> parts(1);  // the response part goes first, once the granules are in
    for (const Value& hashGranule : *hashSet) {
        const auto granules = TovrinGranule::itemGranulesFromHashGranule(hashGranule);
        // A hash granule that yields no list is skipped, not treated as an error; the others are
        // still answered.
        if (!granules) continue;
        for (const Value& granule : *granules) {
            Error error;
            const auto data = jsonData(copyWithDeepCopiedValuesJSONEncoded(granule), JSONSerialization::PrettyPrinted, &error);
            TovrinMultipartPart part;
            // `data` is checked first because makePart dereferences it. Returning here discards
            // the parts already built for earlier granules.
            if (!data || !makePart(*data, "granule", &part)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: error %@ encoding JSON data for item granule %@",
                                 error, granule);
                return TovrinWebServiceResponse::failureResponseWithMessage("Failed to encode granule");
            }
            parts.push_back(std::move(part));
        }
    }
    // With no granule at all the reply still says the hub's counter: the client has nothing to apply.
    if (parts.size() == 1) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: the hash set names no granules");
    }

    Error error;
    const Dictionary reply = Dictionary::make({{"config_sync_id", TovrinGranule::currentConfigSyncId()}});
    const auto replyData = jsonData(reply, 0, &error);
    if (!replyData) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: error %@ serializing JSON response body", error);
        return TovrinWebServiceResponse::failureResponseWithMessage("Failed to encode response body");
    }
    // Fills the slot reserved at the start, which keeps this part ahead of the granules: three
    // granules give four parts, this one at index 0.
    if (!makePart(*replyData, "response", &parts.front())) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: error %@ encoding JSON data for response body %@", error,
                         reply);
        return TovrinWebServiceResponse::failureResponseWithMessage("Failed to bundle response");
    }
    // The boundary written between the parts must be the one named in the Content-Type of both
    // returns below, or the client can't split the body.
    const auto multipart = TovrinMultipartPart::encodeMultipartBodyWithParts(parts, multipartBoundary);
    if (!multipart) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebServiceSyncHandler: failed to encode multipart body");
        return TovrinWebServiceResponse::failureResponseWithMessage("Failed to encode response");
    }
    // The granules repeat their keys and their JSON is pretty-printed: a client that takes gzip
    // (as the web client does) gets about a tenth of the bytes, the same multipart body inside.
    if (request()->acceptGZip() && multipart->size() >= minimumCompressedLength) {
        // When compression gives nothing, control falls through to the plain response below, so
        // the client still gets its answer.
        if (std::optional<Bytes> packed = gzipCompress(*multipart, nullptr, compressionLevel)) {
            auto response = TovrinWebServiceResponse::responseWithData(std::move(*packed),
                                                                       stringWithFormat("multipart/mixed; boundary=%@", multipartBoundary), 200);
            // The content type keeps describing the multipart inside; this tells the client to
            // unpack before looking for the boundary.
            response->setContentEncoding("gzip");
            return response;
        }
    }
    return TovrinWebServiceResponse::responseWithData(*multipart, stringWithFormat("multipart/mixed; boundary=%@", multipartBoundary), 200);
}

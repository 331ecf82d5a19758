// The listings service's SOAP replies read into records (providers, channels, grid parts, program
// and credit details). Whatever is read has the shape of its request type, is frozen, and reads
// the same a second time.
//
// Input: [request type (byte % 5)] [reply XML...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "listings/Rovi.h"
#include "listings/RoviParser.h"

namespace {

// Drops the "lastParsed" entry so that two parses of one reply can be compared without it. Only a
// dictionary at the top is changed, through a mutable copy that leaves the caller's value alone. A
// list is returned as it is, so its elements are compared whole.
Value withoutParseTime(const Value& result) {
    const std::optional<Dictionary> record = result.asDictionary();
    if (!record) return result;
    MutableDictionary copy = record->mutableCopy();
    copy.removeObjectForKey("lastParsed");
    return Value(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    // The remainder keeps the type within 0 to 4; a byte of 7 gives type 2.
    const std::uint64_t type = input.takeByte() % 5;
    const Bytes reply = input.restBytes();
    // Built once and passed to both parses. The grid check below relies on its order: S1, S2, S3.
    static const Value baseline(Array::make({Value(Dictionary::make({{"id", "S1"}, {"channel", "1"}})),
                                             Value(Dictionary::make({{"id", "S2"}, {"channel", "2"}})),
                                             Value(Dictionary::make({{"id", "S3"}, {"channel", "3"}}))}));
    const std::optional<RoviIDKey> key = RoviIDKey::make("P1", true);
    const Value result = RoviParser::parse(reply, type, baseline, key);
    if (result.isNil()) return 0;
    fuzzCheck(!result.isMutable(), "a result is frozen for the hand-over");
    if (type == Rovi::RequestProgramDetails || type == Rovi::RequestCreditDetails) {
        fuzzCheck(result.isDictionary(), "details are a record");
        // The key was made from "P1", so a details record must carry that same identifier, under a
        // field name that depends on the request type.
        fuzzCheck(result.objectForKey(type == Rovi::RequestProgramDetails ? "programID" : "creditID") == Value("P1"), "details name their key");
    } else {
        fuzzCheck(result.isArray(), "lists are arrays");
    }
    if (type == Rovi::RequestGuideGridPart) {
        // The counts are compared first because the loop indexes the result by the baseline's
        // positions.
        fuzzCheck(result.count() == baseline.count(), "a grid part lists the baseline's channels");
        for (std::size_t i = 0; i < baseline.count(); ++i) {
            fuzzCheck(result.objectAtIndex(i).objectForKey("id") == baseline.objectAtIndex(i).objectForKey("id"), "in baseline order");
        }
    }
    if (type == Rovi::RequestProviders) {
        for (const Value& provider : *result.asArray()) {
            // A provider without a string "Type" becomes an empty kind, which fails the check
            // below.
            const std::string kind = provider.objectForKey("Type").asString().value_or("");
            fuzzCheck(kind == "Satellite" || kind == "Cable" || kind == "Broadcast", "providers of the known kinds only");
        }
    }
    // The second parse gets exactly the same arguments, so a difference can only come from the
    // parser and not from the input.
    const Value again = RoviParser::parse(reply, type, baseline, key);
    fuzzCheck(withoutParseTime(again) == withoutParseTime(result), "the same reply reads the same");
    return 0;
}

#pragma once
// RoviParser: one SOAP reply of the listings service turned into property-list records, on a
// thread of its own.
//
//   auto parser = RoviParser::make(body, Rovi::RequestGuideGridPart, baseline, idKey, gridKey,
//                                  *RunLoop::current(), [](const Value& result) { ... });
//   parser->startParserThread();   // the result (nil on failure) arrives on that run loop
//   parser->reset();               // on that loop: nothing is delivered afterwards
//
//   Value records = RoviParser::parse(body, Rovi::RequestProviders, Value(), std::nullopt);  // in place
//
// Results by request type: 0 the providers (satellite, cable and broadcast services), 1 the
// channel records, 2 the program details, 3 the credit (person) details, 4 the baseline's
// channel entries with the part's "airings". A reply that is not well-formed XML, or that holds an
// "Error" element or a SOAP fault, gives nil. Results are frozen: any thread may read them.
//
// The XML goes through the hub's hardened reader (no entities, bounded depth); the reply's size is
// bounded by the connection that received it.
//
// Threads: make, start, reset and destruction on the run loop that receives the result; the worker
// touches only its own copy of the inputs. Destruction waits for the worker, which stops at the next
// element once reset.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "listings/RoviKeys.h"
#include "platform/Value.h"

class RunLoop;

class RoviParser : public std::enable_shared_from_this<RoviParser> {
public:
    using Completion = std::function<void(const Value& result)>;

    static std::shared_ptr<RoviParser> make(Bytes data, std::uint64_t requestType, Value guideGridBaseline,
                                            std::optional<RoviIDKey> roviIDKey, std::optional<RoviGridKey> gridKey,
                                            RunLoop& target, Completion completion);
    ~RoviParser();
    RoviParser(const RoviParser&) = delete;
    RoviParser& operator=(const RoviParser&) = delete;

    void startParserThread();
    void reset();
    const std::optional<RoviGridKey>& gridKey() const { return gridKey_; }

    // The whole parse on the calling thread; `cancelled`, when given, is read at every element.
    static Value parse(const Bytes& data, std::uint64_t requestType, const Value& guideGridBaseline,
                       const std::optional<RoviIDKey>& roviIDKey, const std::atomic<bool>* cancelled = nullptr);

    // Credit types that count as cast.
    static bool isCastCreditType(std::string_view creditType);
    // The value without the service's image base put in front of an absolute URL (any number of times).
    static std::string withoutDoubledImagePrefix(std::string value);

private:
    RoviParser() = default;
    void threadMethod();

    Bytes data_;
    std::uint64_t requestType_ = 0;
    Value guideGridBaseline_;
    std::optional<RoviIDKey> roviIDKey_;
    std::optional<RoviGridKey> gridKey_;
    std::shared_ptr<RunLoop> target_;
    Completion completion_;  // the target loop's thread only
    std::atomic<bool> cancelled_{false};
    std::thread parserThread_;
};

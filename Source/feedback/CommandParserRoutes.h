#pragma once
// The routing of device replies to family parsers, as data.
//
// CommandParser::parseReceived() walks one table per stage of a reply and takes the first row
// whose tests all hold:
//   Binary       bytes of binary connections, per pass over the device's byte buffer
//   Undecodable  bytes that are not UTF-8 text (cover images, screen data)
//   Text         decoded text, by connection type
//   HTTP         HTTP replies (connection type 6), by device type
//   Line         one line of a line-oriented device, by device type
//   NotFound     replies from a device the parser does not know (the device argument is tested)
// A row tests the connection type, the device record's "type", "codesetuuid" and "brand" (exact,
// case-sensitive), and optionally one further condition; empty lists and -1 match anything.
//
// The default table is defaultFeedbackRoutes(); a parser can be given another one
// (CommandParser::setFeedbackRoutes) so that tests can watch which row a reply reaches.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feedback/CommandParser.h"

enum class FeedbackStage { Binary, Undecodable, Text, HTTP, Line, NotFound };

// What a row's tests and handler see of one reply.
struct FeedbackRouteInput {
    const FeedbackReply& reply;
    std::int32_t connectionType;
    std::int64_t deviceType;
    const std::string& codeSet;
    const std::string& brand;
    const std::string& cat;
    const std::string& family;
    Scanner* scanner = nullptr;  // HTTP: over the text; Line: over the line
    Bytes* buffer = nullptr;     // Binary: the device's unconsumed bytes (the handler consumes)
};

struct FeedbackRouteResult {
    bool goOn = true;                         // false: the reply must not reach further parsers
    bool toTail = false;                      // Text rows: the text also goes to the line buffer
    BinaryFramePass pass = BinaryFramePass::Next;
};

struct FeedbackRoute {
    FeedbackStage stage;
    std::string family;                        // names the row in logs and tests
    std::vector<std::int32_t> connectionTypes; // empty: any
    std::int64_t deviceType = -1;              // -1: any
    std::vector<std::string> codeSets;         // empty: any
    std::vector<std::string> brands;           // empty: any
    std::function<bool(CommandParser&, const FeedbackRouteInput&)> condition;  // empty: none
    std::function<FeedbackRouteResult(CommandParser&, FeedbackRouteInput&)> handle;

    bool matches(CommandParser& parser, const FeedbackRouteInput& input) const;
};

using FeedbackRoutes = std::vector<FeedbackRoute>;

const std::shared_ptr<const FeedbackRoutes>& defaultFeedbackRoutes();

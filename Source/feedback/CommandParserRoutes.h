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
//   Whole        whole deliveries of the DACP and plug-in connections
//   NotFound     replies from a device the parser does not know (the device argument is tested)
// A row tests the connection type, the device record's "type", "codesetuuid" and "brand" (exact,
// case-sensitive), and optionally one further condition; empty lists and -1 match anything.
//
// A row names the family object that parses what it matches. A row without one (and without a
// stage it hands on to) is read by no parser: its replies leave one "no parser for this family"
// line in the log (a binary delivery is dropped whole). The table itself is built where the families live
// (protocols/FeedbackRoutingTable.h) and handed to each parser when it is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feedback/FeedbackFamily.h"

struct FeedbackRoute {
    FeedbackStage stage;
    std::string name;                          // names the row in logs and tests
    std::vector<std::int32_t> connectionTypes; // empty: any
    std::int64_t deviceType = -1;              // -1: any
    std::vector<std::string> codeSets;         // empty: any
    std::vector<std::string> brands;           // empty: any
    bool (*condition)(const FeedbackReply&, const FeedbackContext&) = nullptr;  // none: always
    const FeedbackFamily* family = nullptr;    // none: read by no parser
    bool toTail = false;                       // Text rows: the text also goes on to the line buffer
    std::optional<FeedbackStage> handOnTo;     // Text rows: the reply goes on to that stage's table

    bool matches(const FeedbackReply& reply, const FeedbackContext& context) const;
};

using FeedbackRoutes = std::vector<FeedbackRoute>;

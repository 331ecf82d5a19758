#pragma once
// What the harnesses of device replies share: a device shaped after one row of the routing table
// (its connection type, device type, code set and brand), on a closed loopback port, and the feeding
// of its replies through the dispatcher (CommandParser::parseReceived) for an activity whose main,
// receiver and progress device it is, fresh for every input.
//
//   FuzzInput input(data, size);
//   feedFamilyReplies(input, kRows, kCommands);
//
// Input: [row choice] [device choice] [split mode] [command choice] [reply bytes...]
// Rows are the routing table's names; commands the names the family's requests are sent with.

#include <cstdint>
#include <span>
#include <string_view>

#include "feedback/CommandParserRoutes.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Value.h"

// A loopback port nobody listens on: a family parser that sends a command finds nobody there.
int closedLoopbackPort();
// The row of that name; a name that is no row's picks a row by its bytes.
const FeedbackRoute& routeNamed(std::string_view name);
// A device the row takes, varied by `choice` (connection type, code set, brand, family).
Dictionary deviceForRoute(const FeedbackRoute& route, std::uint8_t choice);
void feedFamilyReplies(FuzzInput& input, std::span<const char* const> rows, std::span<const char* const> commands);

#pragma once
// The routing table of device replies: which family parses what (CommandParserRoutes.h says how a
// row is read). It lives here, beside the families it names; whoever makes a parser hands it over:
//
//   auto parser = CommandParser::commandParserWithDelegate(delegate, activityController, feedbackRoutingTable());
//
// Adding a family: write its FeedbackFamily in this folder, then name it in the table's row (a row
// without a family leaves its replies unread, see CommandParserRoutes.h).

#include <memory>

#include "feedback/CommandParserRoutes.h"

// Built once, never changed: every parser on every thread shares it.
const std::shared_ptr<const FeedbackRoutes>& feedbackRoutingTable();

#pragma once
// FeedbackFamily: the one shape of a device family's reply parser.
//
// A family is a small object in Source/protocols/ that the routing table (CommandParserRoutes.h)
// names in its rows. The dispatcher calls it with the reply and a context:
//
//   class AcmeFeedback final : public FeedbackFamily {
//   public:
//       void parse(const FeedbackReply& reply, FeedbackContext& context) const override {
//           if (context.scanner->scanString("PW")) context.parser.incPower(1, 1, Value(context.device));
//       }
//   };
//
// A family object is shared by every parser and thread, so it keeps no state of its own. A family
// that remembers something between replies keeps it in a struct of its own that the parser owns
// (context.parser.familyState<AcmeFeedback::State>()), made on first use and gone with the parser.

#include <cstdint>
#include <string>

#include "platform/Scanner.h"
#include "platform/Value.h"

class CommandController;
class CommandParser;

// The tables of the dispatcher, one per stage of a reply (CommandParserRoutes.h).
enum class FeedbackStage { Binary, Undecodable, Text, HTTP, Line, Whole, NotFound };

// What the device said, and to which command.
struct FeedbackReply {
    const Bytes& data;
    const std::string& text;        // the decoded text; "" on the binary and whole-delivery paths
    const std::string& command;     // "" when none
    const Dictionary& params;       // empty when none
    CommandController& controller;  // the parent when the replying controller is a child
    const Dictionary& device;
    const CharacterSet* stopSet;    // HTTP replies: the set holding "<" that ends value scans
};

// One pass of a binary family over the front of a device's byte buffer (the pass consumes from the
// buffer what it used): Wait keeps the rest for the next delivery, Next runs another pass.
enum class BinaryFramePass { Wait, Next };

// What the family may use for one reply: the parser's emitters, line buffers, device roles and
// send status, and the facts the routing tested.
struct FeedbackContext {
    CommandParser& parser;
    FeedbackStage stage;
    const Dictionary& device;
    std::int32_t connectionType;
    std::int64_t deviceType;
    const std::string& codeSet;
    const std::string& brand;
    const std::string& cat;
    const std::string& family;   // the device record's "family"
    Scanner* scanner = nullptr;  // HTTP: over the whole text; Line: over one line (scanner->string())
    Bytes* buffer = nullptr;     // Binary: the device's unconsumed bytes (the family consumes)
    BinaryFramePass pass = BinaryFramePass::Next;  // Binary: set by the family
    bool goOn = true;            // false: the reply must not reach further parsers
};

class FeedbackFamily {
public:
    virtual ~FeedbackFamily() = default;
    virtual void parse(const FeedbackReply& reply, FeedbackContext& context) const = 0;
};

// The one line a reply leaves in the log when no parser reads its family (a row without one, a
// library not installed).
void logFamilyNotSupported(const std::string& family);

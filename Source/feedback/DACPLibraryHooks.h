#pragma once
// DACPLibraryHooks: what the feedback parser asks of the media library about DACP connections
// (iTunes libraries and Apple TVs): the reading of every reply such a connection delivers, and the
// two questions a connection asks before it writes a command and after it dropped one.
//
// The media library sits above the parser and installs its hooks at start-up:
//   DACPLibraryHooks::install(std::make_shared<MyHooks>());   // before replies arrive
// Until then a DACP reply leaves one "no parser for this family" line, every command of a
// connection is written except an Apple TV's rewritten navigation, menu, text and gesture
// commands, and only the dropped navigation and menu commands are reported.
//
// Hooks are called on the thread of the connection that delivered or writes, and keep no state of
// their own: what lasts between replies is the parser's (CommandParser::familyState()).

#include <memory>
#include <string>

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class CommandController;
class CommandParser;

class DACPLibraryHooks {
public:
    virtual ~DACPLibraryHooks() = default;

    // One reply of a DACP connection for one of the parser's devices.
    virtual void dacpFeedback(CommandParser& parser, const Bytes& data, const std::string& command, const Dictionary& params,
                              CommandController& controller, const Dictionary& device) const = 0;
    // True: write the command now.
    virtual bool dacpWillSendCommand(CommandParser& parser, const MutableDictionary& command, CommandController& controller) const = 0;
    // True: report the dropped command as handled.
    virtual bool dacpShouldLogAbandonedCommand(CommandParser& parser, const MutableDictionary& command,
                                               CommandController& controller) const = 0;

    // nullptr takes the installed hooks out.
    static void install(std::shared_ptr<const DACPLibraryHooks> hooks);
    static std::shared_ptr<const DACPLibraryHooks> installed();
};

// The family of the routing table's DACP row: hands each reply to the installed hooks.
const FeedbackFamily& dacpLibraryFamily();

#pragma once
// AgentHostCommands: the host-control commands a paired handset sends to the computer the hub runs
// on (".KEY DOWN", ".MOUSE SET", ".SCREEN STATUS", "SYSTEM RESTART" …), carried out through
// HostControl.
//
//   auto commands = std::make_shared<AgentHostCommands>(makeHostControlOnDemand(), AgentHostCommands::replyOverSyncStream);
//   commands->handleAgentCommand(".KEY DOWN", Dictionary::make({{"param", Value("A")}}));
//   commands->handleSyncEvent(params);   // an agent-command sync event {"command", "params"}
//
// A ".SCREEN STATUS" picture goes back only over the sync stream (replyOverSyncStream): as sync
// event 101 {"command": ".SCREEN STATUS", "screen": tiles, "img" in base64} to the connected,
// paired peer at the requester's address, and to no one when no such peer is connected.
//
// Who may: the caller has already checked the sender (the sync stream and the pinned remote-access
// stream carry only paired, authenticated peers; datagrams never get here). On top of that a
// command runs only while the user setting "extcontrol" is on (off by default) and only when its
// name is one of allowedCommands; anything else is logged and does nothing.
//
// Documents and web addresses go to the desktop through "gio open" (an argument vector, no shell):
// a document is an absolute path to an existing regular file that is not a program or a desktop
// entry, a web address is http or https. ".APPLICATION LAUNCH" starts the desktop entry of that
// plain name through "gio launch". ".SCRIPT RUN" runs only an executable regular file named by
// plain file name inside scriptsDirectory(), which must belong to the hub's user and be writable
// by it alone, as must the script.
//
// Threads: any thread; nothing is kept between commands.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/HostControl.h"
#include "platform/Value.h"

class AgentHostCommands {
public:
    // The tiles of a ".SCREEN STATUS" and the requester's address ("param2").
    using ScreenReply = std::function<void(const Array& tiles, const std::string& address)>;

    AgentHostCommands(std::shared_ptr<HostControl> host, ScreenReply screenReply);
    static void replyOverSyncStream(const Array& tiles, const std::string& address);

    // The fixed folder of runnable scripts: "Scripts" in the settings directory.
    static std::string scriptsDirectory();
    static const std::set<std::string, std::less<>>& allowedCommands();

    // Runs the command when allowed; false when it was refused (and logged).
    bool handleAgentCommand(const std::string& command, const Dictionary& params);
    bool handleSyncEvent(const Dictionary& event);

    // The screen drawn into width × height and cut into 32 × 32 PNG tiles; empty without a picture.
    // A box larger than the screen is first brought within the screen's size, in its proportions.
    Array pngScreenArray(double width, double height);

private:
    void runCommand(const std::string& command, const std::string& param, const std::string& replyAddress);
    void pressNamedKey(const std::string& command, const std::string& param);
    void pressMouse(const std::string& command, const std::string& param);
    void moveMouse(const std::string& param);
    void openDocument(const std::string& path);
    void openURL(const std::string& url);
    void launchApplication(const std::string& name);
    void runScript(const std::string& name);

    std::shared_ptr<HostControl> hostControl_;
    HostControl& host_;
    ScreenReply screenReply_;
};

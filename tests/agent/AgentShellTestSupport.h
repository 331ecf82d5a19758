#pragma once
// What the handset-list and pairing-dialog tests share: hooks that record the alerts and action
// sheets the shell shows (and pick a scripted button), a pairing that completes as the test says,
// a window that records what it is told, and a fixture that makes this process a hub of home "H-1"
// and puts roles, settings and pairing state back afterwards.
//
//   ShellHooksRecorder shell;
//   shell.sheetAnswers.push_back("Yes");          // the next action sheet: the button titled "Yes"
//   shell.pairingResults.push_back({false, false}); // the next pairing fails
//   AgentHandsetList list(shell.hooks());

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/AgentShellHooks.h"
#include "agent/AgentWindowProtocol.h"
#include "platform/Value.h"

struct ShownSheet {
    std::string title;
    std::string message;
    std::vector<std::pair<std::string, std::int64_t>> buttons;  // titles and types
};

struct ShownAlert {
    std::string message;
    std::string title;
};

struct PairingAttempt {
    std::string address;
    std::optional<Bytes> pushConfig;
};

struct PairingResult {
    bool success = false;
    bool cancelled = false;
};

class ShellHooksRecorder {
public:
    AgentShellHooks hooks();

    std::deque<std::string> sheetAnswers;  // button titles; none left: no choice
    std::deque<PairingResult> pairingResults;  // none left: the completion waits in pendingPairings
    std::vector<AgentShellHooks::PairingCompletion> pendingPairings;

    std::vector<ShownSheet> sheets;
    std::vector<ShownAlert> alerts;
    std::vector<PairingAttempt> pairings;
};

class RecordingWindow : public AgentWindowProtocol {
public:
    void updatedList(const std::optional<std::string>& sender, bool isNew) override { updates.emplace_back(sender, isNew); }
    void displayBandwidth(std::uint64_t bytes) override { bandwidth.push_back(bytes); }

    std::vector<std::pair<std::optional<std::string>, bool>> updates;
    std::vector<std::uint64_t> bandwidth;
};

// The hub of home "H-1" with sync id 10, master mode off and unpaired. configured: the home has a
// device and is saved, so that the configuration counts as set up.
class AgentShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void installHome(bool configured);
};

// A version-5 message of another node; home "H-1" unless given.
MutableDictionary nodeMessage(std::string_view command, std::string_view sender, std::string_view home = "H-1");

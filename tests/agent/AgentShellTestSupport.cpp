/*
 * Lets shell tests run without a user interface or a real pairing. The recorder's hooks note what
 * the shell asks for and answer from queues the test fills beforehand. The fixture puts the
 * process-wide agent, pairing and configuration state into a known unpaired start and takes its
 * overrides back afterwards. A helper builds the sync messages of another node.
 */
#include "AgentShellTestSupport.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "support/ConfigurationFixtures.h"

// The hooks capture this recorder by pointer, so it must outlive whatever holds them.
AgentShellHooks ShellHooksRecorder::hooks() {
    AgentShellHooks hooks;
    hooks.showAlertMessage = [this](const std::string& message, const std::string& title) { alerts.push_back({message, title}); };
    hooks.showActionSheet = [this](const std::vector<ActionSheet::Button>& buttons, const std::string& message, const std::string& title) {
        ShownSheet shown{title, message, {}};
        for (const ActionSheet::Button& button : buttons) shown.buttons.emplace_back(button.message, button.type);
        sheets.push_back(shown);
        // Without a scripted answer the sheet is recorded and left open, as if the user had not
        // chosen yet.
        if (sheetAnswers.empty()) return;
        const std::string answer = sheetAnswers.front();
        // The answer leaves the queue before the button's action runs, so an action that shows
        // another sheet gets the next answer, not the same one again.
        sheetAnswers.pop_front();
        for (const ActionSheet::Button& button : buttons) {
            if (button.message == answer) {
                if (button.action) button.action();
                return;
            }
        }
        ADD_FAILURE() << "no button " << answer << " on " << title;
    };
    hooks.pairWithAgent = [this](const std::string& address, const std::optional<Bytes>& pushConfig,
                                 const AgentShellHooks::PairingCompletion& completion) {
        pairings.push_back({address, pushConfig});
        if (pairingResults.empty()) {
            // With no scripted result the completion is kept, so a test can look at the shell
            // while pairing is under way and finish it later.
            pendingPairings.push_back(completion);
            return;
        }
        const PairingResult result = pairingResults.front();
        pairingResults.pop_front();
        completion(result.success, result.cancelled);
    };
    return hooks;
}

void AgentShellTest::SetUp() {
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    TovrinGranule::setPairStateForTesting(0);
    RemoteAccessService::setClientPairingForTesting(false, false);
    // Comes last, so the home is installed and saved with the agent flag and the pairing overrides
    // already in place.
    installHome(false);
}

void AgentShellTest::TearDown() {
    // The delegate is detached before the wait, so a save that finishes now does not call into an
    // object of the ending test.
    TovrinConfiguration::shared().setDelegate(nullptr);
    TovrinConfiguration::shared().waitForSaves();
    TovrinGranule::setPairStateForTesting(std::nullopt);
    RemoteAccessService::setClientPairingForTesting(std::nullopt, std::nullopt);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
}

// The home has one room either way; "configured" decides whether it holds a device. Waiting for
// the save keeps a late write from falling into the test.
void AgentShellTest::installHome(bool configured) {
    MutableArray devices = MutableArray::make();
    if (configured) devices.addObject(MutableDictionary::make({{"uuid", "D-1"}, {"name", "Receiver"}, {"codesetuuid", "C-1"}}));
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", devices}})}));
    TovrinConfiguration::shared().saveConfig();
    TovrinConfiguration::shared().waitForSaves();
}

// The name is the same for any sender, so tests have to tell nodes apart by "sender".
MutableDictionary nodeMessage(std::string_view command, std::string_view sender, std::string_view home) {
    return MutableDictionary::make({{"version", 5},
                                    {"command", command},
                                    {"home", home},
                                    {"name", "Kitchen handset"},
                                    {"sender", sender},
                                    {"sync", 10},
                                    {"locked", false}});
}

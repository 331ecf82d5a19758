#pragma once
// The two interfaces by which the core library reaches its host application.
//
// TovrinApplicationDelegate: the host application. Every operation is optional: the defaults do
// nothing and the two questions answer false, so a host overrides only what it handles. The
// hub's shell handles only the two alert operations.
//   class AgentAppDelegate : public TovrinApplicationDelegate {
//       void showAlertMessage(const std::string& message, const std::string& title) override;
//   };
//   TovrinApplication::shared().setDelegate(&appDelegate);   // held without ownership
//
// TovrinCoreResources: where the application's resource files come from.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinApplicationDelegate {
public:
    virtual ~TovrinApplicationDelegate() = default;

    virtual void requestLocation() {}
    virtual bool isPairing() { return false; }
    virtual void pairWithPairingContext(const Value& context) { (void)context; }
    virtual void pairWithiTunes(const Value& context) { (void)context; }
    virtual void refreshAuthentication(const Dictionary& request, bool sentFromHubRelay) {
        (void)request;
        (void)sentFromHubRelay;
    }
    virtual void pairingCompletedForPairingContext(const Value& context) { (void)context; }
    virtual void updatedRooms() {}
    virtual bool isShowingAlert() { return false; }
    virtual void sendAppStateToWatch() {}
    virtual void showAlertMessage(const std::string& message, const std::string& title) {
        (void)message;
        (void)title;
    }
    // Each button is a dictionary describing one choice.
    virtual void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) {
        (void)buttons;
        (void)message;
        (void)title;
    }
};

class TovrinCoreResources {
public:
    virtual ~TovrinCoreResources() = default;

    // The path of a resource shipped with the application; nothing when there is none.
    virtual std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const = 0;
    // The path of the blaster list "gcm" among the resources.
    virtual std::optional<std::string> gcmFileName() const = 0;
};

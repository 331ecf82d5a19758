// The application's trigger controller, made here, and the configuration's host for the activity
// layer: a changed trigger list, a document installed as a whole, a delayed run, a reset that
// drops the activity controllers, and the usage statistics that a validation prunes.
#include <memory>
#include <mutex>

#include "activities/ActivityAnalytics.h"
#include "activities/ActivityControllerManager.h"
#include "activities/DeviceAnalytics.h"
#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"

namespace {

class ApplicationConfigurationActivities final : public ConfigurationActivities {
public:
    void triggersChanged() override { TovrinApplication::shared().triggerController().triggersChanged(); }
    // Made later at start-up, the controller then loads what is installed by itself.
    void documentInstalled() override {
        if (const std::shared_ptr<TriggerController> controller = TovrinApplication::shared().existingTriggerController()) {
            controller->tovrinDataInstalled();
        }
    }
    void runActivityLater(std::string_view activityUUID, double afterDelay, bool setActivityMode) override {
        TovrinApplication::shared().triggerController().runActivityWithUUID(activityUUID, afterDelay, setActivityMode);
    }
    void resetActivityControllers() override { ActivityControllerManager::shared().reset(); }
    std::int64_t validateAnalytics(TovrinConfiguration& configuration) override {
        const std::int64_t activities = ActivityAnalytics::shared().validateAnalytics(configuration);
        return activities + DeviceAnalytics::shared().validateAnalytics(configuration);
    }
};

ApplicationConfigurationActivities applicationConfigurationActivities;
[[maybe_unused]] const bool applicationConfigurationActivitiesInstalled =
    (ConfigurationActivities::install(&applicationConfigurationActivities), true);

}  // namespace

TriggerController& TovrinApplication::triggerController() {
    std::lock_guard guard(lock_);
    if (!triggerController_) triggerController_ = std::make_shared<TriggerController>();
    return *triggerController_;
}

std::shared_ptr<TriggerController> TovrinApplication::existingTriggerController() {
    std::lock_guard guard(lock_);
    return triggerController_;
}

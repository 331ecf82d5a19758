// The application's trigger controller, made here, and the configuration's host for the activity
// layer: a changed trigger list, and a reset that drops the activity controllers.
#include <memory>
#include <mutex>

#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"

namespace {

class ApplicationConfigurationActivities final : public ConfigurationActivities {
public:
    void triggersChanged() override { TovrinApplication::shared().triggerController().triggersChanged(); }
    void resetActivityControllers() override { ActivityControllerManager::shared().reset(); }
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

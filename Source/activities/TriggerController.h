#pragma once
// TriggerController: runs the home's time and device triggers.
//
// Only the notice of a changed trigger list exists in this build; triggers are not run yet, so
// triggersChanged() logs (level 2) that nothing was armed.
//   TovrinApplication::shared().triggerController().triggersChanged();

class TriggerController {
public:
    TriggerController() = default;
    TriggerController(const TriggerController&) = delete;
    TriggerController& operator=(const TriggerController&) = delete;

    // Re-reads the trigger list of the shared configuration and re-arms the triggers.
    void triggersChanged();
};

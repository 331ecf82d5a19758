/*
 * Builds the plain values behind the about window and the status item. The first function reads
 * the shared application and configuration objects afresh on each call, the second ties the
 * caller's callbacks to menu entries, and neither shows anything itself.
 */
#include "agent/AboutWindow.h"

#include <utility>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"

AboutWindowFields aboutWindowFields() {
    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    AboutWindowFields fields;
    fields.productLine = "Veltis Hub";
    fields.email = configuration.veltisControlEmail().value_or("");
    fields.version = stringWithFormat("Version %@ (%@)", application.applicationVersion(), application.applicationBuild());
    fields.homeID = configuration.tovrinData().stringForKey("home").value_or("");
    return fields;
}

StatusItem statusItemWithActions(std::function<void()> showAgentWindow, std::function<void()> showAboutWindow,
                                 std::function<void()> openPreferences) {
    StatusItem item;
    item.imageName = "status";
    item.imageIsTemplate = true;
    item.highlightMode = true;
    item.enabled = true;
    item.toolTip = "Veltis Hub";
    // The three callbacks share one type, so the compiler cannot catch a swap: their order here
    // must match the parameters.
    item.menu = {{"Handsets…", std::move(showAgentWindow)},
                 {"About Veltis Hub", std::move(showAboutWindow)},
                 {"Preferences…", std::move(openPreferences)}};
    return item;
}

/*
 * Holds the installed view factory, which may be null, and the default way for a view to show an
 * action sheet.
 */
#include "guide/GuideViewControllerProtocol.h"

#include "config/TovrinApplication.h"
#include "foundation/InstalledObject.h"

namespace {

InstalledObject<GuideViewFactory> installedGuideViewFactoryObject;

}  // namespace

void installGuideViewFactory(std::shared_ptr<GuideViewFactory> factory) { installedGuideViewFactoryObject.install(std::move(factory)); }

std::shared_ptr<GuideViewFactory> installedGuideViewFactory() { return installedGuideViewFactoryObject.current(); }

// Returns no answer after showing the sheet; an override can call this for the display and then
// supply its own answer, as HeadlessGuideView does.
std::optional<Value> GuideViewControllerProtocol::showActionSheet(const Array& buttons, const std::string& message, const std::string& title) {
    TovrinApplication::shared().showActionSheetButtons(buttons, message, title);
    return std::nullopt;
}

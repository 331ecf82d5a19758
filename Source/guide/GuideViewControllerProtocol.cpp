#include "guide/GuideViewControllerProtocol.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<GuideViewFactory> installedGuideViewFactoryObject;

}  // namespace

void installGuideViewFactory(std::shared_ptr<GuideViewFactory> factory) { installedGuideViewFactoryObject.install(std::move(factory)); }

std::shared_ptr<GuideViewFactory> installedGuideViewFactory() { return installedGuideViewFactoryObject.current(); }

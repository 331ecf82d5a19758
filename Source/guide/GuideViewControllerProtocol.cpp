#include "guide/GuideViewControllerProtocol.h"

#include "guide/GuideInstalled.h"

namespace {

GuideInstalled<GuideViewFactory> installedGuideViewFactoryObject;

}  // namespace

void installGuideViewFactory(std::shared_ptr<GuideViewFactory> factory) { installedGuideViewFactoryObject.install(std::move(factory)); }

std::shared_ptr<GuideViewFactory> installedGuideViewFactory() { return installedGuideViewFactoryObject.current(); }

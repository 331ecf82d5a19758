#include "guide/GuideViewControllerProtocol.h"

#include <mutex>

namespace {

std::mutex guideViewFactoryMutex;
std::shared_ptr<GuideViewFactory> installedFactory;

}  // namespace

void installGuideViewFactory(std::shared_ptr<GuideViewFactory> factory) {
    std::lock_guard lock(guideViewFactoryMutex);
    installedFactory = std::move(factory);
}

std::shared_ptr<GuideViewFactory> installedGuideViewFactory() {
    std::lock_guard lock(guideViewFactoryMutex);
    return installedFactory;
}

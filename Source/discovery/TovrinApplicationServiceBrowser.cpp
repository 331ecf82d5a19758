// The application's service browser, made by the discovery folder that owns it.
#include <memory>
#include <mutex>

#include "config/TovrinApplication.h"
#include "discovery/ServiceBrowser.h"

ServiceBrowser& TovrinApplication::serviceBrowser() {
    std::lock_guard guard(lock_);
    if (!serviceBrowser_) serviceBrowser_ = std::make_shared<ServiceBrowser>();
    return *serviceBrowser_;
}

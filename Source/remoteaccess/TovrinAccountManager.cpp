#include "remoteaccess/TovrinAccountManager.h"

#include "remoteaccess/TovrinApplicationRemoteAccess.h"

namespace {

// The configuration asks remote access through its host.
[[maybe_unused]] const bool accountsTellConfiguration = installConfigurationRemoteAccess();

}  // namespace

TovrinAccountManager& TovrinAccountManager::shared() {
    static TovrinAccountManager manager;
    return manager;
}

bool TovrinAccountManager::isLoggedIn() const {
    std::lock_guard lock(mutex_);
    return account_.has_value();
}

std::optional<TovrinAccount> TovrinAccountManager::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

void TovrinAccountManager::setAccount(std::optional<TovrinAccount> account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

void TovrinAccountManager::logout() { setAccount(std::nullopt); }

#pragma once
// TovrinAccountManager: the signed-in cloud account, as far as the configuration reads it.
//
// The cloud account client (sign-in, sessions) is not built yet, so no account is ever signed in
// by the hub itself: isLoggedIn() is false and account() nothing until something sets an account.
//   TovrinAccountManager::shared().setAccount(TovrinAccount{"Ada", "Lovelace", "ada@example.org"});
//   TovrinAccountManager::shared().logout();   // forgets it again
//
// Threads: any thread.

#include <mutex>
#include <optional>
#include <string>

// Posted (no object) when the cloud account logged in, and when it logged out (a configuration
// reset logs it out).
inline constexpr const char* TovrinDidLogInNotification = "tovrinDidLogIn";
inline constexpr const char* TovrinDidLogOutNotification = "tovrinDidLogOut";

struct TovrinAccount {
    std::string firstName;
    std::string lastName;
    std::string email;
};

class TovrinAccountManager {
public:
    static TovrinAccountManager& shared();

    bool isLoggedIn() const;
    std::optional<TovrinAccount> account() const;
    void setAccount(std::optional<TovrinAccount> account);
    void logout();

private:
    TovrinAccountManager() = default;
    mutable std::mutex mutex_;
    std::optional<TovrinAccount> account_;
};

#pragma once
// TovrinAccountManager: the hub's session with the cloud service: the login state, the session
// cookie that authenticated cloud requests carry, the signed-in account and the authentication
// token that logs in again without the password.
//
//   auto& accounts = TovrinAccountManager::shared();
//   accounts.loginWithSavedCredentials([](bool success, const std::optional<Error>& error) { ... });
//   accounts.isLoggedIn();      // a session cookie with a value is stored
//   accounts.logout();          // forgets token, cookie, customer id and the saved e-mail and password
//
// Login state: 0 logged out, 1 a login is under way, 2 logged in. A change into 2 posts
// "tovrinDidLogIn", into 0 "tovrinDidLogOut" (no object), on the changing thread, after the
// state's lock is released. A second login while one is under way is refused (code 2); a login
// without credentials too (code 1); neither calls its completion.
//
// Where the session lives (all secrets in the keychain, a file only its owner reads; a login's
// changes are seen at once and written by the keychain's writer, off the caller's thread):
//   session cookie   keychain service "Tovrin Account Session Cookie" (its properties as JSON); an
//                    older group setting "aCookie" moves there on the first read
//   token            keychain service "Tovrin Account Authentication Token", account = its e-mail
//   customer id      group setting "cid" (an identifier, not a secret)
//   e-mail, password the configuration's cloud credentials (the password enciphered)
// None of them is ever logged.
//
// Threads: the login state and account under the manager's lock, any thread; logins start on any
// thread and answer on the main run loop.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* TovrinDidLogInNotification = "tovrinDidLogIn";
inline constexpr const char* TovrinDidLogOutNotification = "tovrinDidLogOut";

struct TovrinAccount {
    std::string firstName;
    std::string lastName;
    std::string email;
};

class TovrinAccountManager {
public:
    static constexpr const char* errorDomain = "TovrinAccountManager";
    static constexpr const char* authTokenService = "Tovrin Account Authentication Token";
    static constexpr const char* sessionCookieService = "Tovrin Account Session Cookie";
    static constexpr const char* legacyCookieSetting = "aCookie";

    enum LoginState : std::int64_t { loggedOut = 0, loggingIn = 1, loggedIn = 2 };
    enum ErrorCode : std::int64_t { errorMissingCredentials = 1, errorLoginInProgress = 2 };

    static TovrinAccountManager& shared();

    std::int64_t loginState() const;
    void setLoginState(std::int64_t state);
    bool isLoggedIn() const;

    std::optional<TovrinAccount> account() const;
    void setAccount(std::optional<TovrinAccount> account);

    // The session cookie's properties ({"Name", "Value", ...}); nothing removes it.
    static std::optional<Dictionary> authCookie();
    static void setAuthCookie(const std::optional<Dictionary>& cookie);

    using Completion = std::function<void(bool success, const std::optional<Error>& error)>;
    std::optional<Error> loginWithSavedCredentials(Completion completion);
    std::optional<Error> loginWithEmail(const std::optional<std::string>& email, const std::optional<std::string>& password,
                                        const std::optional<std::string>& authToken, Completion completion);
    std::optional<Error> registerWithEmail(const std::string& email, const std::string& firstName,
                                           const std::string& lastName, const std::string& password, Completion completion);
    void cancelCurrentLoginAttempt();
    // Forgets the session; true when it posted "tovrinDidLogOut" (the state was not 0).
    bool logout();

    // --- Stored values ---
    static std::optional<std::string> customerId();
    static void setCustomerId(const std::optional<std::string>& customerId);
    // The stored token and the e-mail it was issued for.
    static std::optional<std::string> authToken(std::optional<std::string>* account = nullptr);
    static void saveAuthToken(const std::string& token, const std::optional<std::string>& email);
    static void clearAuthToken();

private:
    struct Attempt;
    TovrinAccountManager() = default;
    // The outcome of a login or registration answer; sets the state.
    bool handleAuthenticationAnswer(const std::optional<std::string>& email, const std::optional<std::string>& firstName,
                                    const std::optional<std::string>& lastName, const std::optional<std::string>& customerId,
                                    const std::optional<std::string>& token, const std::optional<std::string>& password,
                                    const std::optional<Dictionary>& cookie, const std::optional<Error>& error);
    // loginWithEmail; `credentialsAreSaved`: they are the stored ones, which a success leaves as they are.
    std::optional<Error> startLogin(const std::optional<std::string>& email, const std::optional<std::string>& password,
                                    const std::optional<std::string>& authToken, Completion completion, bool credentialsAreSaved);
    void finishAttempt(const std::shared_ptr<Attempt>& attempt);
    static void saveCredentials(const std::optional<std::string>& email, const std::optional<std::string>& password);

    mutable std::mutex mutex_;
    std::int64_t loginState_ = loggedOut;
    std::optional<TovrinAccount> account_;
    std::shared_ptr<Attempt> currentAttempt_;
};

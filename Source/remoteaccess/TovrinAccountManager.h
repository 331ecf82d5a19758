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
// "tovrinDidLogIn" (no object), on the changing thread, after the state's lock is released.
// "tovrinDidLogOut" means the session ended: logout(), or the cloud refusing the account (a 401 to
// the login). A login that fails otherwise (no credentials, no answer, an answer that cannot be
// read) moves the state back to 0 without it: nothing of the account's is forgotten for that.
// A second login while one is under way is refused (code 2); a login without credentials too
// (code 1), and with the saved ones, when none are saved, "no cloud account" is logged once;
// neither calls its completion.
//
// Back-off: after a failed login, logins with the saved credentials (the periodic ones) are
// refused at once (code 3) for the group setting "cloudLoginBackOff" seconds (default 60), then
// twice as long after each further failure, up to 900 s. A success, or saved credentials that
// change, end it; a login with given credentials is never held back.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    enum ErrorCode : std::int64_t { errorMissingCredentials = 1, errorLoginInProgress = 2, errorLoginHeldBack = 3 };
    static constexpr const char* loginBackOffSetting = "cloudLoginBackOff";  // seconds, the first step
    static constexpr double defaultLoginBackOff = 60;
    static constexpr double maximumLoginBackOff = 900;

    static TovrinAccountManager& shared();

    std::int64_t loginState() const;
    // Also posts "tovrinDidLogOut" for a change into 0: whoever sets it ends the session.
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
    // How long logins with the saved credentials are held back after the latest failures (0: not).
    double loginBackOffSeconds() const;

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
    // The end of an attempt that failed: the state goes back to 0, announced only when the cloud
    // refused the account; the back-off grows.
    void failAttempt(const std::shared_ptr<Attempt>& attempt, bool refused);
    void finishAttempt(const std::shared_ptr<Attempt>& attempt);
    // true: the state changed. A change into 0 posts "tovrinDidLogOut" only when `sessionEnded`.
    bool moveLoginState(std::int64_t state, bool sessionEnded);
    std::optional<Error> heldBackLogin();
    void lengthenBackOff();
    void endBackOff();
    static void saveCredentials(const std::optional<std::string>& email, const std::optional<std::string>& password);

    mutable std::mutex mutex_;
    std::int64_t loginState_ = loggedOut;
    std::optional<TovrinAccount> account_;
    std::shared_ptr<Attempt> currentAttempt_;
    double loginBackOff_ = 0;
    std::chrono::steady_clock::time_point loginHeldBackUntil_{};
    Value failedCredentials_;  // the saved credentials as they were at the latest failure
    bool toldNoAccount_ = false;
};

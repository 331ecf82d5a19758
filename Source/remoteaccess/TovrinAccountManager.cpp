/*
 * Takes stored or given credentials to the cloud, turns the answer into a stored session, and
 * clears that session on logout. Control runs from loginWithSavedCredentials or loginWithEmail
 * into startLogin and, once the cloud answers, through handleAuthenticationAnswer, which writes
 * the stores before it moves the login state. State, account, current attempt and back-off are
 * held in memory under mutex_; token, cookie, customer id and credentials are read from the
 * keychain or settings when needed. The mutex is not recursive, so it must be released before a
 * notification, a completion or another method that locks.
 */
#include "remoteaccess/TovrinAccountManager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigPermission.h"
#include "config/TovrinConfiguration.h"
#include "foundation/KeychainHelper.h"
#include "foundation/StringComparison.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/TovrinApplicationRemoteAccess.h"
#include "remoteaccess/TovrinCloud.h"

namespace {

// The configuration asks remote access through its host.
[[maybe_unused]] const bool accountsTellConfiguration = installConfigurationRemoteAccess();

// An absent or empty account leaves the query naming the service alone. That is how authToken and
// clearAuthToken reach the token without knowing the e-mail it was stored under.
Dictionary accountManagerQuery(const char* service, const std::optional<std::string>& account) {
    MutableDictionary query = MutableDictionary::make(
        {{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}});
    if (account && !account->empty()) query.setObject(*account, Keychain::attrAccount);
    return query.copy();
}

// The four-iterator std::equal also compares lengths: "Ann" matches "aNN" but not "Anna". The
// bytes go in as unsigned char because std::tolower is undefined for negative values other than
// EOF.
bool accountManagerSameIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// An empty text counts as missing, so a blank e-mail, password or token is treated like one that
// was not given.
bool accountManagerNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The session's secrets change with every login (each refresh, on the main loop): readers see the
// new value at once, and the keychain's own writer puts it on disk, so no button press waits for it.
// An item that is there already takes the new bytes in place: one change of the store, where a
// delete and an add made two and checked the whole item again.
void accountManagerReplaceLater(const Dictionary& query, std::string_view text) {
    Keychain& keychain = Keychain::shared();
    Bytes bytes(text.begin(), text.end());
    // Whatever status the update fails with, the add below is tried. The bytes are still needed
    // there, so they are moved only after this call.
    if (keychain.update(query, bytes, Keychain::Persist::Later) == errSecSuccess) return;
    MutableDictionary item = query.mutableCopy();
    item.setObject(Value(std::move(bytes)), Keychain::valueData);
    const OSStatus status = keychain.add(item.copy(), nullptr, Keychain::Persist::Later);
    // A failed write ends in the log: the function has no result, so callers carry on without
    // knowing.
    if (status != errSecSuccess) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "The keychain did not take the item of %@: %@",
                         query.stringForKey(Keychain::attrService).value_or(""), Keychain::messageForStatus(status));
    }
}

// A settings change is a synced file write: one that changes nothing is not made.
void accountManagerRemoveSetting(const char* key) {
    if (TovrinConfiguration::settingForKey(key)) TovrinConfiguration::removeSettingForKey(key);
}

}  // namespace

// One login under way: cancelling it makes its late answers do nothing.
struct TovrinAccountManager::Attempt {
    // Atomic because a cancel can come from another thread while the answer reads the flag on the
    // main loop. The answer lambdas share ownership of the attempt, so the flag still exists after
    // currentAttempt_ has let go of it.
    std::atomic<bool> cancelled{false};
};

// The answer lambdas capture a plain `this`, which relies on this one static instance living until
// the program exits.
TovrinAccountManager& TovrinAccountManager::shared() {
    static TovrinAccountManager manager;
    return manager;
}

std::int64_t TovrinAccountManager::loginState() const {
    std::lock_guard lock(mutex_);
    return loginState_;
}

// The session-ended flag matters only for a change into 0, so startLogin can use this to enter
// loggingIn without posting a notice.
void TovrinAccountManager::setLoginState(std::int64_t state) { moveLoginState(state, true); }

bool TovrinAccountManager::moveLoginState(std::int64_t state, bool sessionEnded) {
    {
        // Comparison and write share one lock: when two threads set the same state, one of them
        // makes the change and posts, and the other gets false.
        std::lock_guard lock(mutex_);
        if (loginState_ == state) return false;
        loginState_ = state;
    }
    // Posted outside the lock: observers may read the state or start a login.
    if (state == loggedIn) NotificationCenter::defaultCenter().postNotificationName(TovrinDidLogInNotification);
    else if (state == loggedOut && sessionEnded) NotificationCenter::defaultCenter().postNotificationName(TovrinDidLogOutNotification);
    return true;
}

// Asks the stored cookie, not loginState_. The two can differ: after a restart the state begins at
// 0 while the cookie of an earlier login is still in the keychain, and during a refresh the state
// is 1 with the old cookie in place.
bool TovrinAccountManager::isLoggedIn() const {
    const std::optional<Dictionary> cookie = authCookie();
    if (!cookie) return false;
    const std::optional<std::string> value = cookie->stringForKey("Value");
    return value && !value->empty();
}

std::optional<TovrinAccount> TovrinAccountManager::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

void TovrinAccountManager::setAccount(std::optional<TovrinAccount> account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

std::optional<Dictionary> TovrinAccountManager::authCookie() {
    const Dictionary query = accountManagerQuery(sessionCookieService, std::nullopt);
    if (std::optional<std::string> text = KeychainHelper::stringForQuery(query)) {
        const Value cookie = JSONSerialization::JSONObjectWithData(Bytes(text->begin(), text->end()));
        // A keychain item that is not a JSON dictionary gives no cookie; the old setting is
        // consulted only when the keychain has no text at all.
        if (auto dictionary = cookie.asDictionary()) return *dictionary;
        return std::nullopt;
    }
    // Older installations kept the cookie in the plain settings: it moves into the keychain.
    const Value legacy = TovrinConfiguration::settingForKey(legacyCookieSetting);
    if (auto dictionary = legacy.asDictionary()) {
        setAuthCookie(*dictionary);
        return *dictionary;
    }
    return std::nullopt;
}

void TovrinAccountManager::setAuthCookie(const std::optional<Dictionary>& cookie) {
    // The old setting goes first, also when the cookie is being cleared: left in place, it would
    // be moved back into the keychain by the next authCookie() and undo a logout.
    accountManagerRemoveSetting(legacyCookieSetting);
    const Dictionary query = accountManagerQuery(sessionCookieService, std::nullopt);
    if (!cookie) {
        Keychain::shared().deleteItems(query, Keychain::Persist::Later);
        return;
    }
    std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(Value(*cookie));
    if (!json) return;
    accountManagerReplaceLater(query, std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
}

std::optional<std::string> TovrinAccountManager::customerId() {
    return TovrinConfiguration::settingForKey(TovrinSettingCustomerId).asString();
}

// Absent and empty both remove the setting, and a value equal to the stored one is not written
// again, so a refresh for the same customer causes no settings change.
void TovrinAccountManager::setCustomerId(const std::optional<std::string>& customerId) {
    if (!accountManagerNonEmpty(customerId)) accountManagerRemoveSetting(TovrinSettingCustomerId);
    else if (TovrinAccountManager::customerId() != customerId) TovrinConfiguration::setGroupSetting(Value(*customerId), TovrinSettingCustomerId);
}

std::optional<std::string> TovrinAccountManager::authToken(std::optional<std::string>* account) {
    MutableDictionary query = accountManagerQuery(authTokenService, std::nullopt).mutableCopy();
    // Attributes and data are both asked for, so that one lookup yields the token and the e-mail
    // it belongs to.
    query.setObject(true, Keychain::returnAttributes);
    query.setObject(true, Keychain::returnData);
    Value found;
    // Cleared before the lookup, so that a caller's variable does not keep an old e-mail when
    // there is no token to return.
    if (account) *account = std::nullopt;
    if (Keychain::shared().copyMatching(query.copy(), &found) != errSecSuccess) return std::nullopt;
    const std::shared_ptr<const Bytes> data = found.objectForKey(Keychain::valueData).asData();
    if (!data) return std::nullopt;
    if (account) *account = found.objectForKey(Keychain::attrAccount).asString();
    return std::string(data->begin(), data->end());
}

void TovrinAccountManager::saveAuthToken(const std::string& token, const std::optional<std::string>& email) {
    if (token.empty()) return;
    // One token: the one of the latest login. The same account's (stored under the same spelling)
    // is replaced in place; any other goes first.
    std::optional<std::string> storedAccount;
    // The order of the tests matters: authToken fills storedAccount before it is compared. The
    // comparison is exact, unlike the one in loginWithSavedCredentials: with "Ann" stored and
    // "ann" given, the old item is deleted and a new one added. Without an e-mail the old token is
    // cleared unread.
    if (!accountManagerNonEmpty(email) || !authToken(&storedAccount) || storedAccount != email) clearAuthToken();
    accountManagerReplaceLater(accountManagerQuery(authTokenService, email), token);
}

void TovrinAccountManager::clearAuthToken() {
    Keychain::shared().deleteItems(accountManagerQuery(authTokenService, std::nullopt), Keychain::Persist::Later);
}

// Settles which stored credentials are usable, then applies the back-off, then hands over to
// startLogin. An error returned from here means that no login was started and the completion will
// not run.
std::optional<Error> TovrinAccountManager::loginWithSavedCredentials(Completion completion) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::optional<std::string> email = configuration.veltisControlEmail();
    const std::optional<std::string> password = configuration.veltisControlPassword();
    std::optional<std::string> tokenAccount;
    std::optional<std::string> token = authToken(&tokenAccount);
    // Both e-mails must be known for a mismatch; a token stored without an account is kept and
    // tried with the saved e-mail. On a mismatch the stored token is deleted as well as the local
    // copy, so the next periodic login does not meet it again.
    if (accountManagerNonEmpty(email) && accountManagerNonEmpty(tokenAccount) &&
        !accountManagerSameIgnoringCase(*email, *tokenAccount)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "loginWithSavedCredentials: auth token for different account email (%@ vs %@), forcing password login",
                         *email, *tokenAccount);
        clearAuthToken();
        token.reset();
    } else if (!accountManagerNonEmpty(password) && token) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "loginWithSavedCredentials: auth token present without available password, rejecting login attempt");
        // Only the local copy is dropped and the stored token stays. After this branch a missing
        // password also means no token, so logins with saved credentials need a password even
        // though the token is tried first.
        token.reset();
    }
    // Asked again and again by the periodic logins: said once, until an account is saved.
    if (!accountManagerNonEmpty(email) || (!accountManagerNonEmpty(password) && !accountManagerNonEmpty(token))) {
        bool tell = false;
        {
            std::lock_guard lock(mutex_);
            // std::exchange hands back the old flag while setting it: the first call gets false
            // and tells, later ones get true and stay quiet. The reset below re-arms the message
            // once usable credentials are found.
            tell = !std::exchange(toldNoAccount_, true);
        }
        if (tell) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "no cloud account");
        return Error(errorDomain, errorMissingCredentials, "Missing login credentials");
    }
    {
        std::lock_guard lock(mutex_);
        toldNoAccount_ = false;
    }
    if (std::optional<Error> heldBack = heldBackLogin()) return heldBack;
    return startLogin(email, password, token, std::move(completion), true);
}

std::optional<Error> TovrinAccountManager::heldBackLogin() {
    // Other credentials than the ones that failed are tried at once.
    const Value credentials = TovrinConfiguration::settingForKey(TovrinSettingCloudCredentials);
    long remaining = 0;
    {
        std::lock_guard lock(mutex_);
        if (loginBackOff_ == 0) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        // Either condition lets the login through: the wait is over, or the stored credentials
        // differ from those noted at the failure. The back-off length is left alone here, so a
        // further failure doubles it instead of starting again from the first step.
        if (now >= loginHeldBackUntil_ || !(credentials == failedCredentials_)) return std::nullopt;
        // Rounded up, so that the log does not announce 0 s while the login is still refused: 0.4
        // s left reads as 1, 59.2 s as 60.
        remaining = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(loginHeldBackUntil_ - now).count());
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "loginWithSavedCredentials: the last login failed; the next one in %ld s",
                     remaining);
    return Error(errorDomain, errorLoginHeldBack, "Login held back after a failed attempt");
}

void TovrinAccountManager::lengthenBackOff() {
    const std::optional<double> configured = TovrinConfiguration::settingForKey(loginBackOffSetting).asDouble();
    // A missing, zero or negative setting falls back to the default. A zero taken as it is would
    // leave loginBackOff_ at 0, which heldBackLogin reads as no back-off.
    const double first = configured && *configured > 0 ? *configured : defaultLoginBackOff;
    const Value credentials = TovrinConfiguration::settingForKey(TovrinSettingCloudCredentials);
    double backOff = 0;
    {
        std::lock_guard lock(mutex_);
        // With the default first step the waits run 60, 120, 240, 480 and then 900, since 960 is
        // cut to the maximum. A configured first step above the maximum becomes its own ceiling:
        // 1200 stays 1200.
        loginBackOff_ = loginBackOff_ == 0 ? first : std::min(loginBackOff_ * 2, std::max(first, maximumLoginBackOff));
        backOff = loginBackOff_;
        loginHeldBackUntil_ = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(backOff));
        failedCredentials_ = credentials;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Cloud login failed; logins with the saved credentials wait %ld s",
                     static_cast<long>(backOff));
}

// A length of 0 is what switches the hold off, so loginHeldBackUntil_ may keep its old value.
void TovrinAccountManager::endBackOff() {
    std::lock_guard lock(mutex_);
    loginBackOff_ = 0;
    failedCredentials_ = Value();
}

double TovrinAccountManager::loginBackOffSeconds() const {
    std::lock_guard lock(mutex_);
    return loginBackOff_;
}

// Passes false for credentialsAreSaved, so a successful login also stores the given password, and
// it goes past heldBackLogin altogether.
std::optional<Error> TovrinAccountManager::loginWithEmail(const std::optional<std::string>& email,
                                                          const std::optional<std::string>& password,
                                                          const std::optional<std::string>& authToken, Completion completion) {
    return startLogin(email, password, authToken, std::move(completion), false);
}

// Tries the token first when there is one and falls back to the password if the cloud refuses it.
// If an error is returned the completion is not called; otherwise the outcome arrives through the
// completion, unless the attempt is cancelled.
std::optional<Error> TovrinAccountManager::startLogin(const std::optional<std::string>& email,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<std::string>& authToken, Completion completion,
                                                      bool credentialsAreSaved) {
    auto attempt = std::make_shared<Attempt>();
    {
        std::lock_guard lock(mutex_);
        if (loginState_ == loggingIn) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "loginWithEmail: login attempt is in progress, ignoring additional login request");
            return Error(errorDomain, errorLoginInProgress, "Login attempt already in progress");
        }
        currentAttempt_ = attempt;
    }
    setLoginState(loggingIn);

    TovrinCloud& cloud = TovrinCloud::shared();
    // The answer runs on the main loop, between button presses: saved credentials are not compared
    // with the store again (reading the stored password means decrypting it).
    const std::optional<std::string> passwordToSave = credentialsAreSaved ? std::nullopt : password;
    // Shared by the direct password login and the token login, which passes its successful answers
    // on to it and uses it as the answer of its fallback. It is captured by copy because both run
    // after startLogin has returned.
    auto passwordAnswer = [this, attempt, email, passwordToSave, completion](const TovrinCloud::LoginAnswer& answer,
                                                                             const std::optional<Error>& error) {
        if (attempt->cancelled) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Detected login cancellation. Ignoring login response...");
            return;
        }
        if (error) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Failed to log into Tovrin Cloud Service, account: %@, %@",
                                    email.value_or(""), error->text());
        const bool success = handleAuthenticationAnswer(email, answer.firstName, answer.lastName, answer.customerId,
                                                        answer.authToken, passwordToSave, answer.cookie, error);
        // The completion comes last, when state and attempt are already settled, so it can start
        // the next login itself.
        finishAttempt(attempt);
        if (completion) completion(success, error);
    };

    std::optional<Error> startError;
    if (accountManagerNonEmpty(email) && accountManagerNonEmpty(authToken)) {
        startError = cloud.loginWithEmailAuthToken(
            email, authToken,
            [this, attempt, email, password, completion, passwordAnswer](const TovrinCloud::LoginAnswer& answer,
                                                                         const std::optional<Error>& error) {
                if (attempt->cancelled) {
                    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Detected login cancellation. Ignoring login response...");
                    return;
                }
                if (!error) {
                    passwordAnswer(answer, error);
                    return;
                }
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Failed to log into Tovrin Cloud Service using authentication token: %@, %@",
                                 email.value_or(""), error->text());
                std::optional<Error> finalError = error;
                // Only a refusal of the token leads to the password. With another error, such as
                // no answer, the attempt fails at once and the token stays stored.
                if (TovrinCloud::isBadAuthError(error) && accountManagerNonEmpty(password)) {
                    finalError = TovrinCloud::shared().loginWithEmail(email, password, passwordAnswer);
                    if (!finalError) return;  // the password login answers
                }
                // finalError is either the token login's error or the reason the password login
                // could not start; which one it is decides whether the end of the session is
                // announced.
                failAttempt(attempt, TovrinCloud::isBadAuthError(finalError));
                if (completion) completion(false, finalError);
            });
    } else if (accountManagerNonEmpty(email) && accountManagerNonEmpty(password)) {
        startError = cloud.loginWithEmail(email, password, passwordAnswer);
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Missing login credentials. Unable to login...");
        startError = Error(errorDomain, errorMissingCredentials, "Missing login credentials");
    }
    if (startError) {
        // Nothing was asked of the cloud: no session ended, nothing to wait for.
        moveLoginState(loggedOut, false);
        finishAttempt(attempt);
    }
    return startError;
}

void TovrinAccountManager::failAttempt(const std::shared_ptr<Attempt>& attempt, bool refused) {
    // The back-off is set before the state changes, so an observer of the logout notice that logs
    // in with the same saved credentials is already held back.
    lengthenBackOff();
    moveLoginState(loggedOut, refused);
    finishAttempt(attempt);
}

void TovrinAccountManager::finishAttempt(const std::shared_ptr<Attempt>& attempt) {
    std::lock_guard lock(mutex_);
    // An observer of the state change may have started another login by now; comparing the
    // pointers keeps this older attempt from clearing the newer one, which could then no longer be
    // cancelled.
    if (currentAttempt_ == attempt) currentAttempt_.reset();
}

// Runs without an Attempt and without entering loggingIn, so cancelCurrentLoginAttempt does not
// reach it. The names given by the caller are used for the account, not those in the answer, and
// the new password is saved on success.
std::optional<Error> TovrinAccountManager::registerWithEmail(const std::string& email, const std::string& firstName,
                                                             const std::string& lastName, const std::string& password,
                                                             Completion completion) {
    return TovrinCloud::shared().registerUserWithEmail(
        email, firstName, lastName, password,
        [this, email, firstName, lastName, password, completion](const TovrinCloud::LoginAnswer& answer,
                                                                 const std::optional<Error>& error) {
            if (error) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Failed to register user: %@, %@", email, error->text());
            const bool success = handleAuthenticationAnswer(email, firstName, lastName, answer.customerId, answer.authToken,
                                                            password, answer.cookie, error);
            if (completion) completion(success, error);
        });
}

bool TovrinAccountManager::handleAuthenticationAnswer(const std::optional<std::string>& email,
                                                      const std::optional<std::string>& firstName,
                                                      const std::optional<std::string>& lastName,
                                                      const std::optional<std::string>& customerId,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<Dictionary>& cookie, const std::optional<Error>& error) {
    bool success = false;
    const bool refused = TovrinCloud::isBadAuthError(error);
    if (error) {
        // The stored session is wiped only for a refusal and only with tovrinWebFrontend().
        // logout() then posts the notice itself, and the moveLoginState below finds state 0
        // already and does not post a second one. It also resets the back-off, so lengthenBackOff
        // starts again from the first step.
        if (refused && TovrinApplication::shared().tovrinWebFrontend()) logout();
    } else {
        if (accountManagerNonEmpty(token)) saveAuthToken(*token, email);
        if (cookie) setAuthCookie(cookie);
        // Success takes both a token and a cookie. An answer with just one of them has that one
        // stored, but counts as a failed login, and the completion gets false with no error.
        if (accountManagerNonEmpty(token) && cookie) {
            setAccount(TovrinAccount{firstName.value_or(""), lastName.value_or(""), email.value_or("")});
            setCustomerId(customerId);
            if (accountManagerNonEmpty(password)) saveCredentials(email, password);
            success = true;
        }
    }
    if (success) {
        // Stores, account and back-off are all settled before this change of state, because
        // observers of the login notice may read them at once.
        endBackOff();
        moveLoginState(loggedIn, false);
    } else {
        // Only the cloud refusing the account ends the session; the hub keeps its credentials.
        lengthenBackOff();
        moveLoginState(loggedOut, refused);
    }
    return success;
}

void TovrinAccountManager::cancelCurrentLoginAttempt() {
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out under the lock means that of two cancels only one gets the
        // attempt; the other finds null and returns.
        attempt = std::move(currentAttempt_);
    }
    if (!attempt) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Cancelling current login request...");
    attempt->cancelled = true;
    // A cancel is not a failure: the back-off does not grow, no logout notice is posted, and a new
    // login may start right away.
    moveLoginState(loggedOut, false);
}

// Clears the stored values before the state moves, so observers of the notice find no token,
// cookie or account. When the state is already 0 the values are cleared all the same, but the
// result is false and no notice is posted.
bool TovrinAccountManager::logout() {
    clearAuthToken();
    setCustomerId(std::nullopt);
    saveCredentials(std::nullopt, std::nullopt);
    setAccount(std::nullopt);
    setAuthCookie(std::nullopt);
    endBackOff();
    return moveLoginState(loggedOut, true);
}

void TovrinAccountManager::saveCredentials(const std::optional<std::string>& email, const std::optional<std::string>& password) {
    // Every refresh logs in with the saved ones: they are written only when they change.
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // E-mail and password go in through one call, so a change in either writes both; logout passes
    // two empty values to clear them.
    if (stringIsChangedFromString(email, configuration.veltisControlEmail()) ||
        stringIsChangedFromString(password, configuration.veltisControlPassword())) {
        configuration.setVeltisControlEmail(email, password);
    }
}

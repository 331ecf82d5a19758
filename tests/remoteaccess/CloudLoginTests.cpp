// The cloud REST client's login and registration and the account session, against the fake cloud.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "config/TovrinApplication.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/CloudFixture.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"

namespace {

// Reads in binary, so the text holds the file's bytes unchanged and a search for a token sees what
// is really on disk. A file that cannot be opened reads as an empty string.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The level of each log line whose message is exactly `message`.
std::vector<std::string> linesSaying(const std::string& text, const std::string& message) {
    std::vector<std::string> levels;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The first "] " ends the prefix, and everything after it must equal the message, so a
        // longer line that merely contains the message is not counted. The level is the third
        // word: "DATE TIME info [x] no cloud account" yields "info". Lines without "] " are passed
        // over.
        const std::size_t end = line.find("] ");
        if (end == std::string::npos || line.substr(end + 2) != message) continue;
        std::istringstream words(line);
        std::string date, time, level;
        words >> date >> time >> level;
        levels.push_back(level);
    }
    return levels;
}

// Adds a record of the login and logout notices to the fixture. The notices go into one list in
// the order they come, so a test can check how many there were as well as which, and clears the
// list when only the next step matters.
class CloudLoginTests : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // The base class may have skipped the test. The test framework still runs TearDown then,
        // which finds no observers to remove.
        if (IsSkipped()) return;
        for (const char* name : {TovrinDidLogInNotification, TovrinDidLogOutNotification}) {
            // The block holds this, so each observer has to be removed before the fixture object
            // goes; the tokens are kept for that. The name is captured by value because the loop
            // variable changes.
            observers_.push_back(NotificationCenter::defaultCenter().addObserverForName(
                name, nullptr, nullptr, [this, name](const Notification&) { notifications_.push_back(name); }));
        }
    }
    void TearDown() override {
        // The observers go first, so a notice posted while the base class tears down is no longer
        // recorded.
        for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
        CloudFixture::TearDown();
    }

    std::vector<ObserverToken> observers_;
    std::vector<std::string> notifications_;
};

}  // namespace

TEST_F(CloudLoginTests, PasswordLoginKeepsTheSessionInTheKeychainOnly) {
    haveAccount();
    // Created before the login, so that the searches at the end of the test cover what the login
    // itself logs.
    LogCapture log;
    const Outcome outcome = loginWithSavedCredentials();
    // Counts how often the completion ran. It is checked apart from the success, because a
    // completion that runs twice could report success both times.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success) << (outcome.error ? outcome.error->text() : "");
    TovrinAccountManager& accounts = TovrinAccountManager::shared();
    EXPECT_EQ(accounts.loginState(), TovrinAccountManager::loggedIn);
    EXPECT_TRUE(accounts.isLoggedIn());
    ASSERT_TRUE(accounts.account());
    EXPECT_EQ(accounts.account()->email, kEmail);
    EXPECT_EQ(accounts.account()->firstName, "Ada");
    EXPECT_EQ(TovrinAccountManager::customerId(), kCustomerId);
    // The token is stored together with the account it belongs to, and the out parameter returns
    // that account. A later login needs it to decide whether the token may be used at all.
    std::optional<std::string> tokenAccount;
    EXPECT_EQ(TovrinAccountManager::authToken(&tokenAccount), kToken);
    EXPECT_EQ(tokenAccount, kEmail);
    EXPECT_EQ(notifications_, std::vector<std::string>{TovrinDidLogInNotification});

    // The cloud saw the password once, and no cookie; the session cookie is the one named "a".
    const auto logins = cloud_->requests("/api/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].cookie, "");
    EXPECT_NE(logins[0].json.find(R"("password":"correct horse battery")"), std::string::npos);
    const auto cookie = TovrinAccountManager::authCookie();
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->stringForKey("Name"), "a");

    // Secrets live in the keychain file (0600), never in the settings or the log.
    const std::string keychain = Directories::settingsDirectory() + "/" + Keychain::fileName;
    struct stat status {};
    ASSERT_EQ(stat(keychain.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string session = *cookie->stringForKey("Value");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Directories::settingsDirectory())) {
        // The keychain file is the one place where the secrets belong, so it is left out by name.
        // The walk is recursive and names no other file, so a settings file added later is
        // searched too.
        if (!entry.is_regular_file() || entry.path().filename() == Keychain::fileName) continue;
        const std::string text = fileText(entry.path().string());
        EXPECT_EQ(text.find(kToken), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(session), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_FALSE(log.contains(kPassword));
    EXPECT_FALSE(log.contains(session));

    // Later requests carry the cookie.
    bool answered = false;
    TovrinCloud::Report report;
    // A value returned by send means that the request did not start; what the cloud answers comes
    // through the callback instead. The callback writes to locals by reference, so the test waits
    // for it before reading them.
    ASSERT_FALSE(TovrinCloud::shared().send({.method = "GET", .path = "/api/v1/registry/home/H/agent", .operation = "test"},
                                            [&](const TovrinCloud::Report& r) { report = r, answered = true; }));
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(report.status, 404u);  // signed in: the route answers, nothing is registered
    EXPECT_EQ(cloud_->requests("/api/v1/registry/home/H/agent").at(0).cookie, "a=" + session);
}

// This test never calls flush: it checks that the writer stores the latest values by itself.
// Memory is checked first and the file afterwards by polling, since the file may lag behind.
TEST_F(CloudLoginTests, TheLatestLoginsSessionReachesTheKeychainFileBehindTheMainLoop) {
    haveAccount();
    LogCapture log;
    ASSERT_TRUE(loginWithSavedCredentials().success);
    // Copied now, because the second login replaces the cookie and the search of the log at the
    // end needs the old value as well.
    const std::string firstSession = *TovrinAccountManager::authCookie()->stringForKey("Value");
    // The refresh right after it brings a new cookie and token; nothing is flushed in between.
    ASSERT_TRUE(cloud_->command(
        R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200,)"
        R"( "body": {"first_name": "Ada", "customer_id": "c-1815", "auth_token": "token-second-5d1e"},)"
        R"( "headers": {"Set-Cookie": "a=second-session-77b2; Path=/; Secure; HttpOnly"}}})"));
    const Outcome second = loginWithSavedCredentials();
    ASSERT_TRUE(second.success) << (second.error ? second.error->text() : "");
    // Readers see the new values at once, from memory.
    EXPECT_EQ(TovrinAccountManager::authCookie()->stringForKey("Value"), "second-session-77b2");
    EXPECT_EQ(TovrinAccountManager::authToken(), "token-second-5d1e");

    // What the file holds, as a store that starts from it reads it, once the writer has caught up.
    const std::string path = Directories::settingsDirectory() + "/" + Keychain::fileName;
    const auto query = [](const char* service) {
        return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                 {Keychain::attrService, service},
                                 {Keychain::returnAttributes, true},
                                 {Keychain::returnData, true}});
    };
    const auto onDisk = [&](const char* service) -> std::string {
        // A new store for each call reads the file again. The shared store would answer from
        // memory and hide a write that never happened.
        Keychain stored(path);
        Value found;
        // An item that is missing or not yet written gives an empty string, which equals none of
        // the expected values, so the poll goes on.
        if (stored.copyMatching(query(service), &found) != errSecSuccess) return "";
        const auto data = found.objectForKey(Keychain::valueData).asData();
        return data ? std::string(data->begin(), data->end()) : "";
    };
    // The token's item is compared whole, while the cookie's item only has to contain the value.
    // Both must hold in the same poll, so a file with the new token and the old cookie does not
    // pass.
    EXPECT_TRUE(waitFor([&] {
        return onDisk(TovrinAccountManager::authTokenService) == "token-second-5d1e" &&
               onDisk(TovrinAccountManager::sessionCookieService).find("second-session-77b2") != std::string::npos;
    })) << onDisk(TovrinAccountManager::sessionCookieService);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(TovrinAccountManager::customerId(), kCustomerId);
    // The replaced token and cookie are searched for along with the new ones, because replacing an
    // item handles the old value too and could log it.
    for (const std::string& secret : {std::string(kToken), std::string("token-second-5d1e"), firstSession,
                                     std::string("second-session-77b2"), std::string(kPassword)}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST_F(CloudLoginTests, TheSessionCookieIsFoundInAnEarlierOfSeveralSetCookieFields) {
    haveAccount();
    // "a" first, another cookie after it: a client that kept only the last field would lose it.
    ASSERT_TRUE(cloud_->command(
        R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200,)"
        R"( "body": {"first_name": "Ada", "customer_id": "c-1815", "auth_token": "token-7f3a9c"},)"
        R"( "headers": {"Set-Cookie": ["a=early-session; Path=/; Secure; HttpOnly", "tracking=1; Path=/"]}}})"));
    const Outcome outcome = loginWithSavedCredentials();
    EXPECT_TRUE(outcome.success) << (outcome.error ? outcome.error->text() : "");
    const auto cookie = TovrinAccountManager::authCookie();
    ASSERT_TRUE(cookie);
    // Checking the value as well as the success shows that the cookie named "a" was taken from the
    // first field and not mixed with the field after it.
    EXPECT_EQ(cookie->stringForKey("Value"), "early-session");
    EXPECT_TRUE(TovrinAccountManager::shared().isLoggedIn());
}

TEST_F(CloudLoginTests, RequestsGoOutWhileTheMainLoopIsBusyAndAnswerOnIt) {
    // The main loop carries the button presses: connect, TLS and the body's upload happen elsewhere,
    // so the cloud sees both requests while this thread does not run its loop.
    struct Answered {
        int calls = 0;
        bool onMainLoop = false;
        std::uint64_t status = 0;
    };
    // The callbacks share ownership of these records. If an assertion ends the test early, an
    // answer that arrives later still writes to live memory and not to a stack frame that is gone.
    auto login = std::make_shared<Answered>(), upload = std::make_shared<Answered>();
    const auto recorder = [](const std::shared_ptr<Answered>& answered) {
        return [answered](const TovrinCloud::Report& report) {
            ++answered->calls;
            answered->onMainLoop = RunLoop::main().isCurrent();
            answered->status = report.status;
        };
    };
    ASSERT_FALSE(TovrinCloud::shared().send({.method = "POST", .path = "/api/v1/auth/login",
                                             .jsonBody = Value(Dictionary::make({{"email", "nobody@example.org"}})),
                                             .authenticated = false, .operation = "test"},
                                            recorder(login)));
    TovrinCloud::Request request{.method = "PUT", .path = "/api/v1/test/upload", .operation = "test"};
    // 3 * 1024 * 1024 is 3145728 bytes, too much to go out in one write, so sending it depends on
    // a thread that keeps writing while this one is blocked.
    request.body = Bytes(3 * 1024 * 1024, 'h');  // many writes
    request.contentType = "application/octet-stream";
    ASSERT_FALSE(TovrinCloud::shared().send(std::move(request), recorder(upload)));
    // These waits must not run the main loop. If they did, the answers could be delivered here and
    // the count below would no longer be 0.
    EXPECT_TRUE(cloud_->waitForRequests("/api/v1/auth/login", 1));
    EXPECT_TRUE(cloud_->waitForRequests("/api/v1/test/upload", 1));
    // The zero means something only after both requests have been seen: the cloud had them, yet
    // nothing was called back. The counters need no lock, as the callbacks run on this same
    // thread.
    EXPECT_EQ(login->calls + upload->calls, 0);  // answers wait for the main loop

    ASSERT_TRUE(waitFor([&] { return login->calls > 0 && upload->calls > 0; }));
    EXPECT_TRUE(login->onMainLoop);
    EXPECT_EQ(login->status, 401u);
    EXPECT_TRUE(upload->onMainLoop);
    EXPECT_EQ(upload->status, 401u);  // the fake read the whole body, then refused it: no session
}

TEST_F(CloudLoginTests, ALoginWhoseFirstTryFailsReportsOnceWithTheOutcome) {
    haveAccount();
    // The next two login requests are dropped without an answer; the third gets the fake's normal
    // one.
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "drop": true, "times": 2}})"));
    const Outcome outcome = loginWithSavedCredentials();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success);
    // Two dropped tries and one answered make three requests, all within the single login whose
    // completion ran once.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 3u);
    // One change into "logged in": no logged-out notice from the failed tries.
    EXPECT_EQ(notifications_, std::vector<std::string>{TovrinDidLogInNotification});
}

TEST_F(CloudLoginTests, TheStoredTokenLogsInWithoutThePasswordAndFallsBackToItOnce) {
    haveAccount();
    // The stored account differs from the saved one only in case. The token has to be used all the
    // same, so the accounts are compared without regard to case.
    TovrinAccountManager::saveAuthToken(kToken, std::string("ADA@example.org"));  // same account, other case
    Outcome outcome = loginWithSavedCredentials();
    EXPECT_TRUE(outcome.success);
    auto logins = cloud_->requests("/api/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_NE(logins[0].json.find(R"("auth_token":"token-7f3a9c")"), std::string::npos);
    // Without this check, a client that sent the password next to the token would pass too.
    EXPECT_EQ(logins[0].json.find("password"), std::string::npos);

    // A token the cloud refuses: one password login follows, and the caller hears once.
    TovrinAccountManager::saveAuthToken("stale-token", std::string(kEmail));
    outcome = loginWithSavedCredentials();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success);
    logins = cloud_->requests("/api/v1/auth/login");
    // The fake's list keeps growing over the test: index 0 is the token login from above, 1 the
    // refused stale token and 2 the password login that follows it. A fourth entry would mean that
    // the fallback ran more than once.
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_NE(logins[1].json.find("auth_token"), std::string::npos);
    EXPECT_NE(logins[2].json.find("password"), std::string::npos);
    // The password login's answer brought a fresh token, which has to replace the stale one;
    // otherwise each later login would begin with a refusal.
    EXPECT_EQ(TovrinAccountManager::authToken(), kToken);
}

TEST_F(CloudLoginTests, ATokenOfAnotherAccountIsDeletedBeforeAPasswordLogin) {
    haveAccount();
    TovrinAccountManager::saveAuthToken("token-of-grace", std::string("grace@example.org"));
    const Outcome outcome = loginWithSavedCredentials();
    EXPECT_TRUE(outcome.success);
    const auto logins = cloud_->requests("/api/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // One request without a token shows that the other account's token was never offered to the
    // cloud, not even as a first try that failed.
    EXPECT_EQ(logins[0].json.find("auth_token"), std::string::npos);
    EXPECT_EQ(TovrinAccountManager::authToken(), kToken);  // the new login's token replaced it
}

// The session's items are replaced in place where they can be: whatever token was stored before,
// the store holds one token (the new one, under the account's spelling) and one cookie after a
// login, in memory and in the file.
TEST_F(CloudLoginTests, ALoginLeavesOneTokenAndOneCookieWhateverWasStoredBefore) {
    struct Case {
        const char* name;
        std::optional<std::string> storedAccount;  // nothing: no token stored
        int logins;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, 1},
        {"the same account's token", std::string(kEmail), 1},
        {"the account in another spelling", std::string("ADA@example.org"), 1},
        {"another account's token", std::string("grace@example.org"), 1},
        {"logins back to back", std::string(kEmail), 3},
    };
    haveAccount();
    const std::string path = Directories::settingsDirectory() + "/" + Keychain::fileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one keychain, so both items are removed first; otherwise the first case
        // would not start from nothing and the later ones would build on the previous login.
        TovrinAccountManager::clearAuthToken();
        TovrinAccountManager::setAuthCookie(std::nullopt);
        if (c.storedAccount) TovrinAccountManager::saveAuthToken("earlier-token", c.storedAccount);
        // The case with three logins checks that repeated saves replace the items and do not pile
        // up: three logins must still leave one of each.
        for (int login = 0; login < c.logins; ++login) ASSERT_TRUE(loginWithSavedCredentials().success);
        std::optional<std::string> tokenAccount;
        EXPECT_EQ(TovrinAccountManager::authToken(&tokenAccount), kToken);
        EXPECT_EQ(tokenAccount, kEmail);
        // The file is written behind the main loop, so it is flushed before it is read. Without
        // this the counts could come from an earlier state.
        ASSERT_EQ(Keychain::shared().flush(), errSecSuccess);
        std::string problem;
        const Dictionary stored = AtomicFile::readPropertyListDictionary(path, &problem);
        ASSERT_EQ(problem, "");
        std::map<std::string, int> itemsPerService;
        // A file without an item list counts as an empty one, so both counts below come out as 0
        // and fail with a readable number.
        for (const Value& item : stored.arrayForKey("items").value_or(Array::make())) {
            // Items are grouped by service only, not by account. A second token stored under
            // another spelling of the address therefore raises the same count to 2 and is noticed.
            ++itemsPerService[item.objectForKey(Keychain::attrService).asString().value_or("")];
        }
        EXPECT_EQ(itemsPerService[TovrinAccountManager::authTokenService], 1);
        EXPECT_EQ(itemsPerService[TovrinAccountManager::sessionCookieService], 1);
    }
}

TEST_F(CloudLoginTests, LoginsThatCannotStartAreRefusedWithoutACall) {
    struct Case {
        const char* name;
        bool savePassword;
        bool saveToken;
        std::int64_t code;
    } cases[] = {
        {"nothing saved", false, false, TovrinAccountManager::errorMissingCredentials},
        {"a token without a password is not used", false, true, TovrinAccountManager::errorMissingCredentials},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging out drops the saved credentials and the token, so that each case starts with
        // only what its own row saves.
        TovrinAccountManager::shared().logout();
        if (c.savePassword) TovrinConfiguration::shared().setVeltisControlEmail(kEmail, kPassword);
        if (c.saveToken) TovrinAccountManager::saveAuthToken(kToken, std::string(kEmail));
        std::optional<Error> startError;
        const Outcome outcome = loginWithSavedCredentials(&startError);
        // A login that cannot start says so in the returned error and never runs its completion. A
        // caller must therefore look at the return value and must not wait for a call after an
        // error.
        ASSERT_TRUE(startError);
        EXPECT_EQ(startError->domain, TovrinAccountManager::errorDomain);
        EXPECT_EQ(startError->code, c.code);
        EXPECT_EQ(outcome.calls, 0);
        EXPECT_EQ(TovrinAccountManager::shared().loginState(), TovrinAccountManager::loggedOut);
    }
    EXPECT_TRUE(cloud_->requests("/api/v1/auth/login").empty());

    // A second login while one is under way.
    haveAccount();
    // Started without running the main loop, so the login is still under way at the next call.
    // This also shows that the state changes when the login starts and not when the answer comes.
    std::optional<Error> first = TovrinAccountManager::shared().loginWithSavedCredentials(nullptr);
    ASSERT_FALSE(first);
    std::optional<Error> second = TovrinAccountManager::shared().loginWithSavedCredentials(nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, TovrinAccountManager::errorLoginInProgress);
    // The refused second call must not disturb the first, which still reaches the logged-in state.
    // The wait also keeps a login from running on into the teardown.
    EXPECT_TRUE(waitFor([] { return TovrinAccountManager::shared().loginState() == TovrinAccountManager::loggedIn; }));
}

TEST_F(CloudLoginTests, AnAnswerWithoutTheSessionCookieLeavesTheHubLoggedOut) {
    haveAccount();
    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, )"
                                R"("body": {"customer_id": "c-1815", "auth_token": "token-7f3a9c"}, "headers": {"Set-Cookie": "b=1; Path=/"}}})"));
    const Outcome outcome = loginWithSavedCredentials();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.success);
    // An answer without the session cookie gives neither success nor an error. Callers must go by
    // the success flag, since a missing error does not mean that the login worked.
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(TovrinAccountManager::shared().isLoggedIn());
    EXPECT_EQ(TovrinAccountManager::shared().loginState(), TovrinAccountManager::loggedOut);
}

TEST_F(CloudLoginTests, RefusedAndFailedLoginsReportTheirErrors) {
    TovrinApplication& application = TovrinApplication::shared();
    // The application object is shared by the whole process, so its role is remembered here and
    // put back at the end for the tests that follow.
    const bool wasAgent = application.isTovrinAgent();
    // The hub keeps its account after a 401; a handset logs out.
    application.setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    haveAccount();
    // Only the hub's saved password changes; the fake still knows the right one and answers 401.
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "wrong password");
    Outcome outcome = loginWithSavedCredentials();
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(TovrinCloud::isBadAuthError(outcome.error));
    // The hub keeps its credentials after a 401: the next periodic login tries again.
    EXPECT_EQ(TovrinConfiguration::shared().veltisControlEmail(), kEmail);

    ASSERT_TRUE(cloud_->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, "body": "{not json"}})"));
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, kPassword);
    outcome = loginWithSavedCredentials();
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    // The status was 200 but the body cannot be parsed. The parser's own error reaches the caller,
    // so a bad body can be told from a refused account by its domain.
    EXPECT_EQ(outcome.error->domain, "NSCocoaErrorDomain");

    application.setTovrinAgent(false);
    // The garbage answer just before started a wait for saved logins. Credentials that have
    // changed are not held back, so this login goes out at once and gets its 401.
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "wrong password");
    outcome = loginWithSavedCredentials();
    // Passing the optional as it is covers a missing error as well, because no error does not
    // count as bad authentication.
    EXPECT_TRUE(TovrinCloud::isBadAuthError(outcome.error));
    EXPECT_FALSE(TovrinConfiguration::shared().haveVeltisControlCredentials());
    application.setTovrinAgent(wasAgent);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
}

// Only the cloud refusing the account ends the session (the homes then drop the account's cached
// cloud homes): a login that fails any other way leaves the state at 0 without a word.
TEST_F(CloudLoginTests, OnlyARefusedLoginEndsTheSession) {
    TovrinApplication& application = TovrinApplication::shared();
    const bool wasAgent = application.isTovrinAgent();
    application.setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    // Supplies a port on which connections are refused, for the case in which the cloud cannot be
    // reached.
    LoopbackRefusingPort refusing;
    struct Case {
        const char* name;
        const char* script;  // the fake's next answer to the login, or nothing
        bool unreachable;
        bool wrongPassword;
        bool sessionEnded;
    } cases[] = {
        {"the cloud refuses connections", nullptr, true, false, false},
        {"the cloud answers garbage", R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, "body": "garbage!"}})", false,
         false, false},
        {"the cloud answers 500", R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 500}})", false, false, false},
        {"an answer without a session", R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, "body": {"auth_token": "t"}}})",
         false, false, false},
        {"the cloud refuses the account", nullptr, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row begins from a logout and a newly saved account. Otherwise the wait left by the
        // previous row's failure could hold this login back, and no call would be counted.
        TovrinAccountManager::shared().logout();
        haveAccount();
        if (c.wrongPassword) TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "wrong password");
        if (c.script) {
            ASSERT_TRUE(cloud_->command(c.script));
        }
        // The port is set for each row and not just for the unreachable one, so the row after it
        // goes to the fake again.
        TovrinConfiguration::setGroupSetting(Value(static_cast<std::int64_t>(c.unreachable ? refusing.port() : cloud_->port())),
                                             TovrinSettingCloudPort);
        // Cleared only after the preparation, since the logout above may post a notice that does
        // not belong to the login under test.
        notifications_.clear();
        const Outcome outcome = loginWithSavedCredentials();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(TovrinAccountManager::shared().loginState(), TovrinAccountManager::loggedOut);
        // The whole list is compared. A 500 must leave it empty, while a refused account must give
        // exactly one logout notice, even though the login before it never succeeded.
        EXPECT_EQ(notifications_, c.sessionEnded ? std::vector<std::string>{TovrinDidLogOutNotification} : std::vector<std::string>{});
        // The hub keeps the account either way.
        EXPECT_EQ(TovrinConfiguration::shared().veltisControlEmail(), kEmail);
    }
    application.setTovrinAgent(wasAgent);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
}

// A cloud that answers garbage is not asked again at once: the periodic logins wait, longer after
// each failure; new credentials, a login with given ones or a success are not held back.
TEST_F(CloudLoginTests, PeriodicLoginsWaitAfterAFailure) {
    haveAccount();
    TovrinAccountManager& accounts = TovrinAccountManager::shared();
    const auto garbage = [&](int times) {
        // The assertion needs a function that returns nothing, and it leaves only this lambda when
        // it fails; the test itself goes on.
        ASSERT_TRUE(cloud_->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, "body": "garbage!", "times": )" +
                                    std::to_string(times) + "}}"));
    };
    // Two garbage answers are enough for the next three logins: the first saved login takes one,
    // the held-back login sends nothing, and the login with given credentials takes the other.
    garbage(2);
    EXPECT_FALSE(loginWithSavedCredentials().success);
    EXPECT_EQ(accounts.loginBackOffSeconds(), TovrinAccountManager::defaultLoginBackOff);

    std::optional<Error> heldBack;
    const Outcome refused = loginWithSavedCredentials(&heldBack);
    ASSERT_TRUE(heldBack);
    EXPECT_EQ(heldBack->code, TovrinAccountManager::errorLoginHeldBack);
    EXPECT_EQ(refused.calls, 0);
    // The count is still 1, so the held-back login was stopped inside the hub and not by the
    // cloud.
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u);

    // A login with given credentials goes; its failure doubles the wait.
    bool done = false;
    ASSERT_FALSE(accounts.loginWithEmail(std::string(kEmail), std::string(kPassword), std::nullopt,
                                         [&](bool, const std::optional<Error>&) { done = true; }));
    ASSERT_TRUE(waitFor([&] { return done; }));
    // The second failure in a row doubles the first step, although this login was not a periodic
    // one. Given credentials pass the wait, but their failure still counts towards it.
    EXPECT_EQ(accounts.loginBackOffSeconds(), 2 * TovrinAccountManager::defaultLoginBackOff);
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 2u);

    // The wait grows to its cap, from the first step the setting gives.
    TovrinConfiguration::setGroupSetting(Value(500.0), TovrinAccountManager::loginBackOffSetting);
    // Logging out starts the count of failures again. Without it the next failure would continue
    // the earlier series and would not give the first step of 500.
    accounts.logout();
    haveAccount();
    garbage(2);
    // The first failure waits 500 seconds. The second would double that to 1000, but the cap of
    // 900 holds, so 900 is expected.
    for (double expected : {500.0, 900.0}) {
        done = false;
        ASSERT_FALSE(accounts.loginWithEmail(std::string(kEmail), std::string(kPassword), std::nullopt,
                                             [&](bool, const std::optional<Error>&) { done = true; }));
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(accounts.loginBackOffSeconds(), expected);
    }
    TovrinConfiguration::removeSettingForKey(TovrinAccountManager::loginBackOffSetting);

    // Saved credentials that changed are tried at once; their success ends the wait.
    ASSERT_TRUE(cloud_->addUser(kEmail, "a new password", kToken, kCustomerId));
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "a new password");
    EXPECT_TRUE(loginWithSavedCredentials().success);
    EXPECT_EQ(accounts.loginBackOffSeconds(), 0);
    // A second login straight after the success shows that nothing is left of the wait: with the
    // credentials unchanged, only an ended wait lets it go.
    EXPECT_TRUE(loginWithSavedCredentials().success);
}

TEST_F(CloudLoginTests, AHubWithoutAnAccountSaysSoOnceAndAsksNothing) {
    LogCapture log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<Error> startError;
        EXPECT_EQ(loginWithSavedCredentials(&startError).calls, 0);
        ASSERT_TRUE(startError);
        EXPECT_EQ(startError->code, TovrinAccountManager::errorMissingCredentials);
    }
    // Three attempts were refused, but the list must hold exactly one level. The comparison checks
    // the number of lines and that the level is "info" at the same time.
    EXPECT_EQ(linesSaying(log.text(), "no cloud account"), std::vector<std::string>{"info"});
    EXPECT_TRUE(notifications_.empty());
    EXPECT_TRUE(cloud_->requests().empty());

    // Said again once an account came and went.
    haveAccount();
    EXPECT_TRUE(loginWithSavedCredentials().success);
    TovrinAccountManager::shared().logout();
    // The outcome does not matter here; this attempt is made only for the line it logs.
    loginWithSavedCredentials();
    // The captured log covers the whole test, so 2 is one line from the first three attempts and
    // one from after the logout.
    EXPECT_EQ(linesSaying(log.text(), "no cloud account").size(), 2u);
}

// A login with credentials given to it stores them once it succeeds; one with the stored ones
// leaves the store alone, so a password changed while it was under way stays.
TEST_F(CloudLoginTests, OnlyALoginWithNewCredentialsStoresThem) {
    haveAccount();
    ASSERT_TRUE(cloud_->addUser("grace@example.org", "cobol", "token-of-grace", "c-1906"));
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    bool done = false, succeeded = false;
    // The address differs from the one saved above, so the checks below can tell stored
    // credentials from those that were there before.
    ASSERT_FALSE(TovrinAccountManager::shared().loginWithEmail(std::string("grace@example.org"), std::string("cobol"), std::nullopt,
                                                               [&](bool success, const std::optional<Error>&) {
                                                                   done = true;
                                                                   succeeded = success;
                                                               }));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(configuration.veltisControlEmail(), "grace@example.org");
    EXPECT_EQ(configuration.veltisControlPassword(), "cobol");

    // The answer comes on the main loop, which runs only in the wait: the change is made before it.
    Outcome outcome;
    done = false;
    ASSERT_FALSE(TovrinAccountManager::shared().loginWithSavedCredentials([&](bool success, const std::optional<Error>&) {
        done = true;
        outcome.success = success;
    }));
    // Made between the start of the login and the wait for its answer. A login that wrote back
    // what it started with would put "cobol" in the store again, and the last check would fail.
    configuration.setVeltisControlEmail(std::string("grace@example.org"), std::string("changed-meanwhile"));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(configuration.veltisControlPassword(), "changed-meanwhile");
}

TEST_F(CloudLoginTests, RegistrationLogsTheNewUserIn) {
    bool called = false;
    bool succeeded = false;
    ASSERT_FALSE(TovrinAccountManager::shared().registerWithEmail("grace@example.org", "Grace", "Hopper", "cobol",
                                                                  [&](bool success, const std::optional<Error>&) {
                                                                      called = true;
                                                                      succeeded = success;
                                                                  }));
    // The completion is reported after the new user is logged in, not just registered, so the
    // session, the account and the saved password can be checked without a separate login.
    ASSERT_TRUE(waitFor([&] { return called; }));
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(TovrinAccountManager::shared().isLoggedIn());
    EXPECT_EQ(TovrinAccountManager::shared().account()->lastName, "Hopper");
    EXPECT_EQ(TovrinConfiguration::shared().veltisControlPassword(), "cobol");
    const auto registrations = cloud_->requests("/api/v1/auth/register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_NE(registrations[0].json.find(R"("first_name":"Grace")"), std::string::npos);
}

TEST_F(CloudLoginTests, LogoutForgetsTheSessionAndAnnouncesOnlyAChange) {
    haveAccount();
    ASSERT_TRUE(loginWithSavedCredentials().success);
    // Drops the login notice, so the list below holds only what the two logouts post.
    notifications_.clear();
    // The result says whether anything changed: true for the logout that ends the session, false
    // for the one that finds none. Only the first posts a notice.
    EXPECT_TRUE(TovrinAccountManager::shared().logout());
    EXPECT_FALSE(TovrinAccountManager::shared().logout());
    EXPECT_EQ(notifications_, std::vector<std::string>{TovrinDidLogOutNotification});
    EXPECT_FALSE(TovrinAccountManager::shared().isLoggedIn());
    EXPECT_FALSE(TovrinAccountManager::authToken());
    EXPECT_FALSE(TovrinAccountManager::customerId());
    EXPECT_FALSE(TovrinConfiguration::shared().haveVeltisControlCredentials());
}

TEST_F(CloudLoginTests, NoSecretGoesToACloudWhoseCertificateNamesAnotherHost) {
    // The fixture's usual cloud is stopped before another one takes its place in the same member.
    cloud_.reset();
    startCloud(/*presentOtherHostName=*/true);
    // A skip raised inside startCloud returns only from that function, so the test has to check
    // for it and leave by itself.
    if (IsSkipped()) return;
    haveAccount();
    const Outcome outcome = loginWithSavedCredentials();
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    // The domain is the connection's and not the cloud's: the attempt fails in the TLS handshake,
    // before any HTTP request is written.
    EXPECT_EQ(outcome.error->domain, "URLConnection");
    EXPECT_TRUE(cloud_->requests().empty());  // the password never left the hub
}

TEST_F(CloudLoginTests, ABadAuthenticationAnswerLogsInOnceAndRepeatsTheRequestOnce) {
    haveAccount();
    // Not logged in: the request is refused, the wrapper logs in and the repeat succeeds.
    int retries = 0, errors = 0;
    // Just one of the two blocks should run: the first repeats the request after a login, the
    // second is the caller's error path. Counting both shows a missing call as well as a double
    // one.
    TovrinCloud::shared().reattemptAfterLoggingIn([&] { ++retries; }, [&] { ++errors; });
    ASSERT_TRUE(waitFor([&] { return retries + errors > 0; }, 30));
    // The condition is never true, so this just runs the main loop for another 0.3 seconds. A
    // second call that came late would then be counted before the checks.
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(errors, 0);

    // The saved password no longer works: the caller's error path runs once.
    TovrinAccountManager::shared().logout();
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "changed elsewhere");
    retries = errors = 0;
    TovrinCloud::shared().reattemptAfterLoggingIn([&] { ++retries; }, [&] { ++errors; });
    ASSERT_TRUE(waitFor([&] { return retries + errors > 0; }, 30));
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(errors, 1);
}

TEST_F(CloudLoginTests, AReattemptWaitsForTheLoginUnderWay) {
    haveAccount();
    // Started and left under way, so that the reattempt below finds a login in progress and has to
    // join it.
    ASSERT_FALSE(TovrinAccountManager::shared().loginWithSavedCredentials(nullptr));
    int retries = 0, errors = 0;
    TovrinCloud::shared().reattemptAfterLoggingIn([&] { ++retries; }, [&] { ++errors; });
    ASSERT_TRUE(waitFor([&] { return retries + errors > 0; }, 30));
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u);  // no second login

    // A login that never ends: the wait times out and, logged out, the error path runs.
    TovrinAccountManager::shared().logout();
    // Shortened so that the timeout falls well inside the 5 seconds which the test waits.
    TovrinCloud::shared().setReattemptWaitSeconds(0.5);
    // The state is set by hand with no login behind it, so no answer can ever end it and only the
    // timeout can.
    TovrinAccountManager::shared().setLoginState(TovrinAccountManager::loggingIn);
    retries = errors = 0;
    TovrinCloud::shared().reattemptAfterLoggingIn([&] { ++retries; }, [&] { ++errors; });
    ASSERT_TRUE(waitFor([&] { return retries + errors > 0; }, 5));
    EXPECT_EQ(errors, 1);
    // The manager is shared, and a state left at logging in would make later logins in this
    // process be refused as already in progress.
    TovrinAccountManager::shared().setLoginState(TovrinAccountManager::loggedOut);
}

TEST(TovrinCloudErrors, CloudErrorBodies) {
    struct Case {
        const char* json;
        bool isError;
        std::int64_t code;
        const char* description;
    } cases[] = {
        {R"({"message": "Nope"})", true, 0, "Nope"},
        {R"({"statusCode": 401})", true, 401, ""},
        {R"({"statusCode": 409, "message": "Conflict"})", true, 409, "Conflict"},
        {R"({"configs": []})", false, 0, ""},
        {R"({"statusCode": "401"})", false, 0, ""},  // a status that is not a number counts as absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The length comes from strlen, so the parser gets the text without its terminating zero.
        const Value json = JSONSerialization::JSONObjectWithData(Bytes(c.json, c.json + std::strlen(c.json)));
        // Either field alone makes an error, and the other gets a default: a message without a
        // status has code 0, and a status without a message has an empty description. With neither
        // usable there is no error at all.
        const std::optional<Error> error = TovrinCloud::errorFromJSONDictionary(json);
        ASSERT_EQ(error.has_value(), c.isError);
        if (!error) continue;
        EXPECT_EQ(error->domain, "TovrinCloud");
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->description, c.description);
    }
    EXPECT_TRUE(TovrinCloud::isBadAuthError(TovrinCloud::errorFromReport(401, 0)));
    EXPECT_FALSE(TovrinCloud::isBadAuthError(std::nullopt));
    // The number alone is not enough: 401 counts as bad authentication only in the cloud's own
    // error domain. A connection error with the same code must not lead to a login.
    EXPECT_FALSE(TovrinCloud::isBadAuthError(Error("URLConnection", 401, "")));
    EXPECT_EQ(TovrinCloud::configNotFoundError("U-1").description, "Config not found: U-1");
}

TEST(TovrinCloudErrors, SessionCookieOfTheAnswer) {
    struct Case {
        const char* field;
        const char* value;  // nullptr: no session cookie
    } cases[] = {
        {"a=s1; Path=/; Secure; HttpOnly", "s1"},
        {"b=1; Path=/", nullptr},
        {"b=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT, a=s2; Path=/", "s2"},
        {"a=s3; Domain=cloud.example.org", "s3"},
        {"a=s4; Domain=evil.example", nullptr},  // set for another site
        {"a=s5; Domain=.example.org", "s5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The host decides which domains are accepted. "cloud.example.org" lies within
        // ".example.org", so s5 is kept, while "evil.example" does not cover it and s4 is dropped.
        // In the row with s2 two cookies share one field, and the date has a comma of its own, so
        // cutting at each comma would be wrong.
        const auto cookie = TovrinCloud::sessionCookieFromSetCookieFields({c.field}, "cloud.example.org");
        ASSERT_EQ(cookie.has_value(), c.value != nullptr);
        if (cookie) {
            EXPECT_EQ(cookie->stringForKey("Value"), c.value);
        }
    }
}

TEST(TovrinCloudErrors, PermissionListsSkipIncompleteElements) {
    const char* text = R"([{"user": {"customer_id": "c-1", "email": "a@x"}, "permission": {"read": 1}},
                           {"user": {"customer_id": "c-2"}},
                           {"permission": {"write": 1}},
                           {"user": {"customer_id": "c-3", "email": "c@x"}, "permission": {"owner": 1}}])";
    const Value json = JSONSerialization::JSONObjectWithData(Bytes(text, text + std::strlen(text)));
    const auto permissions = TovrinCloud::userPermissionsFromJSONArray(json);
    // Of the four elements the second has no permission and the third no user. Both are left out
    // without failing the list, and the first and fourth keep their order.
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0].email(), "a@x");
    EXPECT_EQ(permissions[1].email(), "c@x");
    // JSON of the wrong kind gives an empty list, so callers can loop over the result without
    // checking the type first.
    EXPECT_TRUE(TovrinCloud::userPermissionsFromJSONArray(Value("not an array")).empty());
}

TEST(TovrinCloudErrors, URLsFollowTheSettings) {
    // With no host or port set the defaults apply, and the port is written out even though 443 is
    // the usual one for https.
    EXPECT_EQ(TovrinCloud::urlWithPath("/api/v1/auth/login"), "https://cloud.tovrin.com:443/api/v1/auth/login");
    TovrinConfiguration::setGroupSetting(Value("10.1.2.3"), TovrinSettingCloudHost);
    TovrinConfiguration::setGroupSetting(Value(std::int64_t{8443}), TovrinSettingCloudPort);
    EXPECT_EQ(TovrinCloud::agentURLForHomeUUID("H-1"), "https://10.1.2.3:8443/api/v1/registry/home/H-1/agent");
    // The settings outlive this test, and it has no fixture to restore them, so it removes both
    // itself.
    TovrinConfiguration::removeSettingForKey(TovrinSettingCloudHost);
    TovrinConfiguration::removeSettingForKey(TovrinSettingCloudPort);
}

// A request still under way when the process exits (here: a TLS handshake the peer never answers)
// ends with the cloud's thread before OpenSSL is torn down: no double free, no TLS object left
// behind for LeakSanitizer. Run in a child process, which exits through its exit handlers.
void tovrinCloudExitWithARequestUnderWay() {
    LoopbackListener silent;
    TovrinCloud::Request request;
    // A complete URL is given in place of a path, which leads the request to the silent listener
    // without touching the host and port settings.
    request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/auth/login";
    request.authenticated = false;
    request.operation = "exitTest";
    // Each way to go wrong has its own exit code: 2 if an answer arrives after all, 3 if the
    // request does not start. _Exit skips the exit handlers, so a failure there cannot hide the
    // code.
    if (TovrinCloud::shared().send(std::move(request), [](const TovrinCloud::Report&) { std::_Exit(2); })) std::_Exit(3);
    RunLoop::main().runForInterval(0.3);  // the handshake is under way on the cloud's thread
    // exit runs the exit handlers, which are what is tested here, but does not destroy this
    // function's locals. The listener therefore stays open, and the handshake is still waiting
    // when the cloud's thread is ended.
    std::exit(0);
}

TEST(TovrinCloudExit, ARequestUnderWayEndsCleanlyWithTheProcess) {
    // In this style the child starts the test program anew and runs only this test, instead of
    // going on from a fork of a process that may already have other threads. Forking with threads
    // running could leave locks held for good in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // How far the handshake has got at exit depends on timing, so the child is run three times.
    for (int run = 0; run < 3; ++run) EXPECT_EXIT(tovrinCloudExitWithARequestUnderWay(), testing::ExitedWithCode(0), "");
}

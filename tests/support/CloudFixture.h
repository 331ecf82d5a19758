#pragma once
// CloudFixture (header only, for test programs from remoteaccess up): a test whose hub talks to the
// fake cloud (tests/support/FakeCloud) and to nothing else: the cloud settings point at the fake,
// verified TLS trusts the tests' CA only, the session starts logged out, and all of it is put back
// afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config/TovrinConfiguration.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "support/FakeCloud.h"

class CloudFixture : public ::testing::Test {
protected:
    static constexpr const char* kEmail = "ada@example.org";
    static constexpr const char* kPassword = "correct horse battery";
    static constexpr const char* kToken = "token-7f3a9c";
    static constexpr const char* kCustomerId = "c-1815";

    void SetUp() override { startCloud(false); }

    void startCloud(bool presentOtherHostName) {
        std::string whyNot;
        cloud_ = FakeCloud::start(&whyNot, presentOtherHostName);
        if (!cloud_) GTEST_SKIP() << whyNot;
        TovrinConfiguration::setGroupSetting(Value("127.0.0.1"), TovrinSettingCloudHost);
        TovrinConfiguration::setGroupSetting(Value(static_cast<std::int64_t>(cloud_->port())), TovrinSettingCloudPort);
        URLConnection::setTrustedCertificatesFile(cloud_->caFile());
        TovrinAccountManager::shared().logout();
        TovrinCloud::shared().setReattemptWaitSeconds(30);
    }

    void TearDown() override {
        TovrinAccountManager::shared().cancelCurrentLoginAttempt();
        TovrinAccountManager::shared().logout();
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudHost);
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudPort);
        URLConnection::setTrustedCertificatesFile("");
        cloud_.reset();
    }

    // The fake knows the account; the hub has its e-mail and password saved.
    void haveAccount() {
        ASSERT_TRUE(cloud_->addUser(kEmail, kPassword, kToken, kCustomerId));
        TovrinConfiguration::shared().setVeltisControlEmail(kEmail, kPassword);
    }

    struct Outcome {
        int calls = 0;
        bool success = false;
        std::optional<Error> error;
    };
    // Logs in with the saved credentials and runs the main loop until the answer (and a little
    // more, so that a second report would be seen).
    Outcome loginWithSavedCredentials(std::optional<Error>* startError = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        std::optional<Error> started = TovrinAccountManager::shared().loginWithSavedCredentials(
            [outcome](bool success, const std::optional<Error>& error) {
                ++outcome->calls;
                outcome->success = success;
                outcome->error = error;
            });
        if (startError) *startError = started;
        if (!started) {
            waitFor([&] { return outcome->calls > 0; }, 30);
            waitFor([] { return false; }, 0.3);
        }
        return *outcome;
    }

    // Runs the main run loop (where the hub's cloud work happens) until `done` or the timeout.
    static bool waitFor(const std::function<bool()>& done, double timeout = 10) { return RunLoop::main().runUntil(done, timeout); }

    std::unique_ptr<FakeCloud> cloud_;
};

// The TLS identity of the web service: a new one is named "Veltis Sync" and names nothing of the
// host; one that exists is kept as it is (handsets pinned it); a client pins the key the way
// docs/API.md shows, whatever address it reaches the hub at. openssl and curl are the peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/AtomicFile.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The subject and alternative names of the certificate the TLS port presents in a handshake.
std::string presentedNames(std::uint16_t port) {
    return NetworkNamespace::shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " </dev/null 2>/dev/null | openssl x509 -noout -subject -ext subjectAltName")
        .output;
}

// The key's pin as docs/API.md takes it off the hub's certificate.
std::string keyPin(const std::string& certificateFile) {
    std::string pin = NetworkNamespace::shell("openssl x509 -in '" + certificateFile +
                            "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64")
                          .output;
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    return "sha256//" + pin;
}

class WebServiceIdentityTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"openssl", "curl"}, &whyNot)) GTEST_SKIP() << whyNot;
        // As the agent does at its start: a client that drops the handshake (a pin that does not
        // match) makes the server's next write fail, not end the process.
        previousPipeHandler_ = std::signal(SIGPIPE, SIG_IGN);
        TovrinWebServiceIdentity::removeIdentity();
    }
    void TearDown() override {
        if (service_) service_->stopListening();
        TovrinWebServiceIdentity::removeIdentity();
        if (previousPipeHandler_ != SIG_ERR) std::signal(SIGPIPE, previousPipeHandler_);
    }

    std::uint16_t listen() {
        service_ = TovrinWebService::make();
        const auto tls = service_->startListeningOnPort(0, true);
        EXPECT_TRUE(tls && tls->isListening());
        return tls ? tls->listenPort() : 0;
    }

    std::shared_ptr<TovrinWebService> service_;
    void (*previousPipeHandler_)(int) = SIG_ERR;
};

}  // namespace

TEST_F(WebServiceIdentityTests, ANewIdentityIsNamedVeltisSyncAndNamesNothingOfTheHost) {
    const std::uint16_t port = listen();
    const std::string names = presentedNames(port);
    EXPECT_NE(names.find("subject=CN = Veltis Sync"), std::string::npos) << names;
    EXPECT_NE(names.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << names;
    const std::string host = hostName();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(names.find(host), std::string::npos) << names;
    const std::string text = NetworkNamespace::shell("openssl x509 -noout -text -in '" + TovrinWebServiceIdentity::certificateFile() + "'").output;
    EXPECT_EQ(text.find(host), std::string::npos) << text;
}

// A handset pins the key: curl's --pinnedpubkey with the pin taken as docs/API.md says. A pin of
// another key fails the handshake.
TEST_F(WebServiceIdentityTests, AClientPinsTheHubsKey) {
    const std::uint16_t port = listen();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upnp/Tovrin.xml";
    const std::string pin = keyPin(TovrinWebServiceIdentity::certificateFile());
    ASSERT_EQ(pin.size(), std::string("sha256//").size() + 44) << pin;
    const auto pinned = NetworkNamespace::run({"/usr/bin/env", "curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--pinnedpubkey", pin, url});
    EXPECT_TRUE(pinned.succeeded()) << pinned.output;
    EXPECT_NE(pinned.output, "000") << pinned.output;
    const std::string otherPin = "sha256//" + std::string(43, 'A') + "=";
    const auto refused = NetworkNamespace::run({"/usr/bin/env", "curl", "-s", "-k", "-o", "/dev/null", "--pinnedpubkey", otherPin, url});
    EXPECT_EQ(refused.status, 90) << refused.output;  // CURLE_SSL_PINNEDPUBKEYNOTMATCH
}

// An identity made by an earlier version (named after the host) stays: its files are not touched
// and the TLS port presents it.
TEST_F(WebServiceIdentityTests, AnExistingIdentityIsKept) {
    const std::string certificate = TovrinWebServiceIdentity::certificateFile();
    const std::string key = TovrinWebServiceIdentity::privateKeyFile();
    std::filesystem::create_directories(std::filesystem::path(certificate).parent_path());
    const auto made = NetworkNamespace::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Tovrin Agent attic' -addext "
                            "'subjectAltName=DNS:localhost,DNS:attic,DNS:attic.local,IP:127.0.0.1' -keyout '" +
                            key + "' -out '" + certificate + "' 2>&1");
    ASSERT_TRUE(made.succeeded()) << made.output;
    const auto certificateBefore = AtomicFile::read(certificate);
    const auto keyBefore = AtomicFile::read(key);
    ASSERT_TRUE(certificateBefore && keyBefore);

    EXPECT_TRUE(TovrinWebServiceIdentity::ensureIdentity());
    const std::uint16_t port = listen();
    EXPECT_EQ(AtomicFile::read(certificate), certificateBefore);
    EXPECT_EQ(AtomicFile::read(key), keyBefore);
    const std::string names = presentedNames(port);
    EXPECT_NE(names.find("subject=CN = Tovrin Agent attic"), std::string::npos) << names;

    // A reset makes a new one, with the fixed name.
    EXPECT_TRUE(TovrinWebServiceIdentity::generateNewIdentity());
    EXPECT_NE(presentedNames(port).find("subject=CN = Veltis Sync"), std::string::npos);
}

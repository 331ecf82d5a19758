// Devices that demand a client certificate: the controller presents the one shipped among the
// application's resources, checked by `openssl s_server -Verify 1` on loopback.
#include <fstream>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "devices/CommandController.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

namespace {

// Answers for just two names of type pem and gives nullopt for everything else. Both answers are
// file paths: crt-t is one file with certificate and key together, and crt-t-ca is the device's
// own certificate, which is self-signed and so its own issuer.
struct CertificateResources : TovrinCoreResources {
    std::string certificate;  // certificate and key in one PEM file
    std::string authority;
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const override {
        if (type != "pem") return std::nullopt;
        if (name == "crt-t") return certificate;
        if (name == "crt-t-ca") return authority;
        return std::nullopt;
    }
    std::optional<std::string> gcmFileName() const override { return std::nullopt; }
};

class ClientCertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isProgramAvailable("openssl")) GTEST_SKIP() << "openssl is not installed";
        const std::string folder = LocalServers::makeDirectory("client-certificates");
        std::string whyNot;
        authority_ = makeSelfSignedCertificate(folder, "ca", "Test Devices CA", "", &whyNot, true);
        ASSERT_TRUE(authority_) << whyNot;
        client_ = makeSignedCertificate(folder, "client", *authority_, "tovrin-hub-client", "", &whyNot);
        ASSERT_TRUE(client_) << whyNot;
        server_ = makeSelfSignedCertificate(folder, "device", "device.local", "IP:127.0.0.1", &whyNot);
        ASSERT_TRUE(server_) << whyNot;
        combined_ = folder + "/client-combined.pem";
        std::ofstream out(combined_);
        // Certificate first, then key. The file is sure to be complete only once out is destroyed
        // at the end of SetUp, so nothing may read it earlier in this method.
        out << std::ifstream(client_->certificateFile).rdbuf() << std::ifstream(client_->keyFile).rdbuf();
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", "MRPC-CS"}, {"brand", "Test"}, {"cat", "DVR"}, {"type", 18}, {"method", "mindrpc"},
             {"codes", Value(Dictionary::make({{"GUIDE", "keyEventSend\n\n{\"event\":\"guide\"}"}}))}}))}))));
    }
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        // The application object is shared between tests: resources left in place would give the
        // test that runs without a certificate one to present.
        TovrinApplication::shared().setResources(nullptr);
        runFor(0.01);
    }

    // Starts a server that insists on a certificate signed by the test authority, sends one command
    // to it, and returns the server's transcript.
    std::string sendToVerifyingServer(bool withResources) {
        if (withResources) {
            auto resources = std::make_shared<CertificateResources>();
            resources->certificate = combined_;
            resources->authority = server_->certificateFile;
            TovrinApplication::shared().setResources(resources);
        }
        std::string whyNot;
        // With -Verify the server demands a client certificate and ends the handshake when none
        // comes; -CAfile names the authority it checks that certificate against.
        auto server = startOpenSSLServer(*server_, {"-Verify", "1", "-CAfile", authority_->certificateFile}, &whyNot);
        EXPECT_TRUE(server) << whyNot;
        if (!server) return "";
        const Dictionary record = Dictionary::make({{"uuid", "DEV-MRPC"}, {"method", "mindrpc"}, {"address", "127.0.0.1"},
                                                    {"port", server->port}, {"codesetuuid", "MRPC-CS"}, {"tsn", "TSN1"}});
        RecordingDelegate delegate;
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendRawCommand(Value("keyEventSend\n\n{\"event\":\"guide\"}"), Value(), Value(), std::string("GUIDE"), record, {},
                                   Dictionary::make(), Dictionary::make());
        // The text to wait for depends on the outcome, as a refused session shows no command. The
        // result of the wait is not checked: after five seconds the transcript is returned as it
        // stands, and the caller's expectations print it.
        const std::string expected = withResources ? "MRPC/2" : "did not return a certificate";
        runUntil([&] { return server->process->output().find(expected) != std::string::npos; }, 5.0);
        // The delegate is a local of this method, so the controller lets go of it before it is
        // destroyed.
        controller->detach();
        return server->process->output();
    }

    std::optional<TLSCertificate> authority_, client_, server_;
    std::string combined_;
};

TEST_F(ClientCertificateTest, TheShippedCertificateIsPresentedAndAccepted) {
    const std::string transcript = sendToVerifyingServer(true);
    // The subject name shows that the certificate arrived, MRPC/2 that the command came through
    // after the handshake.
    EXPECT_NE(transcript.find("tovrin-hub-client"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("MRPC/2"), std::string::npos) << transcript;
}

TEST_F(ClientCertificateTest, WithoutOneTheDeviceRefusesTheSessionAndNothingIsSent) {
    const std::string transcript = sendToVerifyingServer(false);
    EXPECT_NE(transcript.find("did not return a certificate"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("MRPC/2"), std::string::npos) << transcript;
}

}  // namespace

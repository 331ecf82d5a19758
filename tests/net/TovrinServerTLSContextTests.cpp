// The session tickets of a server context against openssl s_client: a ticket resumes while the key
// that sealed it is the current or the previous one, and no longer once two newer keys were made.
// The keys' clock is stepped by the test; the server is a plain OpenSSL accept on the context.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/TovrinServerTLSContext.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"

namespace {

class ServerTLSContextTickets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isProgramAvailable("openssl")) GTEST_SKIP() << "openssl is not installed";
        // The server's close notice may find s_client gone: a failed write, not the end of the process.
        previousPipeHandler_ = std::signal(SIGPIPE, SIG_IGN);
        std::string whyNot;
        certificate_ = makeSelfSignedCertificate(directory_, "server", "localhost", "DNS:localhost,IP:127.0.0.1", &whyNot);
        ASSERT_TRUE(certificate_) << whyNot;
        Error error;
        context_ = TovrinServerTLSContext::contextWithFiles(certificate_->certificateFile, certificate_->keyFile, "", &error,
                                                            {.keyLifetime = kKeyLifetime, .clock = [this] { return now_.load(); }});
        ASSERT_TRUE(context_) << error.description;
    }

    void TearDown() override {
        if (previousPipeHandler_ != SIG_ERR) std::signal(SIGPIPE, previousPipeHandler_);
    }

    // One handshake of s_client with `options`, served on the context; what s_client printed.
    std::string handshake(const std::string& options) {
        std::thread server([this] {
            const int fd = listener_.accept(30);
            if (fd < 0) return;
            SSL* ssl = SSL_new(context_->nativeHandle());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        });
        const auto result = NetworkNamespace::run(
            {"/bin/sh", "-c",
             "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(listener_.port()) + " " + options + " </dev/null 2>&1"});
        server.join();
        return result.output;
    }

    static constexpr double kKeyLifetime = 3600;
    std::string directory_ = std::getenv("TOVRIN_HOME");
    std::string session_ = directory_ + "/ticket-session.pem";
    std::optional<TLSCertificate> certificate_;
    std::shared_ptr<const TovrinServerTLSContext> context_;
    std::atomic<double> now_{1000};
    LoopbackListener listener_;
    void (*previousPipeHandler_)(int) = SIG_ERR;
};

}  // namespace

TEST_F(ServerTLSContextTickets, ATicketResumesUntilTwoNewerKeysWereMade) {
    const std::string first = handshake("-tls1_2 -sess_out " + session_);
    ASSERT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
    ASSERT_NE(first.find("TLS session ticket lifetime hint"), std::string::npos) << first;

    struct Step {
        double after;  // seconds the clock moves first
        const char* expected;
    } steps[] = {
        {0, "Reused, TLSv1.2"},                         // sealed by the current key
        {kKeyLifetime - 1, "Reused, TLSv1.2"},          // still the current key
        {1, "Reused, TLSv1.2"},                         // a new key: the ticket's is the previous one
        {kKeyLifetime - 1, "Reused, TLSv1.2"},
        {1, "New, TLSv1.2"},                            // a second new key: the ticket's is wiped
    };
    for (const Step& step : steps) {
        now_ = now_ + step.after;
        const std::string output = handshake("-tls1_2 -sess_in " + session_);
        EXPECT_NE(output.find(step.expected), std::string::npos) << "at " << now_.load() << "\n" << output;
    }
}

// A hub that saw no handshake for two key lifetimes keeps no key that sealed a ticket before.
TEST_F(ServerTLSContextTickets, AKeyIdleForTwoLifetimesOpensNothing) {
    const std::string first = handshake("-tls1_2 -sess_out " + session_);
    ASSERT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
    now_ = now_ + 2 * kKeyLifetime;
    const std::string later = handshake("-tls1_2 -sess_in " + session_);
    EXPECT_NE(later.find("New, TLSv1.2"), std::string::npos) << later;
    // A ticket sealed now resumes again.
    const std::string fresh = handshake("-tls1_2 -sess_out " + session_);
    ASSERT_NE(fresh.find("New, TLSv1.2"), std::string::npos) << fresh;
    EXPECT_NE(handshake("-tls1_2 -sess_in " + session_).find("Reused, TLSv1.2"), std::string::npos);
}

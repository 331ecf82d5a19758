// URLConnection against real servers: TLS trust (self-signed device, verified chain and host name,
// SNI, pinned key), nginx's chunked and gzip replies, lighttpd's Digest authentication, and an
// object store that checks the request signatures.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/TovrinLog.h"
#include "net/URLConnection.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "support/FakeURLConnectionHost.h"
#include "support/LocalServers.h"
#include "support/URLConnectionTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Diagnostics on or off for the log and for the HTTP client's traces, as the hub's switch sets both.
void setDiagnostics(FakeURLConnectionHost& host, bool on) {
    // Both flags live outside the test body's control flow, so a test that turns them on has to
    // turn them off itself, before its expectations can end it early.
    host.diagnostics = on;
    TovrinLogGate::diagnostics = on ? 1 : 0;
}

// A file that cannot be opened reads as an empty string, not as an error. A search that expects no
// match would then pass, so such a test must first find something it knows to be there.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Opening a stream does not create directories, so the parents come first. An existing file is
// replaced.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// --- TLS trust ----------------------------------------------------------------------------------

class URLConnectionTLSTest : public ::testing::Test {
protected:
    // The three servers start once for the whole suite, because each is a process-level resource
    // that the tests only read from. The trust file goes in last and applies to every connection
    // made afterwards that does not choose otherwise.
    static void SetUpTestSuite() {
        certificates_ = LocalServers::certificates(&whyNot_);
        // Returning here leaves all three server pointers null, which is what makes SetUp skip
        // each test with the reason in whyNot_.
        if (!certificates_) return;
        trusted_ = LocalServers::startTestServer(std::make_pair(certificates_->serverCertificate, certificates_->serverKey), &whyNot_);
        selfSigned_ = LocalServers::startTestServer(
            std::make_pair(certificates_->selfSignedCertificate, certificates_->selfSignedKey), &whyNot_);
        otherHost_ = LocalServers::startTestServer(
            std::make_pair(certificates_->otherHostCertificate, certificates_->otherHostKey), &whyNot_);
        URLConnection::setTrustedCertificatesFile(certificates_->caCertificate);
    }
    static void TearDownTestSuite() {
        // The trust file is set through a static call and would outlive this fixture, so the test
        // CA is taken out again before other suites run.
        URLConnection::setTrustedCertificatesFile("");
        trusted_.reset();
        selfSigned_.reset();
        otherHost_.reset();
    }
    // The tests dereference all three servers without checking, so one that did not start skips
    // them all.
    void SetUp() override {
        if (!trusted_ || !selfSigned_ || !otherHost_) GTEST_SKIP() << whyNot_;
    }

    // A plain pointer: the certificates belong to LocalServers, and the fixture only borrows them.
    // The servers below are owned and end with reset().
    static inline const TestCertificates* certificates_ = nullptr;
    static inline std::unique_ptr<LocalServer> trusted_, selfSigned_, otherHost_;
    static inline std::string whyNot_;
};

TEST_F(URLConnectionTLSTest, ADeviceLinkThatSaysUncheckedAcceptsSelfSignedPeers) {
    // These are the two servers that a verified fetch refuses in
    // OtherHostsAreVerifiedByChainAndName, so success here can only come from unchecked().
    for (LocalServer* server : {selfSigned_.get(), otherHost_.get()}) {
        const FetchResult result = fetch(requestFor(server->url("/hello")), FetchOptions().unchecked());
        EXPECT_EQ(result.error, 0u);
        EXPECT_EQ(text(result.body), "hello");
    }
}

TEST_F(URLConnectionTLSTest, WithoutAWordTheConnectionVerifiesEvenALoopbackName) {
    // "localhost" resolves to a loopback address: that must not switch the check off, or a spoofed
    // DNS answer on the home network would.
    EXPECT_EQ(fetch(requestFor(selfSigned_->urlWithHost("localhost", "/hello"))).error, URLConnectionErrorSSLConnect);
    // The same server reached by its address instead of a name is refused too: neither form of a
    // loopback host earns an exception.
    EXPECT_EQ(fetch(requestFor(selfSigned_->url("/hello"))).error, URLConnectionErrorSSLConnect);
    // This is the control: the same name and default options succeed with a certificate from the
    // test CA, so the refusals above come from the certificate and not from resolving the name.
    EXPECT_EQ(fetch(requestFor(trusted_->urlWithHost("localhost", "/hello"))).error, 0u);
}

TEST_F(URLConnectionTLSTest, OtherHostsAreVerifiedByChainAndName) {
    const FetchOptions verified = FetchOptions().withPeerTrust(URLConnection::PeerTrust::Verified);
    const FetchResult good = fetch(requestFor(trusted_->urlWithHost("localhost", "/echo")), verified);
    // The body is parsed as JSON next, so there is no point in going on without a good reply.
    ASSERT_EQ(good.error, 0u);
    // The server name travels in the handshake.
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(good.body).objectForKey("servername").asString(), "localhost");
    EXPECT_EQ(fetch(requestFor(trusted_->url("/hello")), verified).error, 0u);  // IP address in the certificate

    // The first server fails on the chain and the second is there for the name. Both give the same
    // error code, so a caller cannot tell the two causes apart by it.
    EXPECT_EQ(fetch(requestFor(selfSigned_->urlWithHost("localhost", "/hello")), verified).error,
              URLConnectionErrorSSLConnect);
    EXPECT_EQ(fetch(requestFor(otherHost_->urlWithHost("localhost", "/hello")), verified).error,
              URLConnectionErrorSSLConnect);
}

// The trust goes from the CA to the self-signed certificate and back, and both servers are tried
// along the way. A context kept beyond its trust setup would show as a success where line by line
// a refusal is expected, or the reverse.
TEST_F(URLConnectionTLSTest, EachNewConnectionFollowsTheTrustInForce) {
    // Connections share one TLS context per trust setup: a change of trust must reach the next one.
    const URLRequest good = requestFor(trusted_->urlWithHost("localhost", "/hello"));
    EXPECT_EQ(fetch(good).error, 0u);
    URLConnection::setTrustedCertificatesFile(certificates_->selfSignedCertificate);  // the test CA is no longer trusted
    EXPECT_EQ(fetch(good).error, URLConnectionErrorSSLConnect);
    const URLRequest selfSigned = requestFor(selfSigned_->url("/hello"));
    EXPECT_EQ(fetch(selfSigned).error, 0u);  // its own certificate is the trust now
    // Putting the CA back is part of the test, and the rest of the suite relies on it as well.
    URLConnection::setTrustedCertificatesFile(certificates_->caCertificate);
    EXPECT_EQ(fetch(selfSigned).error, URLConnectionErrorSSLConnect);
    EXPECT_EQ(fetch(good).error, 0u);
    EXPECT_EQ(fetch(good).error, 0u);  // a second connection on the same context
}

// The first connection of a trust setup has the trusted certificates read off the loop: here they
// come through a pipe, which the loop itself fills once the reader has it open. Were they read on the
// loop, it could never do so; a thread then fills the pipe after a while, and the test fails
// instead of hanging.
TEST_F(URLConnectionTLSTest, TheTrustedCertificatesAreReadOffTheLoop) {
    // The process id keeps parallel runs apart. A pipe left behind by an earlier process with the
    // same id is removed first, because mkfifo fails when the path exists.
    const fs::path pipe = fs::temp_directory_path() / ("tovrin-trust-" + std::to_string(::getpid()) + ".pem");
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // This path has not been used before, so the next connection meets a new trust setup and has
    // to read it.
    URLConnection::setTrustedCertificatesFile(pipe.string());
    const std::string certificates = readFile(certificates_->caCertificate);
    // Whoever exchanges this to true first does the writing. It is atomic because the timer on the
    // loop and the rescue thread both try.
    std::atomic<bool> handedOver{false};
    // Written only by the timer callback on the main loop and read after the fetch, so a plain
    // bool is enough.
    bool handedOverByTheLoop = false;
    // The timer tries every 10 ms, and it can only fire while the main loop is free. That is the
    // point of the test: a loop stuck reading the pipe would never get here.
    auto handOver = Timer::scheduledTimer(RunLoop::main(), 0.01, true, [&](Timer& timer) {
        // Opening a pipe for writing without blocking fails as long as nobody reads it, so a
        // negative result means "try again at the next tick".
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until a reader has it open
        if (fd < 0) return;
        if (!handedOver.exchange(true)) {
            // A non-blocking write may take only part of the data, so the full size is compared.
            // Closing the descriptor afterwards gives the reader its end of file.
            handedOverByTheLoop = ::write(fd, certificates.data(), certificates.size()) == static_cast<ssize_t>(certificates.size());
        }
        ::close(fd);
        timer.invalidate();
    });
    // The thread waits up to 500 times 10 ms, about 5 seconds, and stops early once the timer has
    // handed the certificates over.
    std::thread rescue([&] {
        for (int tick = 0; tick < 500 && !handedOver; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the exchange still finds false, the loop never got its turn. Writing from here
        // releases the blocked reader, while handedOverByTheLoop stays false and fails the test.
        if (!handedOver.exchange(true)) std::ofstream(pipe) << certificates;
    });
    const FetchResult result = fetch(requestFor(trusted_->urlWithHost("localhost", "/hello")));
    // The thread uses the pipe and the locals by reference, so it must end before the pipe is
    // removed and the test returns.
    rescue.join();
    // Needed when the timer never reached its own invalidate(): its callback refers to locals of
    // this test.
    handOver->invalidate();
    // The trust file and the pipe are put in order before the expectations, so a failed check
    // leaves nothing behind for the next test.
    URLConnection::setTrustedCertificatesFile(certificates_->caCertificate);
    fs::remove(pipe);
    EXPECT_TRUE(handedOverByTheLoop);
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(text(result.body), "hello");
}

TEST_F(URLConnectionTLSTest, AnExpectedCertificatePinsThePeersKey) {
    FakeURLConnectionHost host;
    const std::string expected = readFile(certificates_->selfSignedCertificate);
    // With the chain unchecked, the pin alone decides, and this server does hold the expected key.
    const FetchResult pinned =
        fetch(requestFor(selfSigned_->url("/hello")), FetchOptions().withExpectedCertificate(expected).unchecked());
    EXPECT_EQ(pinned.error, 0u);

    // With Verified a pin adds to the chain check; it does not replace it.
    const FetchResult pinnedVerified = fetch(requestFor(selfSigned_->url("/hello")), FetchOptions().withExpectedCertificate(expected));
    EXPECT_EQ(pinnedVerified.error, URLConnectionErrorSSLConnect);
    const std::string trustedPEM = readFile(certificates_->serverCertificate);
    // Both conditions hold here: the chain leads to the test CA and the key is the pinned one.
    EXPECT_EQ(fetch(requestFor(trusted_->url("/hello")), FetchOptions().withExpectedCertificate(trustedPEM)).error, 0u);

    // Diagnostics are on for this one fetch and off again before the results are checked.
    setDiagnostics(host, true);
    // The chain is not checked, so the only thing that can refuse this server is the pin, which
    // names the other server's certificate.
    const FetchResult mismatch =
        fetch(requestFor(trusted_->url("/hello")), FetchOptions().withExpectedCertificate(expected).unchecked());
    setDiagnostics(host, false);
    EXPECT_EQ(mismatch.error, URLConnectionErrorSSLConnect);
    // The error code is the same as for a bad chain. The log text is what shows that the pin was
    // the cause.
    EXPECT_NE(readFile(TovrinLog::shared().logFilePath()).find("key mismatch"), std::string::npos);

    // A pin that cannot be read must refuse the connection. Treating it as "no pin" would,
    // together with unchecked(), accept any peer.
    EXPECT_EQ(fetch(requestFor(trusted_->url("/hello")), FetchOptions().withExpectedCertificate("not a certificate").unchecked()).error,
              URLConnectionErrorSSLConnect);
}

// These paths are also served without TLS in URLConnectionTest. Here the same results are required
// when the bytes, the early close and the silence come through the TLS layer.
TEST_F(URLConnectionTLSTest, FramingAndFailuresHoldOverTLS) {
    EXPECT_EQ(text(fetch(requestFor(selfSigned_->url("/chunked-odd")), FetchOptions().unchecked()).body), "hello0123456789abcdef");
    // The peer closes before the promised length is reached, which must be a read error and not a
    // short but successful body.
    EXPECT_EQ(fetch(requestFor(selfSigned_->url("/short-close")), FetchOptions().unchecked()).error, URLConnectionErrorRead);
    EXPECT_EQ(fetch(requestFor(selfSigned_->url("/never-ends")), FetchOptions().withTimeout(0.5).unchecked()).error,
              URLConnectionErrorTimeout);
}

// --- nginx --------------------------------------------------------------------------------------

class URLConnectionNginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = LocalServers::makeDirectory("nginx-root");
        std::string text;
        // Each line has 37 fixed characters plus the digits of its number, so the 20,000 lines
        // come to 740,000 + 88,890 = 828,890 bytes, far more than a single read is likely to
        // bring.
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
        body_ = text;
        // The same text is stored twice so that one body can be compared over two kinds of reply:
        // gzip with chunks for the first path, and a plain Content-Length for the second.
        writeFile(root_ + "/big.txt", text);
        writeFile(root_ + "/nogzip/big.txt", text);
        server_ = LocalServers::startNginx(root_, std::nullopt, &whyNot_);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << whyNot_;
    }
    static inline std::unique_ptr<LocalServer> server_;
    static inline std::string root_, body_, whyNot_;
};

TEST_F(URLConnectionNginxTest, ChunkedGzipRepliesArriveWhole) {
    const FetchResult result = fetch(requestFor(server_->url("/big.txt")));
    ASSERT_EQ(result.error, 0u);
    // These two checks make sure that nginx really used both layers; otherwise the body check
    // would prove less than it seems to. The headers stay as the server sent them, although the
    // body has been unchunked and inflated.
    EXPECT_EQ(result.headers.stringForKey("Transfer-Encoding"), "chunked");
    EXPECT_EQ(result.headers.stringForKey("Content-Encoding"), "gzip");
    EXPECT_EQ(text(result.body), body_);
}

TEST_F(URLConnectionNginxTest, ContentLengthRepliesAndMissingFiles) {
    const FetchResult plain = fetch(requestFor(server_->url("/nogzip/big.txt")));
    ASSERT_EQ(plain.error, 0u);
    // The length is that of the uncompressed text, 828890, which shows that this path was served
    // without gzip.
    EXPECT_EQ(plain.headers.stringForKey("Content-Length"), std::to_string(body_.size()));
    EXPECT_EQ(text(plain.body), body_);

    const FetchResult missing = fetch(requestFor(server_->url("/missing.txt")));
    // An HTTP error status is not a connection error: error tells whether a whole reply arrived,
    // status what the server said in it.
    EXPECT_EQ(missing.error, 0u);
    EXPECT_EQ(missing.status, 404u);

    // The reply to HEAD may state the length of a body that never follows, so the connection must
    // finish without waiting for one.
    URLRequest head = requestFor(server_->url("/nogzip/big.txt"));
    head.setHTTPMethod("HEAD");
    const FetchResult headResult = fetch(head);
    EXPECT_EQ(headResult.status, 200u);
    EXPECT_TRUE(headResult.body.empty());
}

// --- lighttpd Basic and Digest ------------------------------------------------------------------

TEST(URLConnectionDigestTest, AnswersABasicChallengeFromLighttpd) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("lighttpd-root");
    writeFile(root + "/basic/secret.txt", "the basic text");
    auto server = LocalServers::startLighttpd(root, "alice", "wonderland", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    // The first request carries no credentials, to draw out the 401 and its challenge headers.
    const FetchResult challenge = fetch(requestFor(server->url("/basic/secret.txt")));
    ASSERT_EQ(challenge.status, 401u);
    EXPECT_TRUE(URLConnection::isBasicAuthRequested(challenge.headers));
    // The wrong password shows that the server does check, so the 200 means something. Spelling
    // out the type of the first pair gives the second, bare one its type.
    for (const auto& [password, status] : {std::pair<std::string, std::uint64_t>{"wonderland", 200}, {"guess", 401}}) {
        URLRequest request = requestFor(server->url("/basic/secret.txt"));
        request.basicAuthWithUsername("alice", password);
        const FetchResult answer = fetch(request);
        EXPECT_EQ(answer.status, status) << password;
        if (status == 200) {
            EXPECT_EQ(text(answer.body), "the basic text");
        }
    }
}

TEST(URLConnectionDigestTest, AnswersADigestChallengeFromLighttpd) {
    std::string whyNot;
    const std::string root = LocalServers::makeDirectory("lighttpd-root");
    writeFile(root + "/protected/secret.txt", "the protected text");
    auto server = LocalServers::startLighttpd(root, "alice", "wonderland", &whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    const FetchResult challenge = fetch(requestFor(server->url("/protected/secret.txt")));
    ASSERT_EQ(challenge.status, 401u);
    ASSERT_TRUE(URLConnection::isDigestAuthRequested(challenge.headers));
    // The token combines the server's challenge with the user's credentials and serves for several
    // requests.
    const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(challenge.headers, "alice", "wonderland");
    ASSERT_TRUE(token);
    // With qop "auth" the digest also covers a nonce count and a client nonce, which is why the
    // rounds below matter.
    EXPECT_EQ(token.objectForKey("qop").asString(), "auth");

    // Both rounds use the token of the one challenge, without another 401 between them. A server
    // that tracks the count can refuse a value it has already seen.
    for (int round = 1; round <= 2; ++round) {  // the nonce count rises with each request
        URLRequest request = requestFor(server->url("/protected/secret.txt"));
        // The digest covers the method and the path, so both must be exactly those of the request
        // it is attached to.
        request.setValue(*URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "GET", "/protected/secret.txt"),
                         "Authorization");
        const FetchResult answer = fetch(request);
        EXPECT_EQ(answer.status, 200u) << "round " << round;
        EXPECT_EQ(text(answer.body), "the protected text");
    }

    // Building a token cannot reveal a wrong password, since nothing is compared on this side.
    // Only the server's 401 does.
    const Value wrong = URLConnection::generateDigestAuthTokenFromChallengeHeaders(challenge.headers, "alice", "guess");
    URLRequest refused = requestFor(server->url("/protected/secret.txt"));
    refused.setValue(*URLConnection::generateDigestHeaderValueFromDigestAuthToken(wrong, "GET", "/protected/secret.txt"),
                     "Authorization");
    EXPECT_EQ(fetch(refused).status, 401u);
}

// --- Object store -------------------------------------------------------------------------------

class URLConnectionObjectStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = LocalServers::startObjectStore(LocalServers::makeDirectory("s3rver"), &whyNot_);
        // The store's host is a static setting from which the requests are built, so it has to be
        // in place before any test builds one.
        if (server_) URLRequest::setAmazonS3Host("127.0.0.1:" + std::to_string(server_->port()));
        // The object store is no device: its connections verify, here against the test CA.
        if (const TestCertificates* certificates = LocalServers::certificates(&whyNot_)) {
            URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
        }
    }
    static void TearDownTestSuite() {
        // Both settings are static, so they are put back for whatever runs next in the same
        // process.
        URLConnection::setTrustedCertificatesFile("");
        URLRequest::setAmazonS3Host("s3.amazonaws.com");
        server_.reset();
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << whyNot_;
    }
    static inline std::unique_ptr<LocalServer> server_;
    static inline std::string whyNot_;
};

TEST_F(URLConnectionObjectStoreTest, SignedRequestsAreAccepted) {
    const Bytes data = bytesFromString("object store contents");
    // The key is passed with its plain space; the URL further down needs it as %20.
    auto put = URLRequest::mutableURLRequestForPutFromAmazonS3Bucket("test-bucket", "folder/file name.txt", data,
                                                                     "text/plain", "S3RVER", "S3RVER");
    ASSERT_TRUE(put);
    // Uploads go to the bucket's own host; the signature covers the bucket and the path, not the
    // host, so the same signed request is sent path-style to the server on loopback.
    EXPECT_EQ(put->url()->host(), "test-bucket.127.0.0.1");
    URLRequest pathStyle = *put;
    // Only the URL changes. The signed headers stay as they were made for the first URL.
    pathStyle.setURL(*URL::URLWithString(server_->url("/test-bucket/folder/file%20name.txt")));
    const FetchResult stored = fetch(pathStyle);
    ASSERT_EQ(stored.error, 0u);
    // On failure the store's reply body is printed, since that is where it explains a refusal.
    EXPECT_EQ(stored.status, 200u) << text(stored.body);

    // The read, metadata and list requests go out just as they are built; the upload alone needed
    // a new URL.
    auto get = URLRequest::mutableURLRequestForFileFromAmazonS3Bucket("test-bucket", "folder/file name.txt", "S3RVER", "S3RVER");
    const FetchResult fetched = fetch(*get);
    EXPECT_EQ(fetched.status, 200u) << text(fetched.body);
    EXPECT_EQ(fetched.body, data);

    auto head = URLRequest::mutableURLRequestForMetadataFromAmazonS3Bucket("test-bucket", "folder/file name.txt", "S3RVER",
                                                                           "S3RVER");
    const FetchResult metadata = fetch(*head);
    EXPECT_EQ(metadata.status, 200u);
    // The metadata request brings headers without the object: the length is that of the 21 bytes
    // stored above.
    EXPECT_EQ(metadata.headers.stringForKey("Content-Length"), std::to_string(data.size()));

    // The prefix is given with a leading slash, yet the listed key has none, so the slash must not
    // reach the store as part of the prefix.
    auto list = URLRequest::mutableURLRequestForListFromAmazonS3Bucket("test-bucket", "/folder/", "S3RVER", "S3RVER");
    const FetchResult listing = fetch(*list);
    EXPECT_EQ(listing.status, 200u) << text(listing.body);
    EXPECT_NE(text(listing.body).find("<Key>folder/file name.txt</Key>"), std::string::npos) << text(listing.body);
}

TEST_F(URLConnectionObjectStoreTest, AWrongSecretIsRefused) {
    // Only the secret is wrong. The object was never stored, so a 403 instead of a 404 also shows
    // that the signature is checked first.
    auto get = URLRequest::mutableURLRequestForFileFromAmazonS3Bucket("test-bucket", "anything.txt", "S3RVER", "wrong");
    const FetchResult refused = fetch(*get);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_NE(text(refused.body).find("SignatureDoesNotMatch"), std::string::npos);
}

// --- Secrets in the log -------------------------------------------------------------------------

TEST(URLConnectionLogTest, TracesNeverShowSecrets) {
    std::string whyNot;
    auto server = LocalServers::startTestServer(std::nullopt, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    FakeURLConnectionHost host;
    setDiagnostics(host, true);
    // The request carries a secret in each place a trace might print: the query, the Authorization
    // header, a cookie, a custom header and a JSON body.
    URLRequest request = requestFor(server->url("/set-cookie?token=QUERYTOKEN42&x=1"));
    request.basicAuthWithUsername("user", "BASICPASSWORD");
    request.addNSHTTPCookies({{"sid", "REQUESTCOOKIE99"}});
    request.setValue("PLEXTOKEN77", "X-Plex-Token");
    request.setHTTPMethod("POST");
    request.setHTTPBody(bytesFromString("{\"password\": \"BODYPASSWORD\", \"user\": \"u\"}"));
    const FetchResult result = fetch(request);
    setDiagnostics(host, false);
    ASSERT_EQ(result.error, 0u);

    const std::string log = readFile(TovrinLog::shared().logFilePath());
    // Without this check an empty or missing log would pass every search below.
    ASSERT_NE(log.find("<masked>"), std::string::npos);
    const std::string basic = "dXNlcjpCQVNJQ1BBU1NXT1JE";  // Base64 of user:BASICPASSWORD
    // The last two values are not in the request. They stand for what the server's reply may
    // bring, which must be masked as well.
    for (const std::string& secret : {std::string("QUERYTOKEN42"), basic, std::string("REQUESTCOOKIE99"),
                                      std::string("PLEXTOKEN77"), std::string("BODYPASSWORD"),
                                      std::string("RESPONSECOOKIE1234"), std::string("RESPONSETOKEN5678")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        // Hex dumps must not carry them either.
        std::string hex;
        // Each byte becomes two lower-case digits, high half first: "Q" is 0x51 and gives "51".
        // The unsigned type keeps the index from going negative for bytes above 127.
        for (unsigned char c : secret) {
            static const char* digits = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        EXPECT_EQ(log.find(hex), std::string::npos) << secret << " in hex";
    }
}

}  // namespace

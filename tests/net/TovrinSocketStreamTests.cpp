/*
 * Drives TovrinSocketStream as client and as server, plain and over TLS, against bare sockets, the
 * openssl programs and a second stream. A test creates a stream with a recording delegate, sets
 * limits if it needs them, schedules the stream on a run loop and turns that loop with runUntil()
 * until the delegate has seen what is expected. Most tests have the stream and its peer on one
 * thread, so the peer's side must not block while the stream has work to do. The count of space
 * reports tells when a client is ready and when its writes have drained. Most tests end by
 * checking that the stream object and its socket are both gone.
 */
#include "net/TovrinSocketStream.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Directories.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/RunLoopThread.h"
#include "support/TLSFixtures.h"

namespace {

// --- Helpers ----------------------------------------------------------------------------------------

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Moves on by the length of `part` after each match, so matches do not overlap: "aa" is counted
// once in "aaa". `part` must not be empty, or the search would find the same place for ever.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Asking for the descriptor's flags fails on a closed number and changes nothing on an open one.
// It cannot tell whether the number has since been given to another file; fileIdentity() can.
bool isOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Which open file a descriptor stands for, so that a closed one is told from a reused number.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(int fd) {
    // Device and inode together name the open file, and each socket has an inode of its own. A
    // closed or negative descriptor gives no value, which also differs from any identity noted
    // earlier.
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

// Records what the stream reports; hooks let a test answer from inside a callback.
class StreamRecordingDelegate : public TovrinSocketStreamDelegate {
public:
    // The data is read and stored before the hook runs, so `onData` finds `received` up to date
    // and may write an answer from inside the callback.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override {
        ++dataEvents;
        const Bytes data = stream.readData();
        received.append(data.begin(), data.end());
        if (onData) onData(stream);
    }
    // Each error is kept and not just the last, so a test can also check that an ending is
    // reported once.
    void tovrinSocketStream(TovrinSocketStream& stream, const Error& error) override {
        errors.push_back(error);
        if (onError) onError(stream);
    }
    // Counts the ready connection and the drained writes alike; tests therefore compare with 1
    // after connecting and with 2 after their first write.
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) override {
        ++spaceEvents;
        if (onSpace) onSpace(stream);
    }

    std::string received;
    std::vector<Error> errors;
    int dataEvents = 0;
    int spaceEvents = 0;
    // The hooks are empty unless a test sets them. One that refers to a test's local variables
    // must not be called after those are gone, so the stream has to end first.
    std::function<void(TovrinSocketStream&)> onData;
    std::function<void(TovrinSocketStream&)> onError;
    std::function<void(TovrinSocketStream&)> onSpace;
};

// Only the two required calls: a delegate that does not care about space.
class DataOnlyDelegate : public TovrinSocketStreamDelegate {
public:
    // Reads and answers in the same callback, which keeps the echo in the order of arrival. It
    // does not ask whether there is space, so the stream has to hold what the socket cannot take
    // yet.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override {
        const Bytes data = stream.readData();
        stream.writeData(data);  // echo
    }
    void tovrinSocketStream(TovrinSocketStream&, const Error& error) override { errors.push_back(error); }
    std::vector<Error> errors;
};

// What a peer has received so far, without waiting.
std::string readAvailable(int fd) {
    // Stops at the end of the stream and at an error as well as when nothing is waiting, so an
    // empty result does not tell these apart; peerSeesEnd() does. MSG_DONTWAIT matters because the
    // stream's loop often runs on this same thread.
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// True once the peer sees the end of the stream (0 from recv), false after the timeout.
bool peerSeesEnd(int fd, RunLoop& loop, double timeoutSeconds = 5) {
    // Takes one byte at each look and throws it away, so data still waiting is used up on the way
    // to the end. An error other than "nothing there yet", such as a reset, counts as the end too.
    // The loop has to turn meanwhile, or the stream could not close.
    bool ended = false;
    loop.runUntil(
        [&] {
            char byte;
            const ssize_t count = recv(fd, &byte, 1, MSG_DONTWAIT);
            ended = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            return ended;
        },
        timeoutSeconds);
    return ended;
}

// Expects the socket to take the whole text in one call, which suits the short texts used here.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
void sendText(int fd, std::string_view text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

// Holds what the stream tests share: the captured log, a fresh recording delegate for each test
// and the peers' descriptors to close. Its helpers bring up connected streams and check that they
// go away again.
class TovrinSocketStreamTest : public ::testing::Test {
protected:
    void SetUp() override { delegate_ = std::make_shared<StreamRecordingDelegate>(); }
    // Closes the peers after the body, also when an ASSERT has left it early.
    void TearDown() override {
        for (int fd : peers_) close(fd);
    }

    // The loop of the calling thread: inside a namespace body that is not the test's own, so those
    // bodies fetch theirs by themselves.
    RunLoop& loop() { return *RunLoop::current(); }
    // This test's lines only: a stream's description repeats when its address is reused.
    std::string logText() const { return log_.text(); }
    // Callbacks arrive only while the loop turns, so a test has to wait this way and not by
    // sleeping. False means that the time ran out first.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 10) { return loop().runUntil(done, timeoutSeconds); }
    // Hands the descriptor to TearDown, so a test must not close it as well. A failed -1 passes
    // through unrecorded, and the caller can still check for it.
    int keep(int fd) {
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }
    // Invalidates the stream and checks that nothing of it is left: the object goes, the socket closes.
    void invalidateAndExpectGone(std::shared_ptr<TovrinSocketStream>& stream) {
        // The descriptor and its identity are noted first, since the stream cannot be asked once
        // it is released. Comparing identities keeps a number reused by another socket from
        // looking like one still open. A stream without a socket has no identity, and only the
        // object is waited for. The caller's pointer is reset here, so any other strong reference
        // would make the check fail.
        const int fd = stream->sockFD();
        const auto identity = fileIdentity(fd);
        std::weak_ptr<TovrinSocketStream> weak = stream;
        stream->invalidate();
        stream.reset();
        EXPECT_TRUE(runUntil([&] { return weak.expired() && (!identity || fileIdentity(fd) != identity); }, 5));
    }
    // A plain client of `listener` whose first report of space (the sign of a ready connection) has
    // come, and the peer's end of it (-1 on failure).
    std::shared_ptr<TovrinSocketStream> connectedPlainStream(const LoopbackListener& listener, int* peer) {
        // The kernel completes the connection in the listener's queue, so the stream can become
        // ready before accept() is called. Without a report of space `*peer` is left alone:
        // callers set it to -1 beforehand and check it afterwards.
        auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, delegate_);
        if (!stream) return nullptr;
        stream->scheduleOnRunLoop(&loop());
        if (runUntil([&] { return delegate_->spaceEvents == 1; })) *peer = listener.accept();
        return stream;
    }
    // Both ends ours over TLS: a client with delegate_ and the server it reached, with `serverDelegate`
    // and the certificate `name`, once the client's first report of space has come.
    std::pair<std::shared_ptr<TovrinSocketStream>, std::shared_ptr<TovrinSocketStream>> connectedTLSPair(
        const std::string& name, const TovrinSocketStream::DelegatePointer& serverDelegate) {
        const TLSCertificate service = certificate(name);
        LoopbackListener listener;
        auto client = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), true, delegate_);
        if (!client) return {};
        client->scheduleOnRunLoop(&loop());
        int accepted = -1;
        // Looks for the connection without waiting and turns the loop in between, because the
        // client needs this thread to connect. The server stream can be made only from the
        // accepted socket, and then both handshakes advance on the same loop.
        if (!runUntil([&] { return (accepted = listener.accept(0)) >= 0; })) return {};
        auto server = TovrinSocketStream::initWithNative(accepted, service.certificateFile, service.keyFile, "", serverDelegate);
        if (!server) return {};
        server->scheduleOnRunLoop(&loop());
        // The report tells that the client's side of the handshake is done; the server's side may
        // finish a little later. A test that depends on it waits for sslCompleted() too. Any
        // failure gives a pair of null pointers.
        if (!runUntil([&] { return delegate_->spaceEvents == 1; })) return {};
        return {client, server};
    }
    void expectWritesTakenAtOnceReportedOnlyWhenAsked(std::shared_ptr<TovrinSocketStream>& client, std::shared_ptr<TovrinSocketStream>& server,
                                                      const StreamRecordingDelegate& writer);
    // The folder of this test's certificates (inside the test's TOVRIN_HOME).
    std::string certificateFolder() { return Directories::temporaryDirectory(); }
    TLSCertificate certificate(const std::string& name, const std::string& subjectAltName = "") {
        // A failure is recorded without leaving the test, and an empty certificate is returned.
        // The stream or server made with it then fails in turn.
        std::string whyNot;
        auto made = makeSelfSignedCertificate(certificateFolder(), name, "localhost", subjectAltName, &whyNot);
        if (!made) ADD_FAILURE() << whyNot;
        return made.value_or(TLSCertificate{});
    }

    LogCapture log_;
    // Shared with the streams, and made anew for each test, so that the counts start at 0.
    std::shared_ptr<StreamRecordingDelegate> delegate_;
    // Owned by the fixture from keep() until TearDown.
    std::vector<int> peers_;
};

// --- Creation ---------------------------------------------------------------------------------------

TEST(TovrinSocketStreamStatusText, EveryStatusHasItsText) {
    // The list ends with a value on either side of the known range: both 8 and -1 give the same
    // placeholder and not an empty text.
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},     {1, "Connection failed"}, {2, "SSL connection error"}, {3, "Read error"},
        {4, "Write error"}, {5, "Connection closed by remote host"}, {6, "Connection timed out"},
        {7, "Write buffer full"}, {8, "<unknown>"},  {-1, "<unknown>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(TovrinSocketStream::stringForTovrinSocketStreamStatus(status), text);
}

TEST_F(TovrinSocketStreamTest, BadClientInputGivesNoStreamAndAClearError) {
    // A row differs from good input in one respect, and `message` is the part of the error text
    // that must name it.
    struct Case {
        std::string host;
        int port;
        std::string expectedPEM;
        bool withDelegate;
        const char* message;
    };
    const Case cases[] = {
        {"", 80, "", true, "missing host"},
        {"127.0.0.1", 80, "", false, "missing delegate"},
        {"300.1.1.1", 80, "", true, "invalid host"},
        {"1.2.3", 80, "", true, "invalid host"},
        {"bad host!", 80, "", true, "invalid host"},
        {"-leading.example", 80, "", true, "invalid host"},
        {"127.0.0.1", 0, "", true, "invalid port 0"},
        {"127.0.0.1", -1, "", true, "invalid port -1"},
        {"127.0.0.1", 70000, "", true, "invalid port 70000"},
        {"127.0.0.1", 443, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", true,
         "failed to import pem certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port) + " " + c.message);
        Error error;
        // TLS is switched on only for the row with a certificate, since that text is what this row
        // tests.
        auto stream = TovrinSocketStream::initWithHost(c.host, c.port, c.expectedPEM, !c.expectedPEM.empty(),
                                                       c.withDelegate ? delegate_ : nullptr, {}, &error);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(error.domain, "TovrinSocketStream");
        EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
        EXPECT_NE(logText().find(c.message), std::string::npos);
    }
}

TEST_F(TovrinSocketStreamTest, ClientWithANumericHostHasItsSocketAtCreationAHostNameAfterResolution) {
    // Neither stream is scheduled on a loop, so no connection is started and nothing has to listen
    // on port 9.
    auto numeric = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", 9, false, delegate_);
    ASSERT_NE(numeric, nullptr);
    EXPECT_GE(numeric->sockFD(), 0);
    EXPECT_EQ(numeric->connectAddress(), "127.0.0.1");

    auto named = TovrinSocketStream::initWithHostUseSSL("localhost", 9, false, delegate_);
    ASSERT_NE(named, nullptr);
    // A name has no address yet, so neither the socket nor the address exists until the lookup is
    // done. Callers must expect -1 from sockFD() until then.
    EXPECT_EQ(named->sockFD(), -1);
    EXPECT_EQ(named->connectAddress(), std::nullopt);
    EXPECT_NE(logText().find(named->description() + ": deferring socket configuration until after name resolution localhost"),
              std::string::npos);
    invalidateAndExpectGone(numeric);
    invalidateAndExpectGone(named);
}

TEST_F(TovrinSocketStreamTest, BadServerInputGivesNoStreamAndLeavesTheDescriptorToTheCaller) {
    // Not a connected socket: there is no peer address.
    LoopbackListener listener;
    // The same Error serves for both calls below, so the second one has to replace the first
    // description.
    Error error;
    EXPECT_EQ(TovrinSocketStream::initWithNative(listener.fd(), "", "", "", delegate_, &error), nullptr);
    EXPECT_EQ(error.description, "invalid address");
    // Input refused this early leaves the descriptor open and in the caller's hands. A failure
    // over the TLS files comes later, when the stream already owns the descriptor and closes it.
    EXPECT_TRUE(isOpenDescriptor(listener.fd()));

    EXPECT_EQ(TovrinSocketStream::initWithNative(-1, "", "", "", delegate_, &error), nullptr);
    EXPECT_EQ(error.description, "bad file descriptor");
}

TEST_F(TovrinSocketStreamTest, ServerTLSFilesAreCheckedAtCreation) {
    const TLSCertificate server = certificate("server");
    const TLSCertificate other = certificate("other");
    const std::string enciphered = certificateFolder() + "/server-enciphered.key";
    std::string whyNot;
    // Writes an enciphered copy of the server's key, so the rows can differ in the passphrase
    // alone.
    ASSERT_TRUE(encipherPrivateKey(server.keyFile, enciphered, "s3cret", &whyNot)) << whyNot;

    struct Case {
        std::string certificateFile;
        std::string keyFile;
        std::string passphrase;
        const char* message;  // nullptr: created
    };
    // The same certificate runs through nearly all rows, so each message points to the one wrong
    // part. A key that loads but belongs to another certificate, and a key file that is not named
    // at all, both fail at the check of the pair and not at the import.
    const Case cases[] = {
        {server.certificateFile, server.keyFile, "", nullptr},
        {server.certificateFile, enciphered, "s3cret", nullptr},
        {server.certificateFile, enciphered, "wrong", "error importing private key file"},
        {server.certificateFile, enciphered, "", "error importing private key file"},
        {server.certificateFile, certificateFolder() + "/missing.key", "", "error importing private key file"},
        {certificateFolder() + "/missing.pem", server.keyFile, "", "error importing certificate file"},
        {server.certificateFile, other.keyFile, "", "error checking private key"},
        {server.certificateFile, "", "", "error checking private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyFile + " / " + c.certificateFile);
        // Each row needs a connected socket of its own: creation asks for the peer's address, and
        // the stream closes the descriptor whether the row succeeds or fails.
        LoopbackListener listener;
        ASSERT_GE(keep(connectToLoopback(listener.port())), 0);
        const int accepted = listener.accept();
        ASSERT_GE(accepted, 0);
        // Taken before the stream exists, because a closed number may be given out again before
        // the check in the failing branch.
        const auto acceptedIdentity = fileIdentity(accepted);

        Error error;
        auto stream = TovrinSocketStream::initWithNative(accepted, c.certificateFile, c.keyFile, c.passphrase, delegate_, &error);
        if (!c.message) {
            ASSERT_NE(stream, nullptr) << error.description;
            EXPECT_TRUE(stream->serverEnabled());
            EXPECT_TRUE(stream->sslEnabled());
            EXPECT_EQ(stream->connectHost(), "127.0.0.1");
            invalidateAndExpectGone(stream);
        } else {
            EXPECT_EQ(stream, nullptr);
            EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
            // The identity is compared instead of asking whether the number is open, which another
            // file could make true again.
            EXPECT_NE(fileIdentity(accepted), acceptedIdentity) << "the stream owned the descriptor and closes it";
        }
    }
}

// --- Plain client -----------------------------------------------------------------------------------

TEST_F(TovrinSocketStreamTest, PlainClientWritesInOrderReportsSpaceAndReceives) {
    LoopbackListener listener;
    int peer = -1;
    auto stream = connectedPlainStream(listener, &peer);  // space is the sign of a ready connection
    ASSERT_GE(keep(peer), 0);

    std::string sent(20000, '\0');
    // Repeats the alphabet, so a piece that is lost, doubled or out of place changes the text and
    // not just its length.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    stream->writeData(bytesOf(sent));
    std::string got;
    // The peer is read on every turn to make room for the rest of the 20000 bytes. The second
    // report of space is the one for this write; the first came with the connection.
    ASSERT_TRUE(runUntil([&] {
        got += readAvailable(peer);
        return got.size() >= sent.size() && delegate_->spaceEvents == 2;
    }));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(stream->pendingWriteLength(), 0u);

    sendText(peer, "hello from the peer");
    ASSERT_TRUE(runUntil([&] { return delegate_->received == "hello from the peer"; }));
    EXPECT_TRUE(stream->readData().empty()) << "the delegate took everything";
    EXPECT_TRUE(delegate_->errors.empty());
    invalidateAndExpectGone(stream);
    // Reads from `peer` after the stream is gone, so the descriptor must still be open: keep() has
    // left closing it to TearDown.
    EXPECT_TRUE(peerSeesEnd(peer, loop()));
}

TEST_F(TovrinSocketStreamTest, WritesFromAnotherThreadArriveWhole) {
    LoopbackListener listener;
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(nullptr);  // the main loop: this test runs on the main thread
    ASSERT_TRUE(runUntil([&] { return delegate_->spaceEvents >= 1; }));
    const int peer = keep(listener.accept());

    std::string expected;
    // The numbered lines show both a line torn apart by another and two lines that changed places.
    for (int i = 0; i < 500; ++i) expected += "line " + std::to_string(i) + " of the writer thread\n";
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) stream->writeData(bytesOf("line " + std::to_string(i) + " of the writer thread\n"));
    });
    // This thread turns the loop while the writer runs, so writes from outside and the loop's
    // sending overlap.
    std::string got;
    EXPECT_TRUE(runUntil([&] {
        got += readAvailable(peer);
        return got.size() >= expected.size();
    }));
    // Joined before the stream is invalidated, since the writer uses `stream` and `got` is
    // compared with everything it wrote.
    writer.join();
    EXPECT_EQ(got, expected);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, SchedulingTwiceConnectsOnce) {
    LoopbackListener listener;
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return delegate_->spaceEvents >= 1; }));
    // Leaves time for a second connection or a second report to turn up before the checks that
    // expect neither.
    loop().runForInterval(0.1);
    EXPECT_GE(keep(listener.accept(0.5)), 0);
    // The accept above took the first connection; -1 means that no other came within 0.2 seconds.
    EXPECT_EQ(listener.accept(0.2), -1) << "a second connection";
    EXPECT_EQ(delegate_->spaceEvents, 1);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, HostNameIsResolvedOffTheLoopThenConnected) {
    LoopbackListener listener;
    auto stream = TovrinSocketStream::initWithHostUseSSL("localhost", listener.port(), false, delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    // An error ends the wait too, so a failed lookup shows at the next line and not as a time-out.
    ASSERT_TRUE(runUntil([&] { return delegate_->spaceEvents == 1 || !delegate_->errors.empty(); }));
    EXPECT_TRUE(delegate_->errors.empty());
    // The stream was given a name, so this address can come only from the lookup.
    EXPECT_EQ(stream->connectIP(), "127.0.0.1");
    EXPECT_GE(stream->sockFD(), 0);
    EXPECT_GE(keep(listener.accept()), 0);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, RefusedConnectionReportsConnectionFailed) {
    // Nothing listens on this port, so the kernel refuses the connection at once.
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", LocalServers::freeLoopbackPort(), false, delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->errors[0].domain, "TovrinSocketStream");
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusConnectionFailed);
    EXPECT_EQ(delegate_->errors[0].description, "Connection failed");
    // A client's first report of space stands for a ready connection, so a refused one must not
    // give any.
    EXPECT_EQ(delegate_->spaceEvents, 0);
    // 111 is ECONNREFUSED on Linux. The delegate's error carries the general status text, while
    // the cause from the socket goes to the log.
    EXPECT_NE(logText().find(stream->description() + ": socket connect failed with error: socket error: 111"), std::string::npos);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, PeerClosingMidStreamReportsClosedByRemoteHost) {
    LoopbackListener listener;
    int peer = -1;
    auto stream = connectedPlainStream(listener, &peer);
    // The descriptor is not given to keep(), because the test closes it itself below; closing it
    // twice could hit another file with the same number.
    ASSERT_GE(peer, 0);
    // The data and the end of the stream may arrive together. The bytes must be delivered all the
    // same, which the check of `received` shows.
    sendText(peer, "partial");
    close(peer);
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->received, "partial");
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusConnectionClosedByRemoteHost);
    EXPECT_EQ(delegate_->errors[0].description, "Connection closed by remote host");
    // A closed socket stays readable, so a stream that went on watching it would report the end
    // again and again.
    loop().runForInterval(0.1);
    EXPECT_EQ(delegate_->errors.size(), 1u) << "the end of the stream is reported once";
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, PeerThatNeverReadsHoldsTheWriteBufferUntilItGoes) {
    LoopbackListener listener;
    int peer = -1;
    auto stream = connectedPlainStream(listener, &peer);
    ASSERT_GE(peer, 0);

    // 64 MiB, or 67108864 bytes, is more than the kernel's buffers are expected to take, so part
    // of it must stay in the stream while nobody reads.
    const std::size_t total = 64u << 20;
    stream->writeData(Bytes(total, 'x'));
    loop().runForInterval(0.5);
    // The one report is the one from connecting; a write that has not drained adds none.
    EXPECT_EQ(delegate_->spaceEvents, 1) << "the buffer cannot drain";
    EXPECT_GT(stream->pendingWriteLength(), 0u);
    EXPECT_LT(stream->pendingWriteLength(), total) << "what the socket took has left the buffer";
    EXPECT_TRUE(delegate_->errors.empty());

    // Unread data makes the close a reset.
    close(peer);
    // A reset reaches the stream as an error from the socket and not as an orderly end, yet it
    // must be reported with the same status.
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusConnectionClosedByRemoteHost);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, InvalidateSilencesTheDelegateAtOnceAndOnlyOnce) {
    LoopbackListener listener;
    int peer = -1;
    auto stream = connectedPlainStream(listener, &peer);
    ASSERT_GE(keep(peer), 0);
    // The loop does not turn between here and invalidate(), so both the arriving and the queued
    // data are still on their way when the delegate is cut off.
    sendText(peer, "arrives after the end");
    stream->writeData(bytesOf("queued"));

    // The log line is counted at the end. Invalidating a second time must do nothing and so must
    // not log it again.
    const std::string line = stream->description() + ": invalidate";
    stream->invalidate();
    stream->invalidate();
    EXPECT_EQ(stream->delegate(), nullptr);
    EXPECT_TRUE(peerSeesEnd(peer, loop()));
    EXPECT_EQ(delegate_->dataEvents, 0);
    // Still the report from connecting: the queued write must not report its space after
    // invalidate().
    EXPECT_EQ(delegate_->spaceEvents, 1);
    EXPECT_TRUE(delegate_->errors.empty());
    EXPECT_EQ(countOf(logText(), line), 1u);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, DroppingTheStreamClosesItsSocket) {
    LoopbackListener listener;
    int peer = -1;
    auto stream = connectedPlainStream(listener, &peer);
    ASSERT_GE(keep(peer), 0);
    // There is no invalidate() here: letting go of the last reference must be enough to close the
    // socket, and the loop must not hold the stream alive.
    stream.reset();
    EXPECT_TRUE(peerSeesEnd(peer, loop()));
}

TEST_F(TovrinSocketStreamTest, FailedLookupIsReportedAndALaterStreamResolvesAgain) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << "needs a private network namespace, so that no lookup leaves the machine: " << whyNot;
    std::string error;
    // Inside: only loopback, so a name that is not in the hosts file fails without any traffic.
    ASSERT_TRUE(ns->runInside(
        [&] {
            // The body has a run loop of its own, and the streams made here have to be scheduled
            // on it.
            RunLoop& inside = *RunLoop::current();
            auto failing = std::make_shared<StreamRecordingDelegate>();
            // Names under ".invalid" are reserved and do not exist, so the lookup has to fail. The
            // longer limit of 30 seconds leaves the resolver time to give up.
            auto stream = TovrinSocketStream::initWithHostUseSSL("tovrin-test.invalid", 80, false, failing);
            ASSERT_NE(stream, nullptr);
            stream->scheduleOnRunLoop(&inside);
            ASSERT_TRUE(inside.runUntil([&] { return !failing->errors.empty(); }, 30));
            EXPECT_EQ(failing->errors[0].code, TovrinSocketStreamStatusConnectionFailed);
            EXPECT_NE(logText().find(stream->description() + ": failed to resolve hostname tovrin-test.invalid"),
                      std::string::npos);
            stream->invalidate();

            // Created inside the body, so that the port belongs to the loopback of the namespace.
            // The second stream shows that a failed lookup does not spoil a later one.
            LoopbackListener listener;
            auto working = std::make_shared<StreamRecordingDelegate>();
            auto second = TovrinSocketStream::initWithHostUseSSL("localhost", listener.port(), false, working);
            ASSERT_NE(second, nullptr);
            second->scheduleOnRunLoop(&inside);
            EXPECT_TRUE(inside.runUntil([&] { return working->spaceEvents == 1 || !working->errors.empty(); }, 30));
            EXPECT_TRUE(working->errors.empty());
            second->invalidate();
            // Both streams have to be gone before the body returns, because the loop they are
            // scheduled on belongs to it. The weak pointers are taken before the resets, which
            // drop the last references held here.
            std::weak_ptr<TovrinSocketStream> weakFirst = stream, weakSecond = second;
            stream.reset();
            second.reset();
            EXPECT_TRUE(inside.runUntil([&] { return weakFirst.expired() && weakSecond.expired(); }, 5));
        },
        &error))
        << error;
}

// --- Plain server -----------------------------------------------------------------------------------

TEST_F(TovrinSocketStreamTest, PlainServerEchoesForADelegateThatIgnoresSpace) {
    LoopbackListener listener;
    const int client = keep(connectToLoopback(listener.port()));
    ASSERT_GE(client, 0);

    // This delegate does not implement the space callback, so the stream's report after a write
    // has to be harmless for it.
    auto echo = std::make_shared<DataOnlyDelegate>();
    auto stream = TovrinSocketStream::initWithNative(listener.accept(), "", "", "", echo);
    ASSERT_NE(stream, nullptr);
    // An accepted socket counts as connected from the start, before the stream is scheduled on a
    // loop.
    EXPECT_TRUE(stream->isConnected());
    EXPECT_FALSE(stream->sslEnabled());
    EXPECT_EQ(stream->connectIP(), "127.0.0.1");
    stream->scheduleOnRunLoop(&loop());
    sendText(client, "ping");
    std::string got;
    // Compares with the whole text, since a small message may arrive in parts.
    EXPECT_TRUE(runUntil([&] {
        got += readAvailable(client);
        return got == "ping";
    }));
    EXPECT_TRUE(echo->errors.empty());
    invalidateAndExpectGone(stream);
}

// A lingering close outlives the stream: what its owner asked it to hold until the socket closes
// (a place in a count of open sockets) is held while the peer still sends after the end of the
// stream, and let go of once the socket has closed.
TEST_F(TovrinSocketStreamTest, WhatIsHeldUntilTheSocketClosesOutlivesALingeringStream) {
    LoopbackListener listener;
    const int client = keep(connectToLoopback(listener.port()));
    ASSERT_GE(client, 0);
    auto stream = TovrinSocketStream::initWithNative(listener.accept(), "", "", "", delegate_);
    ASSERT_NE(stream, nullptr);
    auto place = std::make_shared<int>(0);
    // After the move below the stream holds the only strong reference, so this pointer expires
    // exactly when the stream lets go of the object.
    const std::weak_ptr<int> held = place;
    stream->holdUntilClosed(std::move(place));
    stream->scheduleOnRunLoop(&loop());
    sendText(client, "request");
    // One full exchange comes first, so that the lingering close starts on a connection in use and
    // with its answer already delivered.
    ASSERT_TRUE(runUntil([&] { return delegate_->received == "request"; }));
    stream->writeData(bytesOf("answer"));
    std::string got;
    ASSERT_TRUE(runUntil([&] {
        got += readAvailable(client);
        return got == "answer";
    }));
    // Our last reference goes right after the call, so whatever keeps the socket open from here on
    // works without the owner.
    stream->closeAfterLingering();
    stream.reset();
    // The client goes on sending for about 0.6 seconds. The socket must stay open all that time,
    // or the object would already have been released at the check below.
    for (int i = 0; i < 3; ++i) {
        sendText(client, "more");
        loop().runForInterval(0.2);
    }
    EXPECT_FALSE(held.expired());
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);  // the client's end: the lingering close is over
    EXPECT_TRUE(runUntil([&] { return held.expired(); }, 5));
    // The release and the close belong together, so the peer must see the end as well.
    EXPECT_TRUE(peerSeesEnd(client, loop()));
}

// --- TLS client against openssl s_server ------------------------------------------------------------

TEST_F(TovrinSocketStreamTest, TLSClientChecksTheServerKeyOnlyWhenGivenOne) {
    // Two certificates for the same host name with different keys: the check compares keys, so the
    // name cannot make the wrong one pass.
    const TLSCertificate server = certificate("tls-server");
    const TLSCertificate stranger = certificate("tls-stranger");
    struct Case {
        const char* name;
        std::string expectedPEM;
        bool accepted;
        // The line the log must hold for this stream, or null where no certificate is expected and
        // no line is checked.
        const char* logLine;
    };
    const Case cases[] = {
        {"no expected certificate: self-signed accepted", "", true, nullptr},
        {"expected certificate with the server's key", server.certificatePEM(), true,
         "SSL peer certificate validated successfully"},
        {"expected certificate with another key", stranger.certificatePEM(), false,
         "SSL peer certificate validation failed, key mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        // With "-rev" the server sends each line back reversed, so "hello tls" returns as "slt
        // olleh". Finding that text proves that data passed both ways and is not an echo of what
        // was sent.
        auto peer = startOpenSSLServer(server, {"-rev"}, &whyNot);
        ASSERT_TRUE(peer) << whyNot;
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        // Space is reported again after each write, so without the flag the hook would answer its
        // own report with another write, without end. The hook is mutable because the flag lives
        // in its capture.
        delegate->onSpace = [sent = false](TovrinSocketStream& stream) mutable {
            if (!std::exchange(sent, true)) stream.writeData(bytesOf("hello tls\n"));
        };
        auto stream = TovrinSocketStream::initWithHost("127.0.0.1", peer->port, c.expectedPEM, true, delegate);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(stream->sslEnabled());
        stream->scheduleOnRunLoop(&loop());
        if (c.accepted) {
            // The server's output goes into the failure message, since a handshake refused by the
            // other side is explained there.
            EXPECT_TRUE(runUntil([&] { return delegate->received.find("slt olleh") != std::string::npos; }))
                << peer->process->output();
            EXPECT_TRUE(stream->sslCompleted());
            EXPECT_TRUE(delegate->errors.empty());
        } else {
            ASSERT_TRUE(runUntil([&] { return !delegate->errors.empty(); }));
            EXPECT_EQ(delegate->errors[0].code, TovrinSocketStreamStatusSSLConnectionError);
            EXPECT_EQ(delegate->errors[0].description, "SSL connection error");
            // A failed check must end the connection before the first report of space, for that
            // report is what makes the hook above write.
            EXPECT_EQ(delegate->spaceEvents, 0) << "no data may go to a server that failed the check";
            EXPECT_TRUE(delegate->received.empty());
            EXPECT_TRUE(stream->sslCertificateValidationDidFail());
            const std::string log = logText();
            // The handshake stops because the stream itself refuses the key, so the log must show
            // that the error from the TLS library was replaced by a cancellation.
            EXPECT_NE(log.find(stream->description() + ": overriding SSL error"), std::string::npos);
            EXPECT_NE(log.find("Operation canceled"), std::string::npos) << "the errno value is ECANCELED";
        }
        if (c.logLine) {
            EXPECT_NE(logText().find(stream->description() + ": " + c.logLine), std::string::npos);
        }
        invalidateAndExpectGone(stream);
    }
}

TEST_F(TovrinSocketStreamTest, TLSPeerEndingWithACloseNoticeOrACutGivesItsStatus) {
    const TLSCertificate server = certificate("tls-end");
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;
        // True where the server process is killed instead of ending by itself.
        bool cut;
        int status;
    };
    const Case cases[] = {
        // -www answers a request with a page and ends with a close notice.
        {"close notice", {"-www"}, false, TovrinSocketStreamStatusConnectionClosedByRemoteHost},
        {"connection cut", {}, true, TovrinSocketStreamStatusReadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        // Each row starts its own server, as both endings use it up.
        auto peer = startOpenSSLServer(server, c.serverArguments, &whyNot);
        ASSERT_TRUE(peer) << whyNot;
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        delegate->onSpace = [sent = false](TovrinSocketStream& stream) mutable {
            if (!std::exchange(sent, true)) stream.writeData(bytesOf("GET / HTTP/1.0\r\n\r\n"));
        };
        auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", peer->port, true, delegate);
        ASSERT_NE(stream, nullptr);
        stream->scheduleOnRunLoop(&loop());
        if (c.cut) {
            // The server prints what it receives, so the request in its output proves that the
            // handshake is over and the cut will hit a running session.
            ASSERT_TRUE(runUntil([&] { return peer->process->output().find("GET / HTTP/1.0") != std::string::npos; }))
                << peer->process->output();
            // SIGKILL leaves the process no chance to send a close notice; the peer sees the bare
            // end of the TCP connection. Over TLS that counts as a read error, because the data
            // may have been cut short, while a plain stream takes it as a normal close.
            peer->process->signal(SIGKILL);
        }
        ASSERT_TRUE(runUntil([&] { return !delegate->errors.empty(); }));
        EXPECT_EQ(delegate->errors[0].code, c.status);
        // The page is sent before the close notice and must have been delivered in full order
        // before the end is reported. rfind with position 0 tests whether the text begins this
        // way.
        if (!c.cut) {
            EXPECT_EQ(delegate->received.rfind("HTTP/1.0 200 ok", 0), 0u) << delegate->received;
        }
        invalidateAndExpectGone(stream);
    }
}

TEST_F(TovrinSocketStreamTest, TLSClientWritesLargeBuffersThroughInChunks) {
    const TLSCertificate server = certificate("tls-bulk");
    std::string whyNot;
    auto peer = startOpenSSLServer(server, {}, &whyNot);
    ASSERT_TRUE(peer) << whyNot;
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", peer->port, true, delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return delegate_->spaceEvents == 1; }));
    // The server writes what it receives to its output, so the growth of that output measures the
    // bytes that arrived. The length so far is taken off because the handshake has been printed
    // already.
    const std::uint64_t before = peer->process->outputLength();
    const std::size_t total = 3u << 20;
    stream->writeData(Bytes(total, 'z'));
    // Waits for both signs: the second report of space says that the stream has nothing left, the
    // output that the 3145728 bytes went through the server.
    EXPECT_TRUE(runUntil([&] { return delegate_->spaceEvents == 2 && peer->process->outputLength() >= before + total; }, 30));
    EXPECT_TRUE(delegate_->errors.empty());
    invalidateAndExpectGone(stream);
}

// Both ends ours: the server echoes while it still reads, so that reads and writes of one TLS
// connection wait on a full socket at the same time, in both directions.
TEST_F(TovrinSocketStreamTest, TLSServerEchoesABulkUploadWhileReadingIt) {
    const auto echo = std::make_shared<DataOnlyDelegate>();
    auto [client, server] = connectedTLSPair("tls-echo", echo);
    ASSERT_TRUE(client && server);

    std::string upload;
    // Writes "0,1,2," and so on up to at least 2097152 bytes. Each place in such a text is
    // recognisable, so bytes doubled or swapped under load cannot go unnoticed.
    for (std::size_t i = 0; upload.size() < (2u << 20); ++i) upload += std::to_string(i) + ',';
    client->writeData(bytesOf(upload));
    // Both streams run on this one loop, so the client has to send and take its echo in turns; an
    // error ends the wait early.
    EXPECT_TRUE(runUntil([&] { return delegate_->received.size() >= upload.size() || !delegate_->errors.empty(); }, 30));
    // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not two texts of 2
    // MiB.
    EXPECT_TRUE(delegate_->received == upload) << delegate_->received.size() << " of " << upload.size() << " bytes back";
    EXPECT_TRUE(delegate_->errors.empty());
    EXPECT_TRUE(echo->errors.empty());
    invalidateAndExpectGone(client);
    invalidateAndExpectGone(server);
}

TEST_F(TovrinSocketStreamTest, FullVerificationChecksChainAndNameAndSendsTheName) {
    std::string whyNot;
    const std::string folder = certificateFolder();
    auto authority = makeSelfSignedCertificate(folder, "ca", "Tovrin Test CA", "", &whyNot, true);
    ASSERT_TRUE(authority) << whyNot;
    auto signedForName = makeSignedCertificate(folder, "signed-localhost", *authority, "localhost", "DNS:localhost", &whyNot);
    ASSERT_TRUE(signedForName) << whyNot;
    // Names the right host but is not signed by the test authority, so it can fail only because of
    // its chain.
    const TLSCertificate selfSigned = certificate("self-signed-localhost", "DNS:localhost");

    // The server presents the signed certificate only to a client that names "localhost" (SNI).
    const std::vector<std::string> sniServer{"-rev", "-servername", "localhost", "-cert2", signedForName->certificateFile,
                                             "-key2", signedForName->keyFile};
    struct Case {
        const char* name;
        // Points to certificates made above, which outlive the table.
        const TLSCertificate* defaultCertificate;
        std::vector<std::string> serverArguments;
        std::string host;
        bool accepted;
    };
    // In the first row the server's default certificate would be refused, so success also proves
    // that the client sent the name. In the second the chain is good, but the certificate names
    // "localhost" and the client connects to 127.0.0.1.
    const Case cases[] = {
        {"trusted chain, matching name, sent as SNI", &selfSigned, sniServer, "localhost", true},
        {"trusted chain, address not in the certificate", signedForName.operator->(), {"-rev"}, "127.0.0.1", false},
        {"self-signed certificate", &selfSigned, {"-rev"}, "localhost", false},
    };
    // Verification is switched on with the test authority's certificate as the root, so the result
    // does not hang on the roots installed on the machine.
    const TovrinSocketStreamPeerVerification verification{true, authority->certificateFile};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startOpenSSLServer(*c.defaultCertificate, c.serverArguments, &whyNot);
        ASSERT_TRUE(peer) << whyNot;
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        delegate->onSpace = [sent = false](TovrinSocketStream& stream) mutable {
            if (!std::exchange(sent, true)) stream.writeData(bytesOf("verified\n"));
        };
        auto stream = TovrinSocketStream::initWithHostUseSSL(c.host, peer->port, true, delegate, verification);
        ASSERT_NE(stream, nullptr);
        stream->scheduleOnRunLoop(&loop());
        if (c.accepted) {
            // "verified" reversed by the server.
            EXPECT_TRUE(runUntil([&] { return delegate->received.find("deifirev") != std::string::npos; }))
                << peer->process->output();
            EXPECT_TRUE(delegate->errors.empty());
        } else {
            ASSERT_TRUE(runUntil([&] { return !delegate->errors.empty(); }));
            EXPECT_EQ(delegate->errors[0].code, TovrinSocketStreamStatusSSLConnectionError);
            // As with the key check, no report of space may come before the certificate has
            // passed, so nothing is sent to the wrong server.
            EXPECT_EQ(delegate->spaceEvents, 0);
            EXPECT_NE(logText().find(stream->description() + ": SSL peer certificate verification failed"), std::string::npos);
        }
        invalidateAndExpectGone(stream);
    }

    Error error;
    // A file of roots that cannot be loaded is found at creation. No stream comes of it, so
    // nothing connects to port 443.
    EXPECT_EQ(TovrinSocketStream::initWithHostUseSSL("localhost", 443, true, delegate_,
                                                     {true, folder + "/no-such-roots.pem"}, &error),
              nullptr);
    EXPECT_NE(error.description.find("error loading trusted certificates"), std::string::npos) << error.description;
}

// --- TLS server against openssl s_client ------------------------------------------------------------

// A writer that never waits for space (an event to many streams, a kept connection's answer) hears
// of it only when its bytes had to wait; the others' writes on the same stream are reported as
// before, in their order. Over TLS and plain alike, a write the socket takes on the loop's thread
// never enters the buffer.
void TovrinSocketStreamTest::expectWritesTakenAtOnceReportedOnlyWhenAsked(std::shared_ptr<TovrinSocketStream>& client,
                                                                          std::shared_ptr<TovrinSocketStream>& server,
                                                                          const StreamRecordingDelegate& writer) {
    // The counts below start here, so the caller has to bring the connection up first and set the
    // count back to 0 if getting ready has already given a report.
    ASSERT_EQ(writer.spaceEvents, 0);
    using Report = TovrinSocketStream::SpaceReport;

    // On the loop's thread, each taken at once: only the last asks for its report.
    const std::vector<std::pair<std::string, Report>> writes = {
        {"event 5;", Report::afterWaiting}, {"event 6;", Report::afterWaiting}, {"event 6 again;", Report::afterWaiting}, {"answer.", Report::afterEveryWrite}};
    std::string expected;
    // The loop does not turn between these writes, so an empty buffer after each one shows that
    // the socket took the bytes during the call itself.
    for (const auto& [text, report] : writes) {
        EXPECT_TRUE(server->writeData(bytesOf(text), report));
        EXPECT_EQ(server->pendingWriteLength(), 0u) << text;
        expected += text;
    }
    // `writer` is the server's delegate and delegate_ the client's, so this waits for both ends:
    // the text received on one and the last write reported on the other.
    ASSERT_TRUE(runUntil([&] { return delegate_->received == expected && writer.spaceEvents >= 1; }));
    // The report of the last write comes after any the earlier ones would have had.
    EXPECT_EQ(writer.spaceEvents, 1);

    // Bytes that wait for the socket are reported once drained, whoever wrote them.
    const std::size_t large = 3u << 20;
    // 3 MiB is more than the socket takes at once. The part left over has to wait, and that is
    // what makes an afterWaiting write report.
    EXPECT_TRUE(server->writeData(Bytes(large, 'w'), Report::afterWaiting));
    EXPECT_GT(server->pendingWriteLength(), 0u);
    // What follows them waits behind them, though the socket may have room again.
    EXPECT_TRUE(server->writeData(bytesOf("after."), Report::afterWaiting));
    // The large block and the text behind it drain as one, so they add a single report and the
    // count goes from 1 to 2. The 6 is the length of "after.".
    EXPECT_TRUE(runUntil([&] { return writer.spaceEvents == 2 && delegate_->received.size() == expected.size() + large + 6; }, 30));
    EXPECT_EQ(delegate_->received.substr(0, expected.size()), expected);
    // The first four texts make 37 bytes and the block 3145728, so the first byte that is not a
    // 'w' must be the 'a' of "after." at position 3145765. Nothing may have slipped in before or
    // between.
    EXPECT_EQ(delegate_->received.find_first_not_of('w', expected.size()), expected.size() + large);
    EXPECT_EQ(delegate_->received.substr(expected.size() + large), "after.");
    EXPECT_TRUE(writer.errors.empty());
    EXPECT_TRUE(delegate_->errors.empty());
    invalidateAndExpectGone(client);
    invalidateAndExpectGone(server);
}

TEST_F(TovrinSocketStreamTest, ATLSWriteTakenAtOnceIsReportedOnlyWhenItsWriterAsks) {
    const auto writer = std::make_shared<StreamRecordingDelegate>();
    auto [client, server] = connectedTLSPair("tls-space-report", writer);
    ASSERT_TRUE(client && server);
    // The client can be ready before the server has finished its side. A write before that could
    // not go straight to the socket, and the first checks would fail.
    ASSERT_TRUE(runUntil([&] { return server->sslCompleted(); }));
    expectWritesTakenAtOnceReportedOnlyWhenAsked(client, server, *writer);
}

TEST_F(TovrinSocketStreamTest, APlainWriteTakenAtOnceIsReportedOnlyWhenItsWriterAsks) {
    const auto writer = std::make_shared<StreamRecordingDelegate>();
    LoopbackListener listener;
    int accepted = -1;
    // The client uses delegate_, while the server made from its accepted end reports to `writer`,
    // so the two counts stay apart.
    auto client = connectedPlainStream(listener, &accepted);
    ASSERT_TRUE(client && accepted >= 0);
    auto server = TovrinSocketStream::initWithNative(accepted, "", "", "", writer);
    ASSERT_NE(server, nullptr);
    server->scheduleOnRunLoop(&loop());
    // A plain server's first report of space says it runs on the loop; the writes' reports follow.
    ASSERT_TRUE(runUntil([&] { return writer->spaceEvents == 1; }));
    // Removes the report just awaited, since the shared checks begin at 0. It has to be awaited
    // first, or it would arrive later and be counted with the writes.
    writer->spaceEvents = 0;
    expectWritesTakenAtOnceReportedOnlyWhenAsked(client, server, *writer);
}

TEST_F(TovrinSocketStreamTest, TLSServerServesOpenSSLClient) {
    const TLSCertificate service = certificate("service");
    LoopbackListener listener;
    std::string whyNot;
    auto client = startOpenSSLClient(listener.port(), {}, &whyNot);
    ASSERT_TRUE(client) << whyNot;
    // Waits up to 10 seconds, because the openssl process has to start before it connects.
    const int accepted = listener.accept(10);
    ASSERT_GE(accepted, 0) << client->output();

    delegate_->onData = [](TovrinSocketStream& stream) { stream.writeData(bytesOf("pong\n")); };
    auto stream = TovrinSocketStream::initWithNative(accepted, service.certificateFile, service.keyFile, "", delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    // Unlike a client, a TLS server does not announce a ready connection with a report of space,
    // so the test has to ask for the handshake itself.
    ASSERT_TRUE(runUntil([&] { return stream->sslCompleted(); })) << client->output();
    EXPECT_EQ(delegate_->spaceEvents, 0) << "a TLS server reports space only after it has written";

    ASSERT_TRUE(client->writeToStdin("ping\n"));
    // The one report belongs to the "pong" written by the hook, not to the connection.
    ASSERT_TRUE(runUntil([&] { return delegate_->received == "ping\n" && delegate_->spaceEvents == 1; }));
    EXPECT_TRUE(client->waitForOutput("pong", 5)) << client->output();

    // End of input: s_client closes with a close notice.
    client->closeStdin();
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    // The close notice is the orderly end of a TLS session, so it gives this status and not a read
    // error.
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusConnectionClosedByRemoteHost);
    invalidateAndExpectGone(stream);
}

TEST_F(TovrinSocketStreamTest, InvalidatedTLSStreamSendsItsCloseNotice) {
    const TLSCertificate service = certificate("service-notice");
    LoopbackListener listener;
    std::string whyNot;
    // -ign_eof: the client stays until the server ends the connection.
    auto client = startOpenSSLClient(listener.port(), {"-ign_eof"}, &whyNot);
    ASSERT_TRUE(client) << whyNot;
    const int accepted = listener.accept(10);
    ASSERT_GE(accepted, 0) << client->output();
    auto stream = TovrinSocketStream::initWithNative(accepted, service.certificateFile, service.keyFile, "", delegate_);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return stream->sslCompleted(); })) << client->output();
    ASSERT_TRUE(client->writeToStdin("hello\n"));
    // Data has gone through the session first, so the close notice is sent on a connection in full
    // use.
    ASSERT_TRUE(runUntil([&] { return delegate_->received == "hello\n"; }));

    // The owner gives up its stream at once, but the notice must still go out before the socket
    // closes.
    invalidateAndExpectGone(stream);
    // s_client says "closed" for a close notice, and something else for a cut connection.
    EXPECT_TRUE(client->waitForOutput("\nclosed\n", 5)) << client->output();
}

// The handshake on one loop (here another thread's), the rest of the stream on its own: the session
// goes on intact there, and a failed, silent or abandoned handshake ends as it would on one loop.
TEST_F(TovrinSocketStreamTest, ATLSServerCanHandshakeOnAnotherLoopThanTheOneItServesOn) {
    const TLSCertificate service = certificate("service-elsewhere");
    // Declared before the streams made below and so destroyed after them: the thread and its loop
    // must last as long as a handshake may run there.
    RunLoopThread handshakes;
    LoopbackListener listener;
    // Makes a TLS server stream that handshakes on the other thread's loop and serves on this one.
    // The limits are set before it is scheduled, so they hold from the start of the handshake. A
    // null result is handed on for the caller to check.
    const auto serve = [&](int accepted, const std::shared_ptr<StreamRecordingDelegate>& delegate, double timeout) {
        auto stream = TovrinSocketStream::initWithNative(accepted, service.certificateFile, service.keyFile, "", delegate);
        if (!stream) return stream;
        TovrinSocketStreamLimits limits;
        limits.connectTimeout = timeout;
        stream->setLimits(limits);
        stream->scheduleOnRunLoop(&loop(), &handshakes.loop());
        return stream;
    };
    // Connects a bare socket that sends nothing by itself. It returns the client's end, which
    // keep() closes later, and puts the server's end in `*accepted`.
    const auto silentPeer = [&](int* accepted) {
        const int peer = keep(connectToLoopback(listener.port()));
        *accepted = listener.accept();
        return peer;
    };

    {
        SCOPED_TRACE("an OpenSSL client");
        std::string whyNot;
        auto client = startOpenSSLClient(listener.port(), {}, &whyNot);
        ASSERT_TRUE(client) << whyNot;
        const int accepted = listener.accept(10);
        ASSERT_GE(accepted, 0) << client->output();
        // Written in the callback and compared afterwards. The hook refers to this local variable,
        // so the stream has to be gone before the block ends.
        std::thread::id servedOn;
        delegate_->onData = [&](TovrinSocketStream& stream) {
            servedOn = std::this_thread::get_id();
            stream.writeData(bytesOf("pong\n"));
        };
        auto stream = serve(accepted, delegate_, 10);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(runUntil([&] { return stream->sslCompleted(); })) << client->output();
        ASSERT_TRUE(client->writeToStdin("ping\n"));
        ASSERT_TRUE(runUntil([&] { return delegate_->received == "ping\n"; }));
        // The handshake ran on the other thread, but the owner's callbacks must come on the loop
        // that was given for serving.
        EXPECT_EQ(servedOn, std::this_thread::get_id());
        EXPECT_TRUE(client->waitForOutput("pong", 5)) << client->output();
        EXPECT_TRUE(delegate_->errors.empty());
        invalidateAndExpectGone(stream);
    }
    // A failed handshake closes the connection of its own accord, before the owner invalidates.
    struct Failing {
        // The label names the row, an empty `peerSends` stands for a silent peer, and `timeout` is
        // short only where the time-out is the expected ending.
        const char* label;
        const char* peerSends;
        double timeout;
        int status;
    };
    for (const Failing& failing : {Failing{"a peer that speaks no TLS", "GET / HTTP/1.1\r\nHost: hub\r\n\r\n", 10, TovrinSocketStreamStatusSSLConnectionError},
                                   Failing{"a peer that never starts its handshake", "", 0.3, TovrinSocketStreamStatusTimedOut}}) {
        SCOPED_TRACE(failing.label);
        int accepted = -1;
        const int peer = silentPeer(&accepted);
        if (*failing.peerSends) sendText(peer, failing.peerSends);
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        auto stream = serve(accepted, delegate, failing.timeout);
        ASSERT_NE(stream, nullptr);
        // The handshake fails on the other thread, yet its error has to reach the delegate while
        // this loop turns.
        ASSERT_TRUE(runUntil([&] { return !delegate->errors.empty(); }));
        EXPECT_EQ(delegate->errors[0].code, failing.status);
        EXPECT_FALSE(stream->sslCompleted());
        // Checked before invalidate, so the end the peer sees comes from the failed handshake
        // itself.
        EXPECT_TRUE(peerSeesEnd(peer, loop()));
        invalidateAndExpectGone(stream);
    }
    {
        SCOPED_TRACE("invalidated during its handshake");
        int accepted = -1;
        const int peer = silentPeer(&accepted);
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        // peerSeesEnd() waits 5 seconds at most, far less than this time-out of 60, so an end seen
        // in time must come from invalidate().
        auto stream = serve(accepted, delegate, 60);
        ASSERT_NE(stream, nullptr);
        // Gives the handshake time to begin on the other loop, so that invalidate() has to stop
        // work in progress on another thread.
        loop().runForInterval(0.1);
        stream->invalidate();
        EXPECT_TRUE(peerSeesEnd(peer, loop())) << "closed at once, not at the time-out";
        EXPECT_TRUE(delegate->errors.empty());
    }
}

// --- Limits -----------------------------------------------------------------------------------------

TEST_F(TovrinSocketStreamTest, AnUnansweredConnectTimesOut) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    // The SYN goes out on a veth whose far end has no address (and the neighbour entry is fixed, so
    // no ARP failure ends the wait): it is never answered.
    ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ns->ip({"addr", "add", "10.99.0.1/24", "dev", "v0"}));
    ASSERT_TRUE(ns->ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(ns->ip({"link", "set", "v1", "up"}));
    ASSERT_TRUE(ns->ip({"neigh", "add", "10.99.0.2", "lladdr", "02:00:00:00:00:02", "dev", "v0"}));
    ASSERT_TRUE(ns->runInside([&] {
        RunLoop& inside = *RunLoop::current();
        auto delegate = std::make_shared<StreamRecordingDelegate>();
        auto stream = TovrinSocketStream::initWithHostUseSSL("10.99.0.2", 80, false, delegate);
        ASSERT_NE(stream, nullptr);
        TovrinSocketStreamLimits limits;
        // Much shorter than the 10 seconds allowed below, so the stream's own limit ends the
        // attempt and not the test's patience. It is set before scheduling, which starts the
        // connection.
        limits.connectTimeout = 0.3;
        stream->setLimits(limits);
        stream->scheduleOnRunLoop(&inside);
        EXPECT_TRUE(inside.runUntil([&] { return !delegate->errors.empty(); }, 10));
        ASSERT_EQ(delegate->errors.size(), 1u);
        EXPECT_EQ(delegate->errors[0].code, TovrinSocketStreamStatusTimedOut);
        EXPECT_EQ(delegate->errors[0].description, "Connection timed out");
        // A connection that was not made must not look ready.
        EXPECT_EQ(delegate->spaceEvents, 0);
        // Nothing more comes after the time-out.
        inside.runForInterval(0.3);
        EXPECT_EQ(delegate->errors.size(), 1u);
        // Gone before this thread (and its loop) ends.
        std::weak_ptr<TovrinSocketStream> weak = stream;
        stream->invalidate();
        stream.reset();
        EXPECT_TRUE(inside.runUntil([&] { return weak.expired(); }, 5));
    }));
}

TEST_F(TovrinSocketStreamTest, ATLSHandshakeThatNeverAnswersTimesOutOnBothSides) {
    // Client: a listener that accepts and says nothing.
    LoopbackListener listener;
    // The kernel completes the TCP connection in the listener's queue without an accept, so the
    // connect succeeds and the wait falls in the handshake. The limit for connecting has to cover
    // that part too.
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), true, delegate_);
    ASSERT_NE(stream, nullptr);
    TovrinSocketStreamLimits limits;
    limits.connectTimeout = 0.3;
    stream->setLimits(limits);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusTimedOut);
    // The TCP connection alone does not count as ready for a TLS client.
    EXPECT_EQ(delegate_->spaceEvents, 0);
    invalidateAndExpectGone(stream);

    // Server: a peer that connects and never starts its handshake.
    const TLSCertificate service = certificate("service-silent");
    LoopbackListener serverListener;
    const int client = keep(connectToLoopback(serverListener.port()));
    ASSERT_GE(client, 0);
    const int accepted = serverListener.accept();
    ASSERT_GE(accepted, 0);
    auto server = std::make_shared<StreamRecordingDelegate>();
    auto served = TovrinSocketStream::initWithNative(accepted, service.certificateFile, service.keyFile, "", server);
    ASSERT_NE(served, nullptr);
    // The same limit of 0.3 seconds as for the client. An accepted socket is already connected, so
    // for a server it measures the handshake alone.
    served->setLimits(limits);
    served->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return !server->errors.empty(); }));
    EXPECT_EQ(server->errors[0].code, TovrinSocketStreamStatusTimedOut) << logText();
    // The stream closes the connection after its time-out by itself, before the owner invalidates
    // it.
    EXPECT_TRUE(peerSeesEnd(client, loop()));
    invalidateAndExpectGone(served);
}

TEST_F(TovrinSocketStreamTest, APeerThatNeverReadsFillsTheWriteBufferUpToItsLimitOnly) {
    LoopbackListener listener;
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, delegate_);
    ASSERT_NE(stream, nullptr);
    TovrinSocketStreamLimits limits;
    // The two limits do different things: past the first one hasSpaceAvailable() asks the writer
    // to wait though writes are still taken; at the second a write is refused.
    limits.writeHighWaterMark = 256 * 1024;
    limits.maximumPendingWriteLength = 1024 * 1024;
    stream->setLimits(limits);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return delegate_->spaceEvents == 1; }));
    keep(listener.accept());  // and never read

    // With blocks of 65536 bytes the mark of 262144 equals four of them waiting and the limit of
    // 1048576 sixteen, so the mark shows well before a refusal.
    const Bytes block(64 * 1024, 'w');
    bool sawFull = false;
    std::size_t written = 0;
    // The kernel's buffers take some megabytes first; a bounded number of writes reaches the limit.
    for (int i = 0; i < 4096 && stream->writeData(block); ++i) {
        written += block.size();
        if (!stream->hasSpaceAvailable()) sawFull = true;
        EXPECT_LE(stream->pendingWriteLength(), limits.maximumPendingWriteLength);
        // A short turn of the loop lets the socket take what it can, so the buffer fills only once
        // the kernel's buffers are full.
        loop().runForInterval(0.001);
    }
    EXPECT_TRUE(sawFull) << "the high-water mark tells the writer to wait";
    // The loop has ended with a refusal, and this write must be refused too: the stream does not
    // start taking data again.
    EXPECT_FALSE(stream->writeData(block)) << "refused past the limit, after " << written << " bytes";
    // The refusal is told twice: by the return value at once, and by an error to the delegate when
    // the loop turns.
    ASSERT_TRUE(runUntil([&] { return !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->errors[0].code, TovrinSocketStreamStatusWriteBufferFull);
    EXPECT_EQ(stream->pendingWriteLength(), 0u) << "what was refused is dropped";
    invalidateAndExpectGone(stream);
}

// An owner that takes its data only when told to.
class LazyDelegate : public TovrinSocketStreamDelegate {
public:
    // Counts the announcement and leaves the data in the stream, so the test decides when it is
    // taken.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream&) override { ++dataEvents; }
    void tovrinSocketStream(TovrinSocketStream&, const Error& error) override { errors.push_back(error); }
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream&) override { ++spaceEvents; }
    int dataEvents = 0;
    int spaceEvents = 0;
    std::vector<Error> errors;
};

TEST_F(TovrinSocketStreamTest, ReadingPausesWhileTheOwnerLeavesItsDataUntaken) {
    LoopbackListener listener;
    auto lazy = std::make_shared<LazyDelegate>();
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, lazy);
    ASSERT_NE(stream, nullptr);
    TovrinSocketStreamLimits limits;
    // The stream must stop reading when about this much lies untaken, so that the waiting data
    // stays in the kernel and holds the peer back.
    limits.readHighWaterMark = 128 * 1024;
    stream->setLimits(limits);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return lazy->spaceEvents == 1; }));
    const int peer = keep(listener.accept());
    ASSERT_GE(peer, 0);
    // The peer sends on the same thread that runs the stream's loop. A blocking send into a full
    // socket would stop the loop that has to empty it.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);

    // The peer sends 32 MiB as fast as the stream takes it.
    constexpr std::size_t kTotal = 32u << 20;
    const std::string block(64 * 1024, 'r');
    std::size_t sent = 0;
    // Sends until the socket takes no more, keeping count in `sent`, and goes on from there at the
    // next call. The last block is cut so that the total is exactly 32 MiB.
    auto pump = [&] {
        while (sent < kTotal) {
            const ssize_t count = send(peer, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
            if (count <= 0) break;
            sent += static_cast<std::size_t>(count);
        }
    };
    // Gives the peer 50 chances with a turn of the loop after each, so a stream that read on
    // without pausing would have time to show it.
    for (int i = 0; i < 50; ++i) {
        pump();
        loop().runForInterval(0.01);
    }
    // Held unread: at most the mark plus one read, however long the owner waits.
    std::size_t received = stream->readData().size();
    // The mark is 131072 bytes; one read begun below it may go past it by its own size.
    EXPECT_LE(received, limits.readHighWaterMark + TovrinSocketStream::plainReadSize);
    EXPECT_LT(sent, kTotal) << "the peer is held back by the kernel's buffers";

    // Taking the data lets reading go on, to the end.
    EXPECT_TRUE(runUntil(
        [&] {
            // Refilling and emptying in each round shows that every pause ends when the owner
            // takes the data. At the end as many bytes must have been received as were sent.
            pump();
            received += stream->readData().size();
            return sent == kTotal && received == sent;
        },
        30));

    // The owner's own pause: the read already under way may still land, nothing after it.
    stream->pauseReading();
    ASSERT_EQ(send(peer, "abc", 3, MSG_NOSIGNAL), 3);
    loop().runForInterval(0.1);
    // What is here depends on whether a read was already under way when the pause began, so both
    // "" and "abc" are right. "def" must not be, for it was sent after that.
    std::string rest = stringFromBytes(stream->readData());
    ASSERT_EQ(send(peer, "def", 3, MSG_NOSIGNAL), 3);
    loop().runForInterval(0.1);
    EXPECT_TRUE(rest == "" || rest == "abc") << rest;
    if (rest == "abc") {
        // Makes sense only when the first bytes got through: the one read under way is then used
        // up, and "def" has to stay in the kernel.
        EXPECT_TRUE(stream->readData().empty()) << "a paused stream reads nothing more";
    }
    stream->resumeReading();
    // Nothing more is sent, so resuming has to pick up by itself what arrived during the pause.
    // The six bytes must come in order across the break.
    EXPECT_TRUE(runUntil([&] {
        rest += stringFromBytes(stream->readData());
        return rest.size() == 6;
    }));
    EXPECT_EQ(rest, "abcdef");
    invalidateAndExpectGone(stream);
}

// An owner that keeps its own input buffer gets what arrived appended to it, and the count.
TEST_F(TovrinSocketStreamTest, ReadingIntoTheOwnersBufferAppendsWhatArrived) {
    LoopbackListener listener;
    auto lazy = std::make_shared<LazyDelegate>();
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, lazy);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return lazy->spaceEvents == 1; }));
    const int peer = keep(listener.accept());
    ASSERT_GE(peer, 0);
    // Holds text already, so that appending can be told from overwriting.
    Bytes buffer = bytesFromString("kept:");
    for (const std::string piece : {"abc", "defg"}) {
        // Noted before sending, so that the wait below ends with the announcement of this piece
        // and not with an older one.
        const int events = lazy->dataEvents;
        ASSERT_EQ(send(peer, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
        ASSERT_TRUE(runUntil([&] { return lazy->dataEvents > events; }));
        // The returned count is that of the newly added bytes, 3 and then 4, not the length of the
        // buffer, which grows to 8 and then 12.
        EXPECT_EQ(stream->readDataAppendingTo(buffer), piece.size());
    }
    EXPECT_EQ(stringFromBytes(buffer), "kept:abcdefg");
    // With nothing waiting the count is 0 and the buffer stays as it was.
    EXPECT_EQ(stream->readDataAppendingTo(buffer), 0u);
    EXPECT_EQ(stringFromBytes(buffer), "kept:abcdefg");
    invalidateAndExpectGone(stream);
}

// Takes the bytes of a read as they are offered while `take` holds; otherwise declines them, and
// reads the buffer only when `readBuffered` holds.
class TakingDelegate : public TovrinSocketStreamDelegate {
public:
    // Returning true takes the bytes over, and the stream neither buffers nor announces them.
    // Returning false leaves them to the stream, which buffers them and calls
    // tovrinSocketStreamHasDataAvailable. An offer is counted either way.
    bool tovrinSocketStreamTakeReceivedData(TovrinSocketStream&, std::span<const std::uint8_t> data) override {
        ++offers;
        if (!take) return false;
        received.append(data.begin(), data.end());
        return true;
    }
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override {
        ++dataEvents;
        // Appends to the same text as the direct way, so `received` shows the order in which bytes
        // came by either path.
        if (readBuffered) received += stringFromBytes(stream.readData());
    }
    void tovrinSocketStream(TovrinSocketStream&, const Error& error) override { errors.push_back(error); }
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream&) override { ++spaceEvents; }
    // By default the delegate takes each offer and reads whatever was buffered; a test switches
    // either off to leave bytes behind.
    bool take = true;
    bool readBuffered = true;
    int offers = 0;
    int dataEvents = 0;
    int spaceEvents = 0;
    std::string received;
    std::vector<Error> errors;
};

// A delegate may take each read's bytes as they come; bytes left in the buffer are never passed by
// newer ones: those join them, announced, and the offers start again once the buffer is empty.
TEST_F(TovrinSocketStreamTest, ReceivedBytesTakenAtOnceKeepTheirOrderWithBufferedOnes) {
    LoopbackListener listener;
    auto taker = std::make_shared<TakingDelegate>();
    auto stream = TovrinSocketStream::initWithHostUseSSL("127.0.0.1", listener.port(), false, taker);
    ASSERT_NE(stream, nullptr);
    stream->scheduleOnRunLoop(&loop());
    ASSERT_TRUE(runUntil([&] { return taker->spaceEvents == 1; }));
    const int peer = keep(listener.accept());
    ASSERT_GE(peer, 0);
    // Turns the loop until `done` holds before the next piece is sent. Otherwise two pieces could
    // arrive in one read, and the counts of offers would no longer fit.
    const auto sendAndWait = [&](std::string_view piece, const std::function<bool()>& done) {
        sendText(peer, piece);
        ASSERT_TRUE(runUntil(done)) << piece;
    };

    sendAndWait("abc", [&] { return taker->received == "abc"; });
    EXPECT_EQ(taker->offers, 1);
    // Bytes that were taken directly are not announced as well.
    EXPECT_EQ(taker->dataEvents, 0);

    // Declined and left unread: buffered and announced.
    taker->take = false;
    taker->readBuffered = false;
    // The piece is offered, declined and announced but not read, so "def" stays in the stream and
    // `received` is still "abc". The wait is therefore for the announcement.
    sendAndWait("def", [&] { return taker->dataEvents == 1; });
    EXPECT_EQ(taker->offers, 2);

    // Not offered while older bytes wait; read with them, in order.
    taker->take = true;
    taker->readBuffered = true;
    sendAndWait("ghi", [&] { return taker->dataEvents == 2; });
    // Still two offers, although the delegate would take them now: handing over "ghi" directly
    // would put it before the waiting "def". The announcement lets the delegate read "defghi" in
    // one go.
    EXPECT_EQ(taker->offers, 2);
    EXPECT_EQ(taker->received, "abcdefghi");

    // The buffer was emptied by the last read, so this piece is offered again: the offers go to 3,
    // and the announcements stay at 2.
    sendAndWait("jkl", [&] { return taker->received.size() == 12; });
    EXPECT_EQ(taker->offers, 3);
    EXPECT_EQ(taker->dataEvents, 2);
    EXPECT_EQ(taker->received, "abcdefghijkl");
    EXPECT_TRUE(stream->readData().empty());
    EXPECT_TRUE(taker->errors.empty());
    invalidateAndExpectGone(stream);
}

}  // namespace

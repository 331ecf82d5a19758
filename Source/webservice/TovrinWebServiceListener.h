#pragma once
// TovrinWebServiceListener: the listening TCP socket of one port of the local web service, on a
// thread of its own whose run loop also carries the connections accepted on the port (unless the
// delegate schedules them elsewhere: see TovrinWebServiceInstance::setHomeConnectionsOnMainLoop).
//
//   auto listener = TovrinWebServiceListener::webListenerWithPort(47147);   // 0: any free port
//   listener->setDelegate(instance);
//   listener->startListening();   // returns once the socket listens (or failed: see isListening)
//   listener->listenPort();       // the bound port
//   listener->stopListening();    // any thread; the port is free and the thread gone afterwards
//
// For every incoming connection the delegate decides; a refused socket is closed at once, without
// a byte. An accepted socket belongs to the delegate. Binds 0.0.0.0 with SO_REUSEADDR (never
// SO_REUSEPORT) and a backlog of listenBacklog; a port held by another process is not shared, and the failure
// is logged at error level ("Cannot listen on TCP port 47147: Failed to bind socket (Address already in use)").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RunLoop;

class TovrinWebListenerDelegate {
public:
    virtual ~TovrinWebListenerDelegate() = default;
    // On the listener thread; `peerAddress` is the peer's IPv4 address text ("" when not IPv4),
    // `localNetwork` whether it is on the home network (SocketHelper::hostIPAddressIsOnLocalNetwork),
    // judged once for both calls: the judgement reads the host's interfaces.
    virtual bool listenerShouldAcceptConnectionFrom(const std::string& peerAddress, bool localNetwork, int socket) = 0;
    // Takes the socket.
    virtual void listenerAcceptedConnectionFrom(const std::string& peerAddress, bool localNetwork, int socket) = 0;
};

class TovrinWebServiceListener {
public:
    // Above the 32 once used: short bursts of connects (a handset opening its streams, a page of
    // images) must not overflow the queue, which costs a client a one-second SYN retry.
    static constexpr int listenBacklog = 256;

    static std::shared_ptr<TovrinWebServiceListener> webListenerWithPort(std::uint16_t port);
    // Whether the port can be listened on now (the socket is closed again); when not, the reason is
    // logged as startListening logs it. For a start-up that must not begin on a port that is taken.
    static bool portIsAvailable(std::uint16_t port);
    explicit TovrinWebServiceListener(std::uint16_t port);
    ~TovrinWebServiceListener();
    TovrinWebServiceListener(const TovrinWebServiceListener&) = delete;
    TovrinWebServiceListener& operator=(const TovrinWebServiceListener&) = delete;

    void setDelegate(std::weak_ptr<TovrinWebListenerDelegate> delegate);
    void startListening();
    void stopListening();

    bool isListening() const;
    std::uint16_t listenPort() const;
    // "0.0.0.0:47147" once listening, "" before.
    std::string hostAddressString() const;
    // The run loop of the listener thread while it runs.
    std::shared_ptr<RunLoop> runLoop() const;

private:
    struct State;  // shared with the listener thread
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::mutex threadMutex_;
};

/*
 * Listens on a loopback port the kernel picks, then takes in one connection and its bytes whenever
 * received() is polled. requestHead() goes through received(), so polling either one moves the
 * recording on.
 */
#include "support/LoopbackRecordingPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackRecordingPeer::LoopbackRecordingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, and getsockname writes the port the kernel chose back
    // into it. If a call fails, port_ stays 0.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
    ::fcntl(listener_, F_SETFL, O_NONBLOCK);
}

LoopbackRecordingPeer::~LoopbackRecordingPeer() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
}

const std::string& LoopbackRecordingPeer::received() {
    if (connection_ < 0) {
        // With no client waiting, accept fails at once and connection_ stays negative, so the next
        // call tries again.
        connection_ = ::accept(listener_, nullptr, nullptr);
        if (connection_ >= 0) ::fcntl(connection_, F_SETFL, O_NONBLOCK);
    }
    char buffer[4096];
    // Reading stops at 0 (the sender closed) or -1 (nothing waiting).
    ssize_t got = 0;
    while (connection_ >= 0 && (got = ::recv(connection_, buffer, sizeof buffer, 0)) > 0) received_.append(buffer, static_cast<std::size_t>(got));
    return received_;
}

std::string LoopbackRecordingPeer::requestHead() {
    const std::string& all = received();
    const std::size_t end = all.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : all.substr(0, end);
}

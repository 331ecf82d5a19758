#pragma once
// SocketHelper: facts about a socket that the local web service has accepted.
//
//   SocketHelper::peerAddressStringFromSocket(fd)   -> "192.168.1.20:51234", or nothing
//
// Only IPv4 peers have a text (an IPv4-mapped IPv6 peer counts as IPv4), because the socket
// stream's server role takes the text apart at ":". Nothing for any other peer, for a descriptor
// that is not a connected socket, and for a negative descriptor.

#include <optional>
#include <string>

class SocketHelper {
public:
    static std::optional<std::string> peerAddressStringFromSocket(int socket);
};

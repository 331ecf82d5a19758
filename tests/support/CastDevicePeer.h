#pragma once
// CastDevicePeer: a cast device on loopback for the cast plug-in's tests and benchmarks: npm
// castv2's server over TLS (tests/node/cast-device.js) with the test server certificate.
//
//   std::string whyNot;
//   auto device = CastDevicePeer::start(&whyNot);
//   if (!device) GTEST_SKIP() << whyNot;
//   ... a cast device record on 127.0.0.1:device->port() ...
//   waitFor([&] { return device->messages().size() >= 2; });   // run the hub's loop meanwhile
//   device->messages()   // "urn:x-cast:com.google.cast.tp.connection sender-0 receiver-0 {"type":"CONNECT"}", ...
//   device->command("close");       // see the script for the commands
//
// It answers PING with PONG and GET_STATUS / LAUNCH with a RECEIVER_STATUS. Nothing here uses
// GoogleTest, so that the benchmarks can use it too.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TLSFixtures.h"

class CastDevicePeer {
public:
    static std::unique_ptr<CastDevicePeer> start(std::string* whyNot);

    std::uint16_t port() const { return port_; }
    // "<namespace> <source> <destination> <payload as compact JSON>" per message received so far.
    std::vector<std::string> messages() const;
    // Connections accepted, and closed, so far.
    std::size_t connections() const;
    std::size_t disconnections() const;
    // Runs one command of the script on every connected sender and waits until it is done.
    bool command(const std::string& line);
    // The script's whole output so far.
    std::string output() const { return process_->output(); }

private:
    CastDevicePeer() = default;
    std::size_t count(const std::string& marker) const;

    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::size_t commands_ = 0;
};

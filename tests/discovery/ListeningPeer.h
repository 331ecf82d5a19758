#pragma once
// The multicast listeners of tests/fixtures/discovery, run in a peer's namespace while the test goes
// on. Each prints {"ready": true} once it has joined its groups; the test sends only after that and
// then waits for the datagrams it expects, rather than sleeping for the join and listening for a
// fixed window, both of which a loaded machine outruns.
//
//   std::string whyNot;
//   auto heard = startListeningPeer(*peer_, {"/usr/bin/python3", script, "listen", address, listeningPeerBound}, &whyNot);
//   ASSERT_TRUE(heard) << whyNot;
//   loop.runUntil([&] { return occurrences(heard->output(), "ST: ssdp:all") >= 6; }, 30);
//   const std::string all = stopListeningPeer(*heard);   // everything it printed

#include <memory>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"

// The listener's own window: only a bound for a test that never stops it.
inline constexpr const char* listeningPeerBound = "120";

// Nothing (and the reason in *whyNot) when it could not start or never got ready.
std::unique_ptr<ChildProcess> startListeningPeer(const NetworkNamespace& where, const std::vector<std::string>& argv, std::string* whyNot);
// Ends it and gives everything it printed.
std::string stopListeningPeer(ChildProcess& listener);

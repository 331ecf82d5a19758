#pragma once
// What the sync tests share: a delegate that records every call, and a fixture that puts the
// process's roles, pairing state and settings back as they were.
//
//   RecordingSyncDelegate delegate;
//   sync.setDelegate(&delegate);
//   ... sync.rsReceiveDatagram(datagramOf({{"command", "hello"}, ...}), "10.0.0.2");
//   EXPECT_EQ(delegate.kinds(), (std::vector<std::string>{"receivedUpdate", "received"}));

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Value.h"
#include "sync/TovrinSync.h"

struct RecordedSyncCall {
    std::string kind;  // "receivedUpdate", "received", "screenUpdate", "unrecognizedHome", ...
    Value value;       // the message (or the screen tile)
    std::optional<std::string> from;
};

class RecordingSyncDelegate : public TovrinSyncDelegate {
public:
    void tovrinSyncReceivedUpdate(TovrinSync&, const Dictionary& message, const std::optional<std::string>& from) override {
        calls.push_back({"receivedUpdate", message, from});
    }
    void tovrinSyncReceived(TovrinSync&, const Dictionary& message, const std::optional<std::string>& from) override {
        calls.push_back({"received", message, from});
        if (onReceived) onReceived(message);
    }
    void tovrinSyncScreenUpdate(TovrinSync&, const Value& screen, const std::optional<std::string>& from) override {
        calls.push_back({"screenUpdate", screen, from});
    }
    void tovrinSyncUnrecognizedHome(TovrinSync&, const Dictionary& message) override {
        calls.push_back({"unrecognizedHome", message, std::nullopt});
    }
    bool handlesUnrecognizedHome() const override { return handlesHomes; }
    void tovrinSyncUnrecognizedAgent(TovrinSync&, const Dictionary& message) override {
        calls.push_back({"unrecognizedAgent", message, std::nullopt});
    }
    void tovrinSyncSwitchedConfiguration(TovrinSync&, bool) override { calls.push_back({"switchedConfiguration", Value(), std::nullopt}); }
    bool tovrinSyncRequiresRePairing(TovrinSync&) override {
        calls.push_back({"requiresRePairing", Value(), std::nullopt});
        return true;
    }
    void tovrinSyncRequiresUnPairing(TovrinSync&) override { calls.push_back({"requiresUnPairing", Value(), std::nullopt}); }
    void tovrinSyncSendLocalUpdate(TovrinSync&, const Dictionary& update) override { localUpdates.push_back(update); }

    std::vector<std::string> kinds() const;
    // The commands of the local updates, in order ("announcereply" for an answered announce).
    std::vector<std::string> localUpdateCommands() const;

    bool handlesHomes = false;
    std::function<void(const Dictionary& message)> onReceived;  // after recording a "received"
    std::vector<RecordedSyncCall> calls;
    std::vector<Dictionary> localUpdates;
};

// Binary property list of a dictionary, as every node sends it.
Bytes datagramOf(const Dictionary& message);

// A version-5 presence message of another node of home "H-1".
MutableDictionary peerMessage(std::string_view command, std::string_view sender = "0022446688AA");

class NetworkNamespace;
// The UDP datagrams the namespace delivered to its sockets so far (the kernel's count); -1 when
// it cannot be read.
std::int64_t udpDatagramsDelivered(const NetworkNamespace& ns);

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A hub (or a handset) of home "H-1" with sync id 10 and one room.
    void becomeHub(bool masterMode);
    void becomeHandset();
};

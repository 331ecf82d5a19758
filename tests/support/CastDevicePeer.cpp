/*
 * Runs the cast device as a node child process and learns what it did from its printed output.
 * start() waits for the line that names the port; messages and connection counts are then found by
 * scanning the whole output again on each call. Commands go in through stdin, and a printed "DONE
 * " acknowledges each.
 */
#include "support/CastDevicePeer.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/LocalServers.h"

std::unique_ptr<CastDevicePeer> CastDevicePeer::start(std::string* whyNot) {
    if (!LocalServers::havePrograms({"node"}, whyNot)) return nullptr;
    const std::string nodeDirectory = LocalServers::testsDirectory() + "/node";
    if (!std::filesystem::exists(nodeDirectory + "/node_modules/castv2")) {
        if (whyNot) *whyNot = "npm castv2 is not installed (tests/node/install)";
        return nullptr;
    }
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    std::unique_ptr<CastDevicePeer> peer(new CastDevicePeer());
    peer->process_ = ChildProcess::start({"node", nodeDirectory + "/cast-device.js", certificates->serverCertificate, certificates->serverKey}, whyNot);
    if (!peer->process_) return nullptr;
    if (!peer->process_->waitForOutput("LISTENING ", 30)) {
        if (whyNot) *whyNot = "the cast device did not start: " + peer->process_->output();
        return nullptr;
    }
    const std::string output = peer->process_->output();
    const std::size_t at = output.find("LISTENING ") + 10;
    // For "LISTENING 41235" and a newline, `at` is 10 and the newline is at 15, so five characters
    // are converted.
    peer->port_ = static_cast<std::uint16_t>(std::stoi(output.substr(at, output.find('\n', at) - at)));
    return peer;
}

std::vector<std::string> CastDevicePeer::messages() const {
    std::vector<std::string> found;
    const std::string output = process_->output();
    const std::string marker = "MESSAGE ";
    for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at)) {
        at += marker.size();
        const std::size_t end = output.find('\n', at);
        found.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return found;
}

std::size_t CastDevicePeer::count(const std::string& marker) const {
    const std::string output = process_->output();
    std::size_t found = 0;
    for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + marker.size())) ++found;
    return found;
}

// "DISCONNECTED" also ends in "CONNECTED", so the first count includes both kinds of line. Two
// accepted and one closed give 3 - 1 = 2: the accepted total, not those still open.
std::size_t CastDevicePeer::connections() const { return count("CONNECTED\n") - count("DISCONNECTED\n"); }

std::size_t CastDevicePeer::disconnections() const { return count("DISCONNECTED\n"); }

bool CastDevicePeer::command(const std::string& line) {
    if (!process_->writeToStdin(line + "\n")) return false;
    ++commands_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both counts run over the peer's lifetime, so after a timeout the next command waits for the
    // late answer as well as its own.
    while (count("DONE ") < commands_) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

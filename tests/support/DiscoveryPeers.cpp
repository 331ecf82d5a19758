/*
 * Builds two linked network namespaces and runs UPnP daemons or Python programs on the peers'
 * side. Creation lays the link, addresses and routes in order and gives up at the first step that
 * fails. Each start method prepares its program's files or arguments and hands over to one common
 * launcher, which records the pid file, runs the command in the peers' namespace and waits for the
 * port. The destructor works through the recorded pid files to stop what was launched.
 */
#include "support/DiscoveryPeers.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/LocalServers.h"
#include "support/TestFiles.h"

namespace {

// Waits until something accepts connections on the port, from inside the peers' namespace.
constexpr const char* waitForPortScript =
    "import socket, sys, time\n"
    "for _ in range(100):\n"
    "    try:\n"
    "        socket.create_connection((sys.argv[1], int(sys.argv[2])), 0.2).close()\n"
    "        sys.exit(0)\n"
    "    except OSError:\n"
    "        time.sleep(0.05)\n"
    "sys.exit(1)\n";

}  // namespace

std::unique_ptr<DiscoveryPeers> DiscoveryPeers::create(std::string* whyNot) {
    if (!LocalServers::havePrograms({"python3"}, whyNot)) return nullptr;
    std::unique_ptr<DiscoveryPeers> network(new DiscoveryPeers());
    network->hub_ = NetworkNamespace::create(whyNot);
    // On an early return the half-built object is destroyed, and with it any namespace already
    // made. No pid file is recorded yet, so nothing is signalled.
    if (!network->hub_) return nullptr;
    network->peers_ = NetworkNamespace::create(whyNot);
    if (!network->peers_) return nullptr;
    NetworkNamespace& hub = *network->hub_;
    NetworkNamespace& peers = *network->peers_;
    // The order matters: the link must exist before it gets an address, and the default route is
    // accepted only once v0 is up with an address whose /24 contains 192.168.1.1. The && chain
    // stops at the first failure, so whyNot describes that step. The waits come last, when both
    // ends have been set up, because a veth end has no carrier until its peer is up too.
    const bool built =
        hub.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", peers.name()}, whyNot) &&
        hub.ip({"addr", "add", std::string(hubAddress) + "/24", "dev", "v0"}, whyNot) &&
        hub.ip({"link", "set", "v0", "up"}, whyNot) &&
        hub.ip({"route", "add", "default", "via", "192.168.1.1", "dev", "v0"}, whyNot) &&
        hub.ip({"route", "add", "239.255.255.250/32", "dev", "v0"}, whyNot) &&
        peers.ip({"addr", "add", std::string(peerAddress) + "/24", "dev", "v1"}, whyNot) &&
        peers.ip({"link", "set", "v1", "up"}, whyNot) &&
        peers.ip({"route", "add", "239.255.255.250/32", "dev", "v1"}, whyNot) && hub.waitUntilUp("v0", whyNot) &&
        peers.waitUntilUp("v1", whyNot);
    if (!built) return nullptr;
    network->directory_ = LocalServers::makeDirectory("discovery-peers");
    return network;
}

DiscoveryPeers::~DiscoveryPeers() {
    for (const std::string& pidFile : pidFiles_) {
        std::ifstream file(pidFile);
        pid_t pid = 0;
        // A missing or empty pid file fails the read and is skipped. The test for a positive pid
        // matters, since kill with 0 would signal the test's own process group.
        if (file >> pid && pid > 0) kill(pid, SIGTERM);
    }
}

bool DiscoveryPeers::startDaemon(const std::vector<std::string>& command, const std::string& pidFile, int port, bool foreground,
                                 std::string* whyNot) {
    if (!LocalServers::havePrograms({command[0]}, whyNot)) return false;
    // Recorded before the launch, so that a program which starts but never opens its port is still
    // stopped by the destructor.
    pidFiles_.push_back(pidFile);
    // Its output goes nowhere, so that the call returns.
    std::string line = foreground ? "" : "exec";
    // Each argument is put in single quotes so that spaces survive the shell; an argument must not
    // itself contain a single quote.
    for (const std::string& argument : command) line += " '" + argument + "'";
    line += " </dev/null >/dev/null 2>&1";
    // The redirections above belong to the program alone; the echo writes the background job's
    // pid, $!, to the file. With "exec" instead, the shell is replaced by the daemon's first
    // process, and the call ends when that process exits after forking.
    if (foreground) line += " & echo $! > '" + pidFile + "'";
    const auto started = peers_->exec({"sh", "-c", line});
    if (!started.succeeded()) {
        *whyNot = command[0] + " did not start: " + started.output;
        return false;
    }
    const std::string script = directory_ + "/wait-for-port.py";
    writeText(script, waitForPortScript);
    // Success of the launch proves little, as a daemon may fail after forking, so the port is
    // tried from within the namespace. The script makes up to 100 attempts with 0.05 seconds
    // between them: about 5 seconds when connections are refused at once, longer when they time
    // out.
    const auto listening = peers_->exec({"python3", script, peerAddress, std::to_string(port)});
    if (!listening.succeeded()) {
        *whyNot = command[0] + " is not listening on port " + std::to_string(port);
        return false;
    }
    return true;
}

bool DiscoveryPeers::startMiniDLNA(const std::string& friendlyName, std::string* whyNot) {
    const std::string directory = directory_ + "/minidlna";
    // Both directories are named in the configuration below and are created before the daemon
    // starts.
    std::filesystem::create_directories(directory + "/media");
    std::filesystem::create_directories(directory + "/db");
    writeText(directory + "/minidlna.conf", "media_dir=" + directory + "/media\ndb_dir=" + directory + "/db\nlog_dir=" + directory +
                                                "\nport=" + std::to_string(miniDLNAPort) + "\nnetwork_interface=v1\nfriendly_name=" +
                                                friendlyName + "\nnotify_interval=30\n");
    // The path after -P and the pid file argument must be the same, or the destructor would look
    // for the pid in the wrong place.
    return startDaemon({"/usr/sbin/minidlnad", "-f", directory + "/minidlna.conf", "-P", directory + "/minidlna.pid"},
                       directory + "/minidlna.pid", miniDLNAPort, false, whyNot);
}

bool DiscoveryPeers::startMiniUPnPd(const MiniUPnPdIdentity& identity, std::string* whyNot) {
    const std::string directory = directory_ + "/miniupnpd";
    std::filesystem::create_directories(directory);
    writeText(directory + "/miniupnpd.conf",
              "ext_ifname=lo\nlistening_ip=v1\nport=" + std::to_string(miniUPnPdPort) +
                  "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\nuuid=" + identity.uuid +
                  "\nfriendly_name=" + identity.friendlyName + "\nmanufacturer_name=" + identity.manufacturer +
                  "\nmodel_name=" + identity.modelName + "\nmodel_description=" + identity.modelDescription +
                  "\nserial=" + identity.serial + "\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    return startDaemon({"/usr/sbin/miniupnpd", "-f", directory + "/miniupnpd.conf", "-P", directory + "/miniupnpd.pid"},
                       directory + "/miniupnpd.pid", miniUPnPdPort, false, whyNot);
}

bool DiscoveryPeers::startPythonPeer(const std::string& script, int port, std::string* whyNot) {
    // Named by port, so peers on different ports keep separate files: port 8080 gives
    // "peer-8080.pid".
    const std::string pidFile = directory_ + "/peer-" + std::to_string(port) + ".pid";
    return startDaemon({"python3", script, peerAddress, std::to_string(port)}, pidFile, port, true, whyNot);
}

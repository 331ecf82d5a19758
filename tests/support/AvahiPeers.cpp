#include "support/AvahiPeers.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/LocalServers.h"
#include "support/TestFiles.h"

namespace {

std::string avahiQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::unique_ptr<AvahiPeers> AvahiPeers::start(NetworkNamespace& ns, const std::string& interface, const std::string& hostName,
                                              std::string* whyNot) {
    if (!LocalServers::havePrograms({"/usr/sbin/avahi-daemon", "dbus-daemon", "avahi-publish-service", "avahi-browse"}, whyNot)) {
        return nullptr;
    }
    std::unique_ptr<AvahiPeers> peers(new AvahiPeers(ns, LocalServers::makeDirectory("avahi-" + hostName)));
    const std::string& directory = peers->directory_;
    peers->busAddress_ = "unix:path=" + directory + "/bus";
    writeText(directory + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>" + peers->busAddress_ + "</listen><auth>EXTERNAL</auth>"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
              "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    writeText(directory + "/avahi-daemon.conf",
              "[server]\nhost-name=" + hostName + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
                  "\nenable-dbus=yes\ndisallow-other-stacks=no\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                  "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                  "[reflector]\nenable-reflector=no\n[rlimits]\n");
    if (!peers->startInBackground({"dbus-daemon", "--config-file=" + directory + "/bus.conf", "--nofork", "--nopidfile"}, whyNot)) {
        return nullptr;
    }
    // The waits below only bound daemons that never come up: a loaded machine starts them slowly.
    const auto busDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(directory + "/bus") && std::chrono::steady_clock::now() < busDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The daemon keeps its pid file and socket in /run: a private /run in this program's own
    // mount namespace (`ip netns exec` gives each program one) keeps the machine's daemon apart.
    const std::string pidFile = directory + "/avahi-daemon.pid";
    peers->pidFiles_.push_back(pidFile);
    const auto started = ns.exec({"sh", "-c",
                                  "mount -t tmpfs tovrin-avahi /run && " + std::string(busVariable) + "=" + avahiQuoted(peers->busAddress_) +
                                      " /usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
                                      avahiQuoted(directory + "/avahi-daemon.conf") + " </dev/null >" + avahiQuoted(directory + "/avahi.log") +
                                      " 2>&1 & echo $! > " + avahiQuoted(pidFile)});
    if (!started.succeeded()) {
        *whyNot = "avahi-daemon did not start: " + started.output;
        return nullptr;
    }
    if (!peers->waitFor({"avahi-browse", "--all", "--terminate", "--parsable"}, "", 30)) {
        *whyNot = "avahi-daemon did not come up: " + readText(directory + "/avahi.log");
        return nullptr;
    }
    return peers;
}

AvahiPeers::~AvahiPeers() {
    for (auto pidFile = pidFiles_.rbegin(); pidFile != pidFiles_.rend(); ++pidFile) {
        std::ifstream file(*pidFile);
        pid_t pid = 0;
        if (file >> pid && pid > 0) kill(pid, SIGTERM);
    }
}

bool AvahiPeers::startInBackground(const std::vector<std::string>& argv, std::string* whyNot) {
    const std::string pidFile = directory_ + "/background-" + std::to_string(pidFiles_.size()) + ".pid";
    pidFiles_.push_back(pidFile);
    std::string line = std::string(busVariable) + "=" + avahiQuoted(busAddress_);
    for (const std::string& argument : argv) line += " " + avahiQuoted(argument);
    line += " </dev/null >>" + avahiQuoted(directory_ + "/background.log") + " 2>&1 & echo $! > " + avahiQuoted(pidFile);
    const auto started = ns_.exec({"sh", "-c", line});
    if (!started.succeeded()) {
        *whyNot = argv[0] + " did not start: " + started.output;
        return false;
    }
    return true;
}

NetworkNamespace::CommandResult AvahiPeers::run(const std::vector<std::string>& argv) const { return ns_.exec(argv, environment()); }

bool AvahiPeers::waitFor(const std::vector<std::string>& argv, const std::string& wanted, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto result = run(argv);
        if (result.succeeded() && result.output.find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool AvahiPeers::publishService(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt,
                                std::string* whyNot) {
    std::vector<std::string> argv = {"avahi-publish-service", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    if (!startInBackground(argv, whyNot)) return false;
    if (!waitFor({"avahi-browse", "--terminate", "--parsable", type}, ";" + name + ";", 30)) {
        *whyNot = "avahi-publish-service did not publish " + name + ": " + readText(directory_ + "/background.log");
        return false;
    }
    return true;
}

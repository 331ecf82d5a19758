/*
 * Runs a Node program as a child process and talks to it through its standard streams. Commands go
 * in as JSON lines, while the port, acknowledgements and request log come back as text lines in
 * the collected output. Nothing is stored per request: each query parses the whole output again.
 * Queries that need a complete log first send an empty command and wait for its acknowledgement,
 * while polling reads only what has already arrived.
 */
#include "support/FakeCloud.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

namespace fs = std::filesystem;

std::unique_ptr<FakeCloud> FakeCloud::start(std::string* whyNot, bool presentOtherHostName) {
    if (!LocalServers::havePrograms({"node"}, whyNot)) return nullptr;
    const std::string nodeModules = LocalServers::testsDirectory() + "/node/node_modules";
    // Checked beforehand so that a missing package gives a clear reason at once, not a 20-second
    // wait for a program that cannot load it.
    if (!fs::exists(nodeModules + "/ws") || !fs::exists(nodeModules + "/busboy")) {
        *whyNot = "ws and busboy are not installed (tests/node/install installs them)";
        return nullptr;
    }
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    std::unique_ptr<FakeCloud> cloud(new FakeCloud());
    cloud->caFile_ = certificates->caCertificate;
    // Certificate and key are chosen by the same flag, because a server cannot use a key that does
    // not belong to its certificate.
    const std::string& certificate = presentOtherHostName ? certificates->otherHostCertificate : certificates->serverCertificate;
    const std::string& key = presentOtherHostName ? certificates->otherHostKey : certificates->serverKey;
    cloud->process_ = ChildProcess::start(
        {"node", LocalServers::testsDirectory() + "/node/fake-cloud.js", "--cert", certificate, "--key", key}, whyNot);
    if (!cloud->process_) return nullptr;
    if (!cloud->process_->waitForOutput("LISTENING ", 20)) {
        *whyNot = "the fake cloud did not start: " + cloud->process_->output();
        return nullptr;
    }
    static const std::regex listening("LISTENING (\\d+)");
    std::smatch match;
    // Kept in a local because the match refers into the searched string, which must outlive it.
    // "LISTENING 40123" yields port 40123.
    const std::string output = cloud->process_->output();
    if (!std::regex_search(output, match, listening)) {
        *whyNot = "the fake cloud printed no port";
        return nullptr;
    }
    cloud->port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    return cloud;
}

// Defined here because the header only declares ChildProcess, and destroying the unique_ptr needs
// the complete type.
FakeCloud::~FakeCloud() = default;

bool FakeCloud::command(const std::string& jsonLine) { return sendCommand(jsonLine); }

bool FakeCloud::sendCommand(const std::string& jsonLine) const {
    if (!process_->writeToStdin(jsonLine + "\n")) return false;
    // Each command is acknowledged with "DONE <length>"; count them to wait for this one.
    const std::size_t wanted = ++commandsSent_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t done = 0;
        const std::string text = process_->output();
        for (std::size_t at = text.find("DONE "); at != std::string::npos; at = text.find("DONE ", at + 5)) ++done;
        if (done >= wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool FakeCloud::addUser(const std::string& email, const std::string& password, const std::string& authToken,
                        const std::string& customerId, const std::string& firstName, const std::string& lastName) {
    std::ostringstream line;
    line << R"({"user": {"email": ")" << email << R"(", "password": ")" << password << R"(", "auth_token": ")" << authToken
         << R"(", "customer_id": ")" << customerId << R"(", "first_name": ")" << firstName << R"(", "last_name": ")"
         << lastName << R"("}})";
    return command(line.str());
}

std::vector<FakeCloud::Request> FakeCloud::requests(const std::string& path) const {
    // The fake logs a request before it answers, but its output reaches us on a reader thread: once
    // an empty command's acknowledgement (printed later) is here, every earlier line is too.
    sendCommand("{}");
    return requestsReadSoFar(path);
}

// Lines that are not requests, such as acknowledgements, fail the pattern and are skipped. The
// fields must appear in the order of the pattern. Group 3 is the cookie as written, null or
// quoted, and group 4 its text without quotes, so null gives an empty string. The body runs up to
// the last "parts" field of the line: with "cookie":null,"body":{"x":1},"parts":[] the cookie is
// empty and the JSON is {"x":1}.
std::vector<FakeCloud::Request> FakeCloud::requestsReadSoFar(const std::string& path) const {
    static const std::regex fields(R"re(^REQUEST \{"method":"([A-Z]+)","path":"([^"]*)","cookie":(null|"([^"]*)"),"body":(.*),"parts":)re");
    std::vector<Request> found;
    std::istringstream lines(process_->output());
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, fields)) continue;
        // An exact comparison with the logged path; a prefix does not match.
        if (!path.empty() && match[2] != path) continue;
        found.push_back(Request{match[1], match[2], match[4], match[5], line});
    }
    return found;
}

bool FakeCloud::waitForRequests(const std::string& path, std::size_t count, double timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Uses the plain reader so that polling sends no command on each round.
        if (requestsReadSoFar(path).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches a request that arrived during the final sleep, and makes a timeout of
    // 0 a single check.
    return requestsReadSoFar(path).size() >= count;
}

bool FakeCloud::waitForOutput(const std::string& text, double timeoutSeconds) const {
    return process_->waitForOutput(text, timeoutSeconds);
}

std::string FakeCloud::output() const { return process_->output(); }

/*
 * Runs a Python HTTPS server on a free loopback port as a child process and reads back what it was
 * asked. start() writes the test's script into a directory, launches the server with the paths it
 * needs, and hands out the service once the server has printed its ready word. From then on the
 * log file is the link back to the tests: requests() parses it afresh on each call and
 * requestsFor() filters that result. The trusted CA file is static state of URLConnection, set at
 * the end of start() and set again by the destructor.
 */
#include "FakeListingsService.h"

#include <filesystem>
#include <fstream>

#include "net/URLConnection.h"
#include "platform/JSONSerialization.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"

std::unique_ptr<FakeListingsService> FakeListingsService::start(const std::string& scriptJSON, std::string* whyNot) {
    if (!LocalServers::havePrograms({"python3"}, whyNot)) return nullptr;
    const TestCertificates* certificates = LocalServers::certificates(whyNot);
    if (!certificates) return nullptr;
    std::unique_ptr<FakeListingsService> service(new FakeListingsService());
    service->port_ = LocalServers::freeLoopbackPort();
    std::string text = scriptJSON;
    const std::string fixtures = (fixturesDirectory() / "listings").string();
    // The search restarts from the beginning after each replacement, so the loop ends only if the
    // fixtures path does not itself contain the placeholder. 10 is the length of "{FIXTURES}".
    for (std::size_t at; (at = text.find("{FIXTURES}")) != std::string::npos;) text.replace(at, 10, fixtures);
    const std::string directory = LocalServers::makeDirectory("fake-listings");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is launched to read it.
    std::ofstream(directory + "/script.json") << text;
    service->log_ = directory + "/requests.log";
    // Debian's interpreter itself: a version-manager shim earlier on PATH takes seconds to start.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    service->process_ = ChildProcess::start({python, LocalServers::testsDirectory() + "/listings/servers/fake_listings.py",
                                             std::to_string(service->port_), certificates->serverCertificate, certificates->serverKey,
                                             directory + "/script.json", service->log_},
                                            whyNot);
    if (!service->process_) return nullptr;
    // Without this wait a test could connect before the port is open. Returning null here destroys
    // the half-started service, so its destructor runs too.
    if (!service->process_->waitForOutput("LISTENING", 30)) {
        if (whyNot) *whyNot = "the fake listings service did not start: " + service->process_->output();
        return nullptr;
    }
    URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
    return service;
}

FakeListingsService::~FakeListingsService() { URLConnection::setTrustedCertificatesFile(""); }

RoviAccount FakeListingsService::account() const {
    return RoviAccount{"127.0.0.1:" + std::to_string(port_), apiKey, userName, password, sharedSecret};
}

std::vector<Dictionary> FakeListingsService::requests() const {
    std::vector<Dictionary> found;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) {
        // One JSON object per line; a line that does not give a dictionary is skipped.
        if (const std::optional<Dictionary> request = JSONSerialization::JSONObjectWithData(bytesFromString(line)).asDictionary()) {
            found.push_back(*request);
        }
    }
    return found;
}

std::vector<Dictionary> FakeListingsService::requestsFor(const std::string& targetOrOperation) const {
    std::vector<Dictionary> found;
    for (const Dictionary& request : requests()) {
        const std::string target = request.stringForKey("target").value_or("");
        const std::string body = request.stringForKey("body").value_or("");
        // rfind from position 0 can match only at the start, so it is a prefix test. The space
        // after the name makes "GetServices" match "<GetServices xmlns" but not
        // "<GetServicesResponse".
        if (target.rfind(targetOrOperation, 0) == 0 || body.find("<" + targetOrOperation + " ") != std::string::npos) found.push_back(request);
    }
    return found;
}

#pragma once
// FakeURLConnectionHost: the application above net, as a net test wants it. Installed while it
// lives (the host before is put back at its end); the fields are read at each question.
//
//   FakeURLConnectionHost host;
//   host.userAgent = "TestAgent/1.0";
//   host.diagnostics = true;

#include <optional>
#include <string>

#include "net/URLConnectionHost.h"

class FakeURLConnectionHost final : public URLConnectionHost {
public:
    FakeURLConnectionHost() : before_(URLConnectionHost::install(this)) {}
    ~FakeURLConnectionHost() override { URLConnectionHost::install(before_); }
    FakeURLConnectionHost(const FakeURLConnectionHost&) = delete;
    FakeURLConnectionHost& operator=(const FakeURLConnectionHost&) = delete;

    std::string userAgent = "TovrinTest/1.0";
    std::string syncEventStreamUserAgent = "TovrinTest/1.0 sync";
    URLClientIdentity identity;
    bool backend = true;
    std::optional<std::string> certificate;
    bool diagnostics = false;

    std::string userAgentFull() const override { return userAgent; }
    std::string userAgentSyncEventStream() const override { return syncEventStreamUserAgent; }
    URLClientIdentity clientIdentity() const override { return identity; }
    bool tovrinWebBackend() const override { return backend; }
    std::optional<std::string> remoteAccessCertificate() const override { return certificate; }
    bool collectingDiagnostics() const override { return diagnostics; }
    bool isDebugBuild() const override { return false; }

private:
    URLConnectionHost* before_;
};

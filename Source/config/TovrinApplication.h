#pragma once
// TovrinApplication: the application-wide state object of the process, reached through shared().
//
// So far it holds what the log and the group settings consult:
//   appClass()      the kind of application running the core: 2 the hub agent (the default),
//                   4 a widget extension, 1 an application hosting a widget
//   genDB()         the process generates the code-set database instead of using it (false)
//   isTovrinAgent() the hub-agent flag: this process runs as the hub (false until the shell sets it)
//
// Identity, user agent and web roles (TovrinApplicationIdentity.cpp), as the HTTP client and the
// request queues use them:
//   applicationName() "Tovrin Agent", applicationVersion(), applicationBuild()
//   platformName(), platformVersion() (os-release NAME and VERSION_ID), platformBuild() (the
//   kernel release), platformModel() (the DMI product name, else the machine), platformArchitecture()
//   (uname machine), platformLocale() (from LC_ALL, LC_MESSAGES or LANG; "en_US_POSIX" for C/POSIX)
//   deviceName() (the host name), localSenderID() (the primary MAC address, 12 upper-case hex digits)
//   userAgentFull()   "TovrinAgent/0.1 (Build 1; model; name; arch; version; build; locale; release) Tovrin/0.1"
//   tovrinWebBackend() the hub role: hub agent, not sandboxed, user default "mastermode" true;
//   tovrinWebFrontend() its negation. Both are computed on every call.
//   An identity value found empty calls DebugBreak::debugBreak() and is returned all the same.
//
// The flags may be read from any thread.

#include <atomic>
#include <cstdint>
#include <string>

class TovrinApplication {
public:
    static TovrinApplication& shared();

    std::int64_t appClass() const { return appClass_.load(std::memory_order_relaxed); }
    void setAppClass(std::int64_t appClass) { appClass_.store(appClass, std::memory_order_relaxed); }

    bool genDB() const { return genDB_.load(std::memory_order_relaxed); }
    void setGenDB(bool genDB) { genDB_.store(genDB, std::memory_order_relaxed); }

    bool isTovrinAgent() const { return tovrinAgent_.load(std::memory_order_relaxed); }
    void setTovrinAgent(bool tovrinAgent) { tovrinAgent_.store(tovrinAgent, std::memory_order_relaxed); }

    // --- Identity, user agent and web roles (TovrinApplicationIdentity.cpp) ---
    static constexpr const char* bundleName = "Tovrin Agent";
    static constexpr const char* bundleShortVersion = "0.1";
    static constexpr const char* bundleVersion = "1";

    std::string applicationName() const;
    std::string applicationNameCleanType(std::int64_t type) const;  // 1: without blanks
    std::string applicationVersion() const;
    std::string applicationBuild() const;
    std::string deviceName() const;
    std::string platformName() const;
    std::string platformVersion() const;
    std::string platformBuild() const;
    std::string platformModel() const;
    std::string platformArchitecture() const;
    std::string platformLocale() const;
    std::string localSenderID() const;
    std::string userAgentFull() const;

    bool tovrinAgentSandbox() const { return tovrinAgentSandbox_.load(std::memory_order_relaxed); }
    void setTovrinAgentSandbox(bool sandbox) { tovrinAgentSandbox_.store(sandbox, std::memory_order_relaxed); }
    bool tovrinWebBackend() const;
    bool tovrinWebFrontend() const { return !tovrinWebBackend(); }

private:
    TovrinApplication() = default;

    std::atomic<std::int64_t> appClass_{2};
    std::atomic<bool> genDB_{false};
    std::atomic<bool> tovrinAgent_{false};
    std::atomic<bool> tovrinAgentSandbox_{false};
};

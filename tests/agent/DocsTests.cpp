// Runs the examples of docs/API.md against the built tovrin-agent, in the order the page gives
// them: the shell blocks marked "sh example" as one bash script, with the two Python files the page
// shows saved beside it. The page's own addresses are moved onto the test's: the hub's two ports,
// and the receiver (192.0.2.10 port 4998) onto a line device on loopback that answers a volume step
// with its volume, as a receiver does. Inside a network namespace of its own, like every test that
// starts the agent; so without the internet, as a hub at home may well be. Then the mistakes a
// user makes trying the page, and a while of idling: none of it is a failure of the hub, and its
// standard error (the journal) stays empty.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activities/ActivityFixtures.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

struct Examples {
    std::vector<std::string> shell;                                 // "sh example" blocks, in order
    std::vector<std::pair<std::string, std::string>> pythonFiles;  // "python <file>" blocks
};

Examples examplesOf(const std::string& page) {
    Examples examples;
    std::size_t at = 0;
    while ((at = page.find("\n```", at)) != std::string::npos) {
        const std::size_t infoEnd = page.find('\n', at + 4);
        const std::string info = page.substr(at + 4, infoEnd - at - 4);
        const std::size_t close = page.find("\n```\n", infoEnd);
        if (close == std::string::npos) break;
        const std::string body = page.substr(infoEnd + 1, close - infoEnd);
        if (info == "sh example") examples.shell.push_back(body);
        if (info.rfind("python ", 0) == 0) examples.pythonFiles.emplace_back(info.substr(7), body);
        at = close + 4;
    }
    return examples;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// The output of example block `index` (the script marks the start of each).
std::string blockOutput(const std::string& output, std::size_t index) {
    const std::string mark = "=== example " + std::to_string(index) + "\n";
    const std::size_t start = output.find(mark);
    if (start == std::string::npos) return "";
    const std::size_t end = output.find("=== example ", start + mark.size());
    return output.substr(start + mark.size(), end == std::string::npos ? std::string::npos : end - start - mark.size());
}

// The mistakes of someone trying the API, and the probes of the network: each answered or dropped,
// none a failure of the hub.
const char* const kMistakes = R"(
curl -sS -w '\n' -H 'Content-Type: application/json' \
  -d '{"commands": [{"type": "command", "params": {"command": "VOLUME UP", "device": "D-NONE"}}]}' "http://$HUB:$PORT/api/v1/sendcommands"
curl -sS -w '\n' -H 'Content-Type: application/json' -d '{"commands": [' "http://$HUB:$PORT/api/v1/sendcommands"
curl -sS -w '\n' -H 'Content-Type: application/json' -d 'not JSON at all' "http://$HUB:$PORT/api/v1/stopcommands"
curl -sS -o /dev/null -H 'Content-Type: application/json' -d 'not JSON at all' "http://$HUB:$PORT/api/v1/runactivity"
curl -sS -o /dev/null -H 'Content-Type: application/json' -d '{"activity_uuid": "A-NONE"}' "http://$HUB:$PORT/api/v1/runactivity"
curl -sS -o /dev/null "http://$HUB:$PORT/api/v1/nothing-here"
curl -sS -o /dev/null --max-time 30 "http://$HUB:$PORT/transcode?sourceUrl=rtsp://127.0.0.1:9/camera&player=P-1&containerType=mpegts" || true
# A port probe on both ports, and bytes that are no TLS on the TLS port.
exec 3<>"/dev/tcp/$HUB/$PORT"; exec 3>&-
exec 3<>"/dev/tcp/$HUB/$TLS_PORT"; exec 3>&-
exec 3<>"/dev/tcp/$HUB/$TLS_PORT"; printf 'GET / HTTP/1.0\r\n\r\n' >&3; exec 3>&-
# TLS clients that leave without close_notify: one after the handshake, one in the middle of a
# request, and an event stream dropped without a Close frame.
python3 - "$HUB" "$TLS_PORT" "$COOKIE" <<'PYTHON'
import socket, ssl, sys
host, port, cookie = sys.argv[1], int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
for request in (b"", b"GET /api/v1/config HTTP/1.1\r\nHost: hub\r\n",
                ("GET /api/v1/stream HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: com.tovrin.eventstream\r\nCookie: ra=" + cookie + "\r\n\r\n").encode()):
    raw = socket.create_connection((host, port))
    stream = context.wrap_socket(raw, server_hostname=host)
    stream.sendall(request)
    if request.endswith(b"\r\n\r\n"):
        stream.recv(4096)
    raw.close()  # the socket goes away under the TLS session
PYTHON
)";

bool waitForTLSPort(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectToLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(DocsExamples, EveryExampleOfTheAPIPageWorksAgainstTheAgent) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"bash", "curl", "python3", "gzip"}, &whyNot)) GTEST_SKIP() << whyNot;
    const Examples examples = examplesOf(readText(LocalServers::testsDirectory() + "/../docs/API.md"));
    ASSERT_EQ(examples.shell.size(), 12u) << "the page's examples changed: check what this test expects of each";
    ASSERT_EQ(examples.pythonFiles.size(), 2u);

    LineDevice receiver;
    receiver.reply = [](const std::string& line) { return line == "MVUP" ? std::string("MV505\r") : std::string(); };
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "docs";
    const fs::path work = home / "work";
    fs::create_directories(work);
    for (const auto& [name, text] : examples.pythonFiles) writeText(work / name, text);

    std::string script = "set -euo pipefail\ncd '" + work.string() + "'\n";
    for (std::size_t index = 0; index < examples.shell.size(); ++index) {
        std::string block = examples.shell[index];
        block = replaced(block, "PORT=47147", "PORT=" + std::to_string(OwnNetworkPorts::web));
        block = replaced(block, "TLS_PORT=47148", "TLS_PORT=" + std::to_string(OwnNetworkPorts::tls));
        block = replaced(block, "<string>192.0.2.10</string>", "<string>127.0.0.1</string>");
        block = replaced(block, "<integer>4998</integer>", "<integer>" + std::to_string(receiver.port()) + "</integer>");
        script += "echo '=== example " + std::to_string(index) + "'\n" + block;
    }
    script += std::string("echo '=== example mistakes'\n") + kMistakes;
    writeText(work / "examples.sh", script);

    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    ASSERT_TRUE(waitForTLSPort(OwnNetworkPorts::tls));

    const auto run = NetworkNamespace::run({"/usr/bin/timeout", "120", "/bin/bash", (work / "examples.sh").string()});
    const std::string& output = run.output;
    EXPECT_EQ(run.status, 0) << output;

    // The home: accepted, then running.
    EXPECT_EQ(blockOutput(output, 1), "200\n") << output;
    EXPECT_NE(blockOutput(output, 2).find("H-EXAMPLE"), std::string::npos) << output;
    // A press: a session, and the receiver's line.
    EXPECT_NE(blockOutput(output, 3).find(R"("status":"success")"), std::string::npos) << output;
    // A held button: released with success; nothing more comes once it is.
    EXPECT_NE(blockOutput(output, 4).find(R"("status":"success")"), std::string::npos) << output;
    // The activity ran: the receiver was powered on.
    EXPECT_NE(blockOutput(output, 5).find(R"("status":"success")"), std::string::npos) << output;
    EXPECT_GE(receiver.count("PWON"), 1u) << testing::PrintToString(receiver.lines());
    // Paired, confirmed, logged in.
    const std::string pairing = blockOutput(output, 6);
    EXPECT_NE(pairing.find(R"("pairing_status":"approved")"), std::string::npos) << output;
    EXPECT_NE(pairing.find("pairconfirm 200\n"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(pairing, std::regex("cookie ra=[0-9a-f]{32}\n"))) << output;
    // The receiver's answer, decoded from the event stream.
    const std::string events = blockOutput(output, 7);
    EXPECT_NE(events.find(R"("type": 6)"), std::string::npos) << output;
    EXPECT_NE(events.find(R"("device_uuid": "D-AVR")"), std::string::npos) << output;
    EXPECT_NE(events.find(R"("value": -29.5)"), std::string::npos) << output;
    // The home fetched, changed and put back: the activity has its new name.
    EXPECT_EQ(blockOutput(output, 8), "200\n['Living room: Radio']\n") << output;
    // A voice request without the token: the card that asks to link the account.
    EXPECT_NE(blockOutput(output, 9).find(R"("type":"LinkAccount")"), std::string::npos) << output;
    // Diagnostics on: the setting shows, and the log fills.
    EXPECT_NE(blockOutput(output, 10).find("X-Tovrin-Diagnostics: 1"), std::string::npos) << output;
    const fs::path log = home / "tmp" / "TovrinLog.txt";
    EXPECT_TRUE(std::regex_search(readText(log), std::regex(R"(\.\d{3} debug tovrin-agent\[\d+:\d+\] )")));
    // A PIN for a request that no device made: refused.
    EXPECT_NE(blockOutput(output, 11).find(R"("data":"UnknownRequest")"), std::string::npos) << output;
    EXPECT_NE(blockOutput(output, 11).find("\n404\n"), std::string::npos) << output;

    // A press, the held one (one line or more) and the press of the events block; and no more a
    // moment after the held one's release.
    const std::size_t sent = receiver.count("MVUP");
    EXPECT_GE(sent, 3u) << testing::PrintToString(receiver.lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(receiver.count("MVUP"), sent);

    // What the hub does by itself meanwhile, without the internet: the cloud's turn 10 s after the
    // start, the support file's at 60 s; then a while of idling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (readText(log).find("SupportFileManager: gcm: length: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(readText(log).find("SupportFileManager: gcm: length: "), std::string::npos) << "the support file was never tried";
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // The mistakes are answered with the page's texts, what went wrong in particular beside them.
    const std::string mistakes = output.substr(std::min(output.size(), output.find("=== example mistakes")));
    for (const char* reply :
         {R"J({"data":"BadParams","code":400,"status":"fail","message":"Invalid command(s)","detail":"missing device D-NONE"})J",
          R"J({"data":"BadParams","code":400,"status":"fail","message":"Missing command array","detail":"The request body is not a JSON object"})J",
          R"J({"data":"BadParams","code":400,"status":"fail","message":"Missing session","detail":"The request body is not a JSON object"})J"}) {
        EXPECT_NE(mistakes.find(std::string(reply) + "\n"), std::string::npos) << reply << "\n" << mistakes;
    }
    // The mistakes reached the hub: the log has their error lines.
    EXPECT_TRUE(std::regex_search(readText(log), std::regex(R"(\.\d{3} error tovrin-agent\[\d+:\d+\] .*Failed to parse JSON)")));

    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Nothing above was a failure of the hub: the journal heard nothing.
    EXPECT_EQ(agent.standardError(), "");
}

// A reader on a fresh machine has only what `make run` installed: the page names every program its
// shell blocks run beyond the base system, and the command that installs them.
TEST(DocsExamples, TheProgramsTheExamplesNeedAreNamedWithTheirInstall) {
    const std::string page = readText(LocalServers::testsDirectory() + "/../docs/API.md");
    const std::string introduction = page.substr(0, page.find("\n## "));
    // Every shell block after the introduction, the ones the test runs and the ones it cannot.
    std::string code;
    for (std::size_t at = introduction.size(); (at = page.find("\n```sh", at)) != std::string::npos;) {
        const std::size_t start = page.find('\n', at + 1);
        const std::size_t close = page.find("\n```\n", start);
        if (close == std::string::npos) break;
        code += page.substr(start, close - start);
        at = close + 4;
    }
    const std::size_t install = introduction.find("sudo apt-get install ");
    ASSERT_NE(install, std::string::npos) << introduction;
    const std::string installed = introduction.substr(install, introduction.find('\n', install) - install) + " ";
    for (const char* program : {"curl", "python3", "openssl"}) {
        if (!std::regex_search(code, std::regex(std::string("(^|[\\s|($])") + program + "\\s"))) continue;
        EXPECT_NE(introduction.find(std::string("`") + program + "`"), std::string::npos) << program;
        EXPECT_NE(installed.find(std::string(" ") + program + " "), std::string::npos) << program << " in " << installed;
    }
}

// The README's system unit, as systemd reads it: no error and no warning (its program is the built
// agent, which systemd wants to find).
TEST(DocsReadme, TheServiceUnitPassesSystemdAnalyzeVerify) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"systemd-analyze"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string readme = readText(LocalServers::testsDirectory() + "/../README.md");
    const std::size_t start = readme.find("\n```ini\n");
    ASSERT_NE(start, std::string::npos) << "the README shows no unit";
    const std::size_t end = readme.find("\n```\n", start + 8);
    ASSERT_NE(end, std::string::npos);
    std::string unit = readme.substr(start + 8, end + 1 - (start + 8));
    ASSERT_NE(unit.find("ExecStart=/usr/local/bin/tovrin-agent\n"), std::string::npos) << unit;
    unit = replaced(unit, "/usr/local/bin/tovrin-agent", AgentProcess::program());
    const fs::path file = fs::path(std::getenv("TOVRIN_HOME")) / "tovrin-agent.service";
    writeText(file, unit);
    const auto verified = NetworkNamespace::run({"/usr/bin/systemd-analyze", "verify", file.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "") << unit;
}

}  // namespace

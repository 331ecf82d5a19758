#pragma once
// The "endless" clients of http_peer.py: connections that send a request whose body, chunk line or
// trailer never ends while they read, and what each saw of the server's answer and of its end.
//
//   const auto answers = EndlessRequestPeer::parse(NetworkNamespace::run(
//       EndlessRequestPeer::command(port, "extension", "--connections 4")).output);
//   answers[0].status == 413, answers[0].end == "eof"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "support/LocalServers.h"

namespace EndlessRequestPeer {

struct Answer {
    int status = 0;
    std::string connection;  // the answer's "Connection"
    std::string end;         // "eof" (the server's end after the answer), "reset", "timeout"
    std::optional<std::string> cut;  // with --keep-sending: how the server ended the sending
    double secondsToAnswer = -1;
    std::uint64_t sent = 0;
    std::string line;  // as printed, for failure messages
};

// A shell-free command line: python3 http_peer.py endless PORT KIND OPTIONS...
inline std::vector<std::string> command(std::uint16_t port, const std::string& kind, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "python3", LocalServers::testsDirectory() + "/webservice/http_peer.py", "endless",
                                     std::to_string(port), kind};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

inline std::vector<Answer> parse(const std::string& output) {
    std::vector<Answer> answers;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() != '{') continue;
        const Value parsed = JSONSerialization::JSONObjectWithData(bytesFromString(line));
        const auto dictionary = parsed.asDictionary();
        if (!dictionary) continue;
        Answer answer;
        answer.line = line;
        answer.status = static_cast<int>(dictionary->objectForKey("status").asInteger().value_or(0));
        answer.connection = dictionary->objectForKey("connection").asString().value_or("");
        answer.end = dictionary->objectForKey("end").asString().value_or("");
        answer.cut = dictionary->objectForKey("cut").asString();
        answer.secondsToAnswer = dictionary->objectForKey("seconds_to_answer").asDouble().value_or(-1);
        answer.sent = static_cast<std::uint64_t>(dictionary->objectForKey("sent").asInteger().value_or(0));
        answers.push_back(std::move(answer));
    }
    return answers;
}

}  // namespace EndlessRequestPeer

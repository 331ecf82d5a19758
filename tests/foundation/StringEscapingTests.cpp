/*
 * Tests for escaping and digest functions, using fixed examples and, where possible, Python's
 * standard library as an independent reference. The python() helper writes a small script and
 * hex-encoded inputs to files, runs the script through a pipe and returns one result per input.
 * Tests that need it are skipped when it returns nothing. Further tests cover UTF-16 escapes,
 * embedded NULs and invalid UTF-8.
 */
#include "foundation/StringEscaping.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "support/LogCapture.h"

namespace {

// Runs a python3 program that reads one hex-encoded UTF-8 input per line on stdin and prints one
// result per line; nothing when python3 is not there.
std::optional<std::vector<std::string>> python(const std::string& program, const std::vector<std::string>& inputs) {
    // TOVRIN_HOME is a fresh folder per test process, so parallel runs never share these files.
    const std::string folder = getenv("TOVRIN_HOME");
    const std::string script = folder + "/escaping_reference.py";
    const std::string data = folder + "/escaping_inputs.txt";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run.
    std::ofstream(script) << "import sys, urllib.parse, json, hashlib, base64\n"
                          << "for line in sys.stdin.read().splitlines():\n"
                          << "    s = bytes.fromhex(line).decode('utf-8')\n"
                          << "    print(" << program << ")\n";
    {
        // The inner block closes the file before the shell opens it for reading.
        std::ofstream out(data);
        // Hex keeps each input on one line whatever it contains. Empty input becomes an empty
        // line, which splitlines() still returns, so results stay matched to inputs by index.
        for (const std::string& input : inputs) out << hexString(bytesFromString(input)) << "\n";
    }
    FILE* pipe = popen(("python3 " + script + " < " + data + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // The status is non-zero when python3 cannot be started, and also when the program raises an
    // exception.
    if (pclose(pipe) != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each result ends with the line feed that print adds, so results must not contain one
    // themselves; programs whose output could do so have to encode it.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    return lines;
}

// Inputs that cover every printable ASCII character, controls that survive a line-based pipe,
// accented letters, an emoji (four UTF-8 bytes, two UTF-16 units) and CJK.
std::vector<std::string> referenceInputs() {
    std::string ascii;
    // Ending below 0x7F leaves out DEL and keeps c within the range of a signed char.
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    return {ascii, "a b/é", "Kid's Mac", "x?y=1&z=%20", "Crème brûlée 😀", "東京 #1", "tab\there", "", "~-._"};
}

void expectMatchesPython(std::string (*escape)(std::string_view), const std::string& program) {
    const std::vector<std::string> inputs = referenceInputs();
    const auto expected = python(program, inputs);
    // The skip returns from this helper only, so a test that calls it twice still makes its second
    // call.
    if (!expected) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(expected->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(escape(inputs[i]), (*expected)[i]) << inputs[i];
}

}  // namespace

TEST(StringEscaping, ExamplesTable) {
    struct Case {
        std::string (*escape)(std::string_view);
        std::string input;
        std::string expected;
    };
    // The variants differ mainly in what they leave alone: the first escapes "/", percentEscaped
    // keeps it. The DAAP form puts an escaped backslash before an apostrophe and writes "/" and
    // "?" with lower-case hex digits, the others with upper-case ones. The JSON form escapes
    // quote, backslash, slash and five named controls; other control characters pass through raw.
    const Case cases[] = {
        {sonosURLEncode, "a b/é", "a%20b%2F%C3%A9"},
        {sonosURLEncode, "😀", "%F0%9F%98%80"},
        {sonosURLEncode, "A-z_0.9~", "A-z_0.9~"},
        {percentEscaped, "a/b c", "a/b%20c"},
        {percentEscaped, "\"#%<>[\\]^`{|}+ &?", "%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%2B%20%26%3F"},
        {percentEscaped, "é=ok;@:!$'()*,", "%C3%A9=ok;@:!$'()*,"},
        {percentEscapedWithSlash, "a/b c", "a%2Fb%20c"},
        {percentEscapedDAAPServiceName, "Kid's Mac", "Kid%5C's%20Mac"},
        {percentEscapedDAAPServiceName, "a/b?", "a%2fb%3f"},
        {percentEscapedDAAPServiceName, "50% *off*, [now] <b>|^`\"#&\\", "50%25%20%2Aoff%2A%2C%20%5Bnow%5D%20%3Cb%3E%7C%5E%60%22%23%26%5C"},
        {percentEscapedDAAPServiceName, "Zoë's 📺", "Zo%C3%AB%5C's%20%F0%9F%93%BA"},
        {percentEscapedDAAPServiceName, "tab\t~", "tab%09~"},
        {jsonEscapedString, "a\"b\\c/d", "a\\\"b\\\\c\\/d"},
        {jsonEscapedString, "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {jsonEscapedString, std::string("\x01\x1F", 2) + "é😀", std::string("\x01\x1F", 2) + "é😀"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.escape(c.input), c.expected) << c.input;
}

TEST(StringEscaping, ReplacingOccurrencesDoesNotRescanWhatWasPutIn) {
    struct Case { const char* text; const char* target; const char* replacement; const char* expected; };
    // The scan goes on behind each replacement; looking again at the inserted "--" would never
    // end. Matches are taken from the left, so "aaa" becomes "b" plus the remaining "a". An empty
    // target changes nothing.
    const Case cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"aaa", "aa", "b", "ba"},
        {"it\u2019s", "\u2019", "'", "it's"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringByReplacingOccurrencesOfString(c.text, c.target, c.replacement), c.expected) << c.text;
    }
}

TEST(StringEscaping, SonosEncodingMatchesPythonQuote) {
    expectMatchesPython(sonosURLEncode, "urllib.parse.quote(s, safe='')");
}

TEST(StringEscaping, PercentEscapingMatchesPythonQuote) {
    // Every ASCII character is safe except the escaped ones.
    const std::string escaped = R"('"#%<>[\\]^`{|}+ &?')";
    // The expression is left open on purpose: the callers append the brackets that close join()
    // and quote(). Adding '/' before them extends the excluded characters, not the safe ones, so
    // the second call expects the slash to be escaped.
    const std::string safe = "''.join(chr(c) for c in range(128) if chr(c) not in " + escaped;
    expectMatchesPython(percentEscaped, "urllib.parse.quote(s, safe=" + safe + "))");
    expectMatchesPython(percentEscapedWithSlash, "urllib.parse.quote(s, safe=" + safe + " + '/'))");
}

TEST(StringEscaping, JsonEscapedTextReadsBackInPython) {
    const std::vector<std::string> inputs = {"a\"b\\c/d", "line\nnext\r\tend\b\f", "é 😀 東", std::string("nul\0x", 5)};
    std::vector<std::string> escaped;
    for (const std::string& input : inputs) escaped.push_back(jsonEscapedString(input));
    // strict=False lets json.loads accept the raw NUL that jsonEscapedString leaves in place. The
    // decoded text is printed as hex because it contains line feeds, which would break the
    // one-line-per-result format.
    const auto decoded = python("json.loads('\"' + s + '\"', strict=False).encode('utf-8').hex()", escaped);
    if (!decoded) GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(decoded->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ((*decoded)[i], hexString(bytesFromString(inputs[i])));
}

TEST(StringEscaping, UnicodeHexEscapeWorksOnUtf16Units) {
    const auto nonAscii = [](char16_t unit) { return unit > 0x7F; };
    EXPECT_EQ(unicodeHexEscapeCharactersInSet("é<a>", nonAscii), "\\u00e9<a>");
    // The predicate sees single UTF-16 units, so a character outside the basic plane becomes two
    // escapes, one for each surrogate.
    EXPECT_EQ(unicodeHexEscapeCharactersInSet("😀", nonAscii), "\\ud83d\\ude00");
    EXPECT_EQ(unicodeHexEscapeCharactersInSet("<&>", [](char16_t u) { return u == u'<' || u == u'>'; }), "\\u003c&\\u003e");
    // Escaping one half of a pair leaves the other half alone, which UTF-8 shows as U+FFFD.
    EXPECT_EQ(unicodeHexEscapeCharactersInSet("😀", [](char16_t u) { return u == 0xD83D; }), "\\ud83d\xEF\xBF\xBD");
    EXPECT_EQ(unicodeHexEscapeCharactersInSet("", nonAscii), "");
}

TEST(StringEscaping, DigestsMatchPython) {
    const std::vector<std::string> inputs = {"abc", "", "é😀", "The quick brown fox"};
    const auto md5 = python("hashlib.md5(s.encode('utf-8')).hexdigest()", inputs);
    const auto base64 = python("base64.b64encode(s.encode('utf-8')).decode('ascii')", inputs);
    if (!md5 || !base64) GTEST_SKIP() << "python3 is not available";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(md5String(inputs[i]), (*md5)[i]);
        EXPECT_EQ(base64String(inputs[i]), (*base64)[i]);
    }
}

TEST(StringEscaping, Md5StopsAtTheFirstNul) {
    // The digest equals that of "abc" alone, although the string holds 7 bytes. A leading NUL in
    // the same way gives the digest of empty text.
    EXPECT_EQ(md5String(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5String(std::string("\0", 1)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(StringEscaping, InvalidUtf8GivesTheEmptyResultAndALogLine) {
    LogCapture log;
    // 0xC3 announces a two-byte character, but "(" cannot be its second byte.
    const std::string invalid = "ab\xC3(";
    EXPECT_EQ(percentEscaped(invalid), "");
    EXPECT_EQ(sonosURLEncode("\xFF"), "");
    EXPECT_EQ(jsonEscapedString("\xED\xA0\x80"), "");  // an encoded surrogate
    // md5String returns the digest of empty text here, not an empty string, so a caller cannot
    // detect the failure by testing for emptiness.
    EXPECT_EQ(md5String(invalid), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string text = log.text();
    EXPECT_NE(text.find("percentEscaped: invalid UTF-8 text of 4 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("jsonEscapedString: invalid UTF-8 text of 3 bytes"), std::string::npos);
    EXPECT_EQ(text.find("ab\xC3("), std::string::npos) << "the text itself is never logged";
}

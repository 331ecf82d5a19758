/*
 * Checks the multipart writer and reader against each other, against hand-written bodies and
 * against two outside programs. Parts are built from bytes and headers, joined with a boundary,
 * and split again into headers, attributes and bodies. Busboy reads a body written here, and curl
 * writes one that is caught on a loopback socket and decoded here, so a mistake shared by the
 * writer and the reader would still show. The test data is full of near-delimiters and line ends,
 * because those are what a wrong split would trip over.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/DataHelpers.h"
#include "net/TovrinMultipartPart.h"
#include "platform/JSONSerialization.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace {


// Bytes that look like multipart framing without holding "--" and the boundary, which no writer
// may put in a part.
Bytes trickyData(const std::string& boundary) {
    // For "B0undary" this gives near misses: "--0undary" lacks the first letter, "-B0undary--" has
    // one dash too few, and a bare "B0undary" has none. The boundary must not be empty, or
    // substr(1) throws.
    Bytes data = bytesFromString("\r\n--" + boundary.substr(1) + "\r\n-" + boundary + "--\r\n\r\n" + boundary + "\r\n--\r\n");
    // 31 is odd, so i * 31 + 7 runs through all 256 byte values in every 256 steps, and 600 steps
    // cover each at least twice.
    for (int i = 0; i < 600; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    // The final carriage return ends up right before the line end of the next delimiter, as
    // "\r\r\n--". A reader that strips more than one line end would lose it.
    data.push_back('\r');
    return data;
}

TovrinMultipartPart formPart(const std::string& disposition, const Bytes& data) {
    auto part = TovrinMultipartPart::encodePartWithData(data);
    part.setHeader("Content-Disposition", disposition);
    return part;
}

// Blocks until at least that many bytes have come, or the peer closes or a read fails, in which
// case the result is shorter. It can also be longer, since each read takes whatever is there;
// asking for 1 means one successful read.
std::string readAll(int fd, std::size_t atLeast) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < atLeast) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

TEST(TovrinMultipartPart, RecognisesMultipartContentTypes) {
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
    // The quoted case shows that a semicolon inside quotes does not end the value and that the
    // quotes are removed; "----x=y" shows that only the first equals sign separates name from
    // value.
    const std::vector<Case> cases = {
        {"multipart/mixed; boundary=abc", "abc"},
        {"MULTIPART/MIXED; BOUNDARY=abc", "abc"},
        {"multipart/form-data;charset=utf-8;boundary=----x=y", "----x=y"},
        {"multipart/form-data; boundary=\"quoted;value\"", "quoted;value"},
        {"text/plain; boundary=abc", std::nullopt},
        {"multipart/mixed", std::nullopt},
        {"multipart/mixed; boundary=", std::nullopt},
        {"multipart/mixed; boundary=\"\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        // Starts with a value so that a refused type is seen to clear it, not merely to leave it
        // unset.
        std::optional<std::string> boundary = "left over";
        EXPECT_EQ(TovrinMultipartPart::isMultipartContentType(c.contentType, &boundary), c.boundary.has_value());
        EXPECT_EQ(boundary, c.boundary);
    }
    // An empty content type is the exception: it is refused without touching the caller's value.
    std::optional<std::string> untouched = "kept";
    EXPECT_FALSE(TovrinMultipartPart::isMultipartContentType("", &untouched));
    EXPECT_EQ(untouched, "kept");
}

TEST(TovrinMultipartPart, EncodedPartsDecodeWithTheirHeadersAndBodies) {
    const Bytes request = bytesFromString("{\"command\":\"pair\"}");
    const Bytes config = trickyData("B0undary");
    const Bytes bare = bytesFromString("no headers here");
    auto body = TovrinMultipartPart::encodeMultipartBodyWithParts(
        {formPart("form-data; name=\"request\"", request), formPart("form-data; name=\"config\"", config),
         TovrinMultipartPart::encodePartWithData(bare)},
        "B0undary");
    ASSERT_TRUE(body);
    EXPECT_TRUE(stringFromBytes(*body).starts_with("--B0undary\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n{"));
    // A part without headers still gets the separator: the delimiter's line end is followed by
    // "\r\n\r\n" and then the body. Without it, the reader could take the start of the body for
    // headers.
    EXPECT_TRUE(stringFromBytes(*body).ends_with("\r\n--B0undary\r\n\r\n\r\nno headers here\r\n--B0undary--\r\n"));

    const auto parts = TovrinMultipartPart::decodePartsWithData(*body, "B0undary");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    const std::vector<std::pair<std::string, Bytes>> expected = {{"\"request\"", request}, {"\"config\"", config}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::optional<Dictionary> attributes;
        EXPECT_EQ((*parts)[i].decodedHeaderValue("content-disposition", &attributes), "form-data");
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->stringForKey("name"), expected[i].first) << "attribute values keep their quotes";
        EXPECT_EQ((*parts)[i].decodedBody(), expected[i].second);
    }
    EXPECT_EQ((*parts)[2].decodedHeaders().count(), 0u);
    EXPECT_EQ((*parts)[2].decodedBody(), bare);
}

TEST(TovrinMultipartPart, RefusesToWriteAPartThatHoldsTheBoundary) {
    LogCapture log;
    // The boundary is refused in the middle, before a closing "--", and at the very start, where
    // no line end comes before it. "mid--abcline" is refused too, although it is not at the start
    // of a line, so the writer is stricter than the reader needs.
    for (const std::string data : {"a\r\n--abc\r\nb", "x\r\n--abc--", "--abc\r\nstarts with it", "mid--abcline"}) {
        SCOPED_TRACE(data);
        EXPECT_FALSE(TovrinMultipartPart::encodeMultipartBodyWithParts({TovrinMultipartPart(bytesFromString("fine")), formPart("x", bytesFromString(data))},
                                                                       "abc"));
    }
    // No parts, an empty boundary and a boundary with a line end in it are refused as well.
    EXPECT_FALSE(TovrinMultipartPart::encodeMultipartBodyWithParts({}, "abc"));
    EXPECT_FALSE(TovrinMultipartPart::encodeMultipartBodyWithParts({TovrinMultipartPart(bytesFromString("x"))}, ""));
    EXPECT_FALSE(TovrinMultipartPart::encodeMultipartBodyWithParts({TovrinMultipartPart(bytesFromString("x"))}, "a\r\nb"));
    // Parts are numbered from zero: "fine" is part 0, the offending one part 1.
    EXPECT_TRUE(log.logged("TovrinMultipartPart: encodeMultipartBody: part 1 contains the boundary"));
}

TEST(TovrinMultipartPart, DecodesTheDelimitersOfABody) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> bodies;
    };
    // A delimiter counts only at the start of a line and when nothing but padding or the closing
    // "--" follows, so "--bb", "--b-" and "--bx" stay in the body. A part is delivered only when a
    // later delimiter ends it: without a closing line, "two" is dropped and "one" is kept. What
    // follows the closing line is ignored, even another delimiter.
    const std::vector<Case> cases = {
        {"preamble and epilogue", "preamble\r\n--b\r\n\r\n\r\none\r\n--b\r\n\r\n\r\ntwo\r\n--b--\r\nepilogue\r\n--b\r\n", {"one", "two"}},
        {"closing line without its line end", "--b\r\n\r\n\r\none\r\n--b\r\n\r\n\r\ntwo\r\n--b--", {"one", "two"}},
        {"no closing line", "--b\r\n\r\n\r\none\r\n--b\r\n\r\n\r\ntwo", {"one"}},
        {"transport padding", "--b  \r\n\r\n\r\none\r\n--b\t\r\n\r\n\r\ntwo\r\n--b--\r\n", {"one", "two"}},
        {"longer tokens are data", "--b\r\n\r\n\r\n--bb\r\n--b-\r\n--bx\r\n--b--\r\n", {"--bb\r\n--b-\r\n--bx"}},
        {"no delimiter", "just text", {}},
        {"empty multipart", "--b--\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = TovrinMultipartPart::decodePartsWithData(bytesFromString(c.body), "b");
        ASSERT_TRUE(parts);
        std::vector<std::string> bodies;
        // The marker keeps a part without a body apart from one whose body is empty.
        for (const auto& part : *parts) bodies.push_back(part.decodedBody() ? stringFromBytes(*part.decodedBody()) : "<none>");
        EXPECT_EQ(bodies, c.bodies);
    }
    // Empty data or an empty boundary gives no result at all, whereas text without a delimiter
    // gives an empty list, as above.
    EXPECT_FALSE(TovrinMultipartPart::decodePartsWithData({}, "b"));
    EXPECT_FALSE(TovrinMultipartPart::decodePartsWithData(bytesFromString("--b\r\n"), ""));
}

TEST(TovrinMultipartPart, ParsesHeaderLines) {
    // Only the first blank line ends the headers; later line ends belong to the body. The line
    // without a colon is skipped, and the space before the colon is not part of the name, so two
    // headers remain.
    const auto part = TovrinMultipartPart::decodePartWithData(
        bytesFromString("Content-Type: text/plain\r\n"
             "no colon here\r\n"
             "Content-Disposition : form-data; name=\"f\"; filename=\"a;b.txt\" ; empty= ;flag\r\n"
             "content-type: application/json; charset=utf-8\r\n"
             "\r\n"
             "body\r\nwith lines"));
    EXPECT_EQ(part.decodedBody(), bytesFromString("body\r\nwith lines"));
    EXPECT_EQ(part.decodedHeaders().count(), 2u);
    std::optional<Dictionary> attributes;
    EXPECT_EQ(part.decodedHeaderValue("CONTENT-TYPE", &attributes), "application/json") << "a later header replaces";
    EXPECT_EQ(attributes->stringForKey("charset"), "utf-8");
    EXPECT_EQ(part.decodedHeaderValue("content-disposition", &attributes), "form-data");
    // Attributes are split at semicolons outside quotes, so "a;b.txt" stays whole. Spaces before a
    // name are dropped but those after a value are kept, hence the trailing space in filename and
    // the single space in empty. "flag" has no equals sign and is left out. The charset from the
    // earlier call is gone, so the dictionary is replaced and not added to.
    EXPECT_EQ(*attributes, Value(Dictionary::make({{"name", "\"f\""}, {"filename", "\"a;b.txt\" "}, {"empty", " "}})));
    // Entries are stored under the lower-case name; the spelling and the full value as received
    // are kept beside it.
    const auto entry = part.decodedHeaders().dictionaryForKey("content-disposition");
    EXPECT_EQ(entry->stringForKey("originalHeaderName"), "Content-Disposition");
    EXPECT_EQ(entry->stringForKey("originalValue"), "form-data; name=\"f\"; filename=\"a;b.txt\" ; empty= ;flag");
    EXPECT_FALSE(part.decodedHeaderValue("missing"));

    // Without a blank line everything is headers, and the body is absent, not empty.
    const auto headersOnly = TovrinMultipartPart::decodePartWithData(bytesFromString("A: 1\r\nB: 2\r\n"));
    EXPECT_EQ(headersOnly.decodedHeaderValue("b"), "2");
    EXPECT_FALSE(headersOnly.decodedBody());
}

TEST(TovrinMultipartPart, SetHeaderRefusesWhatWouldBreakTheLayout) {
    LogCapture log;
    auto part = TovrinMultipartPart::encodePartWithData(bytesFromString("data"));
    EXPECT_FALSE(part.setHeader("", "x"));
    // Written out as it stands, this value would end the header block early and turn "injected"
    // into body. A colon in the name would likewise move the split between name and value.
    EXPECT_FALSE(part.setHeader("X-Evil", "a\r\n\r\ninjected"));
    EXPECT_FALSE(part.setHeader("Bad: Name", "x"));
    EXPECT_TRUE(part.setHeader("Content-Type", "text/plain"));
    // Setting the same name again replaces the value, so the encoded part below has one
    // Content-Type line.
    EXPECT_TRUE(part.setHeader("Content-Type", "text/html"));
    EXPECT_EQ(stringFromBytes(part.encodedBody()), "Content-Type: text/html\r\n\r\ndata");
    EXPECT_TRUE(log.logged("Missing header name/value"));

    TovrinMultipartPart copy = part;
    copy.setHeader("X-Copy", "1");
    EXPECT_EQ(part.encodedHeaders().count(), 1u) << "a copy's headers are its own";
}

// Our bodies read by busboy, the multipart/form-data parser of Node's servers.
TEST(TovrinMultipartPart, BusboyParsesTheBodiesWeWrite) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string busboy = LocalServers::testsDirectory() + "/node/node_modules/busboy";
    if (access((busboy + "/package.json").c_str(), R_OK) != 0) GTEST_SKIP() << "busboy is not installed (tests/node/install installs it)";
    const std::string boundary = "TovrinBoundary7MA4YWxkTrZu0gW";
    const Bytes request = bytesFromString("{\"pair\":\"\xE2\x9C\x93\"}");
    const Bytes config = trickyData(boundary);
    // The filename is what makes busboy report this part as a file, while the request part arrives
    // as a plain field.
    auto file = formPart("form-data; name=\"config\"; filename=\"config.gz\"", config);
    file.setHeader("Content-Type", "application/gzip");
    const auto body = TovrinMultipartPart::encodeMultipartBodyWithParts(
        {formPart("form-data; name=\"request\"", request), file}, boundary);
    ASSERT_TRUE(body);

    const std::string directory = LocalServers::makeDirectory("multipart-busboy");
    writeFile(directory + "/body", *body);
    // Entries are pushed in the order the parts appear, so index 0 is the request and index 1 the
    // config. The file's bytes arrive in chunks and are added to its entry as base64 when its
    // stream ends, since JSON cannot carry arbitrary bytes. Output is written only on close, and a
    // parser error exits with 1, which fails the check of the command's result.
    writeText(directory + "/read.js", R"JS(
const fs = require('fs');
const [busboyPath, bodyFile, boundary] = process.argv.slice(2);
const parser = require(busboyPath)({ headers: { 'content-type': 'multipart/form-data; boundary=' + boundary } });
const out = [];
parser.on('field', (name, text) => out.push({ name, text }));
parser.on('file', (name, stream, info) => {
  const entry = { name, filename: info.filename, type: info.mimeType };
  out.push(entry);
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  stream.on('end', () => { entry.base64 = Buffer.concat(chunks).toString('base64'); });
});
parser.on('error', (e) => { console.error(e); process.exit(1); });
parser.on('close', () => process.stdout.write(JSON.stringify(out)));
parser.end(fs.readFileSync(bodyFile));
)JS");
    ASSERT_EQ(runCommand("node '" + directory + "/read.js' '" + busboy + "' '" + directory + "/body' '" + boundary + "' > '" +
                         directory + "/out.json'"),
              0);
    const Value parsed = JSONSerialization::JSONObjectWithData(readFile(directory + "/out.json"), 0, nullptr);
    ASSERT_EQ(parsed.count(), 2u) << parsed;
    EXPECT_EQ(parsed.objectAtIndex(0).objectForKey("name"), Value("request"));
    EXPECT_EQ(parsed.objectAtIndex(0).objectForKey("text"), Value(stringFromBytes(request)));
    EXPECT_EQ(parsed.objectAtIndex(1).objectForKey("name"), Value("config"));
    EXPECT_EQ(parsed.objectAtIndex(1).objectForKey("filename"), Value("config.gz"));
    EXPECT_EQ(parsed.objectAtIndex(1).objectForKey("type"), Value("application/gzip"));
    EXPECT_EQ(parsed.objectAtIndex(1).objectForKey("base64"), Value(base64EncodedString(config)));
}

// Bodies written by curl -F, caught on a loopback listener, read by our decoder.
TEST(TovrinMultipartPart, DecodesWhatCurlWrites) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string directory = LocalServers::makeDirectory("multipart-curl");
    // Data that holds what curl's own boundaries start with, line ends and every byte value.
    Bytes upload = bytesFromString("\r\n------------------------\r\n--------------------------\r\n");
    // At 70000 bytes the upload is larger than the 65536-byte buffer in readAll, so the body
    // cannot arrive in a single read.
    for (int i = 0; i < 70000; ++i) upload.push_back(static_cast<std::uint8_t>(i % 251));
    writeFile(directory + "/upload.bin", upload);

    LoopbackListener listener;
    // The empty "Expect:" stops curl from announcing the upload and waiting for a "100 Continue",
    // which this listener does not send. The -m limit ends curl after ten seconds if the test
    // stops answering.
    auto curl = ChildProcess::start({"curl", "-s", "-m", "10", "-H", "Expect:", "-F", "request={\"a\":1};type=application/json",
                                     "-F", "config=@" + directory + "/upload.bin;type=application/octet-stream",
                                     "http://127.0.0.1:" + std::to_string(listener.port()) + "/upload"},
                                    &whyNot);
    ASSERT_TRUE(curl) << whyNot;
    const int peer = listener.accept(10);
    ASSERT_GE(peer, 0);
    std::string received = readAll(peer, 1);
    // The head may come in several pieces, and the last one may already hold the start of the
    // body, which is kept in received.
    while (received.find("\r\n\r\n") == std::string::npos) {
        const std::string more = readAll(peer, 1);
        if (more.empty()) break;
        received += more;
    }
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = received.substr(0, headEnd);
    auto headerValue = [&](const std::string& name) {
        const std::size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        // Skips the line end, the name, the colon and the space: for Content-Length that is 14 + 4
        // = 18 characters. For the last header the search for a line end finds nothing, and substr
        // then takes all that is left of head.
        const std::size_t start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    };
    const std::size_t contentLength = std::stoul(headerValue("Content-Length"));
    std::string body = received.substr(headEnd + 4);
    // Asks only for the bytes still missing; asking for more would block, because curl keeps the
    // connection open while it waits for the reply.
    if (body.size() < contentLength) body += readAll(peer, contentLength - body.size());
    ASSERT_EQ(body.size(), contentLength);
    // Zero length and "Connection: close" tell curl that the answer is complete, so it can exit
    // before the wait below runs out.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ::close(peer);
    curl->waitForExit(10);

    std::optional<std::string> boundary;
    ASSERT_TRUE(TovrinMultipartPart::isMultipartContentType(headerValue("Content-Type"), &boundary));
    // The boundary is the one curl chose and announced in its header, so nothing here depends on
    // its form.
    const auto parts = TovrinMultipartPart::decodePartsWithData(bytesFromString(body), *boundary);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    std::optional<Dictionary> attributes;
    EXPECT_EQ((*parts)[0].decodedHeaderValue("Content-Disposition", &attributes), "form-data");
    EXPECT_EQ(attributes->stringForKey("name"), "\"request\"");
    EXPECT_EQ((*parts)[0].decodedHeaderValue("content-type"), "application/json");
    EXPECT_EQ((*parts)[0].decodedBody(), bytesFromString("{\"a\":1}"));
    EXPECT_EQ((*parts)[1].decodedHeaderValue("content-disposition", &attributes), "form-data");
    EXPECT_EQ(attributes->stringForKey("filename"), "\"upload.bin\"");
    EXPECT_EQ((*parts)[1].decodedBody(), upload);
}

// The DNS-SD packet encoder, read back by dnspython (an independent decoder) for every record kind
// it writes, with name compression and the length limits of RFC 1035 and RFC 6763.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/DNSSDServicePacket.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

const std::string kPacketDecoder = (fixturesDirectory() / "discovery" / "dns-decode.py").string();

// dnspython's reading of the message, one line per record; "refused: ..." when it fails.
std::string decodedByDNSPython(const Bytes& wire) {
    // The counter gives each call its own file name, so a test that decodes several messages never
    // hands the script an earlier one. What the script prints comes back whole, line breaks
    // included, and the tests compare it as it is.
    static int files = 0;
    const std::string path = tempPath("dns-" + std::to_string(files++) + ".bin").string();
    writeFile(path, wire);
    return NetworkNamespace::run({"/usr/bin/python3", kPacketDecoder, path}).output;
}

// Taking ints lets one list mix numbers, hex values and character literals without narrowing
// errors. The cast keeps the low 8 bits, so a value above 255 would wrap silently: 256 would
// become 0.
Bytes packetBytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// Wraps the bytes as a data Value, which the encoder tells apart from a text Value. A TXT answer
// must start with data, and an additional record refuses text, so the choice between the two
// decides what a case tests.
Value packetData(std::initializer_list<int> values) { return Value(packetBytesOf(values)); }

// A Value::null() may stand last as an end marker in question and answer names. Authority names
// refuse it, which is why those lists below end in plain "local".
Array packetNames(std::initializer_list<Value> labels) { return Array::make(labels); }

// Default-constructed, and not the same as Value::null(), which serves as the end marker of a
// name. It fills the priority, weight and port places of records that have none, and the refusal
// cases use it to leave out a needed number.
const Value kPacketNone;  // an absent number

// One row of the table: fill adds the records, and decoded is what must come back. The function
// returns void because ASSERT_TRUE leaves its function with a plain return; a failed one ends only
// that lambda, and the comparison after it still runs.
struct PacketEncodedCase {
    const char* what;
    std::function<void(DNSSDServicePacket&)> fill;
    std::string decoded;  // dnspython's lines after the header line
};

}  // namespace

TEST(DNSSDServicePacket, EveryRecordKindReadsBackThroughDNSPython) {
    // Values rather than strings, so the same four labels can be a record's name in one case and
    // its target in another. The lambdas that use them capture by reference, which holds because
    // they run before the test returns.
    const Value service[] = {"Living Room", "_http", "_tcp", "local"};
    const std::vector<PacketEncodedCase> cases = {
        {"no records", [](DNSSDServicePacket&) {}, ""},
        {"question with a null marker",
         [](DNSSDServicePacket& p) { ASSERT_TRUE(p.addQuestionResourceRecordWithNames(packetNames({"_http", "_tcp", "local", Value::null()}), 12, 1)); },
         "QD _http._tcp.local. IN PTR\n"},
        {"PTR answer whose target shares the tail of its name",
         [&](DNSSDServicePacket& p) {
             // The owner name ends in a null marker and the target does not, yet both stand for
             // names under the same _http._tcp.local. In the decoded line the space of "Living
             // Room" appears as \032, the decimal escape for byte 32.
             ASSERT_TRUE(p.addAnswerResourceRecordWithNames(packetNames({"_http", "_tcp", "local", Value::null()}), 12, 1, 4500, kPacketNone, kPacketNone, kPacketNone,
                                                            Array::make({service[0], service[1], service[2], service[3]})));
         },
         "AN _http._tcp.local. 4500 IN PTR Living\\032Room._http._tcp.local.\n"},
        {"SRV answer",
         [&](DNSSDServicePacket& p) {
             // Priority, weight and port are the three numbers after the TTL, here 0, 0 and 5353,
             // and the labels that follow name the target host. The zeros count as present
             // numbers, unlike kPacketNone.
             ASSERT_TRUE(p.addAnswerResourceRecordWithNames(Array::make({service[0], service[1], service[2], service[3]}), 33, 1, 120, 0, 0,
                                                            5353, packetNames({"hub", "local"})));
         },
         "AN Living\\032Room._http._tcp.local. 120 IN SRV 0 0 5353 hub.local.\n"},
        {"TXT answer: a prepared block, then texts as character-strings",
         [&](DNSSDServicePacket& p) {
             // The block already carries its length byte, 4 for "p=/x", and goes out as given. The
             // two texts get theirs from the encoder: 9 for "txtvers=1" and 0 for the empty text,
             // which must still show up as a third string.
             ASSERT_TRUE(p.addAnswerResourceRecordWithNames(packetNames({"Living Room", "_http", "_tcp", "local"}), 16, 1, 4500, kPacketNone, kPacketNone,
                                                            kPacketNone, Array::make({packetData({4, 'p', '=', '/', 'x'}), "txtvers=1", ""})));
         },
         "AN Living\\032Room._http._tcp.local. 4500 IN TXT \"p=/x\" \"txtvers=1\" \"\"\n"},
        {"authority SRV and PTR",
         [](DNSSDServicePacket& p) {
             // Three different numbers, 1, 2 and 31339, would show up a swap of priority, weight
             // and port, which the zeros of the answer case could not. The second record also
             // checks that records keep the order in which they were added.
             ASSERT_TRUE(p.addAuthorityResourceRecordWithNames(packetNames({"box", "_tivo-remote", "_tcp", "local"}), 33, 1, 120, 1, 2, 31339,
                                                               packetNames({"box", "local"})));
             ASSERT_TRUE(p.addAuthorityResourceRecordWithNames(packetNames({"_tivo-remote", "_tcp", "local"}), 12, 1, 4500, kPacketNone, kPacketNone, kPacketNone,
                                                               packetNames({"box", "_tivo-remote", "_tcp", "local"})));
         },
         "NS box._tivo-remote._tcp.local. 120 IN SRV 1 2 31339 box.local.\n"
         "NS _tivo-remote._tcp.local. 4500 IN PTR box._tivo-remote._tcp.local.\n"},
        {"additional A, AAAA and NSEC",
         [](DNSSDServicePacket& p) {
             // The address is passed as its four raw bytes, not as text. The sixteen bytes of the
             // AAAA record below work the same way, and the decoder shortens their run of zeros to
             // "fe80::1".
             ASSERT_TRUE(p.addAdditionalResourceRecordWithNames(packetNames({"hub", "local"}), 1, 1, 120, Array::make({packetData({192, 168, 1, 20})})));
             ASSERT_TRUE(p.addAdditionalResourceRecordWithNames(
                 packetNames({"hub", "local"}), 28, 1, 120, Array::make({packetData({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})));
             // Window 0, 4 bytes of bitmap: A (1) and AAAA (28).
             ASSERT_TRUE(p.addAdditionalResourceRecordWithNames(packetNames({"hub", "local"}), 47, 1, 120,
                                                                Array::make({packetData({0, 4, 0x40, 0, 0, 0x08})})));
         },
         "AR hub.local. 120 IN A 192.168.1.20\n"
         "AR hub.local. 120 IN AAAA fe80::1\n"
         "AR hub.local. 120 IN NSEC hub.local. A AAAA\n"},
        {"additional of another type carries no data",
         [](DNSSDServicePacket& p) { ASSERT_TRUE(p.addAdditionalResourceRecordWithNames(packetNames({"hub", "local"}), 10, 1, 120, Array::make({packetData({1, 2})}))); },
         "AR hub.local. 120 IN NULL \\# 0 \n"},  // dnspython's form of empty data
    };
    for (const PacketEncodedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh packet for each case keeps records and compression offsets from carrying over.
        // The ID has two different bytes, so a swapped order would show: 0x1234 reads back as
        // 4660.
        DNSSDServicePacket packet(0x1234, 0x8400);
        c.fill(packet);
        // The whole output is compared, so an extra record, a missing one or one in the wrong
        // section fails the case as surely as a wrong field.
        EXPECT_EQ(decodedByDNSPython(packet.encodedData()), "id 4660 flags 0x8400\n" + c.decoded);
    }
}

TEST(DNSSDServicePacket, HeaderCountsAndTheEmptyMessage) {
    DNSSDServicePacket empty(7, 0);
    // With no records the message is the bare 12-byte header: the ID as 0, 7 with the high byte
    // first, then the flags and four counts, ten zero bytes in all.
    EXPECT_EQ(empty.encodedData(), packetBytesOf({0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    DNSSDServicePacket packet(0, 0x8400);
    ASSERT_TRUE(packet.addQuestionResourceRecordWithNames(packetNames({"a", "local", Value::null()}), 1, 1));
    ASSERT_TRUE(packet.addQuestionResourceRecordWithNames(packetNames({"b", "local", Value::null()}), 1, 1));
    ASSERT_TRUE(packet.addAdditionalResourceRecordWithNames(packetNames({"a", "local"}), 1, 1, 10, Array::make({packetData({10, 0, 0, 1})})));
    const Bytes& wire = packet.encodedData();
    // After the ID and the flags 0x84, 0 come four 16-bit counts in the order question, answer,
    // authority, additional. Two questions and one additional record give 0 2, 0 0, 0 0, 0 1.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), packetBytesOf({0, 0, 0x84, 0, 0, 2, 0, 0, 0, 0, 0, 1}));
}

TEST(DNSSDServicePacket, SRVDataStartsWithPriorityWeightAndPort) {
    DNSSDServicePacket packet(0, 0x8400);
    ASSERT_TRUE(packet.addAnswerResourceRecordWithNames(packetNames({"x", "local"}), 33, 1, 120, 0, 0, 5353, packetNames({"hub", "local"})));
    const Bytes& wire = packet.encodedData();
    // Header 12, name "x.local" 10, type/class/ttl 8, then RDLENGTH.
    const std::size_t rdata = 12 + 9 + 8 + 2;
    // Stops the test before the iterator arithmetic below could run past the end of a message that
    // came out too short.
    ASSERT_GT(wire.size(), rdata + 6);
    // Priority 0, weight 0, then the port with its high byte first: 0x14 * 256 + 0xE9 = 5120 + 233
    // = 5353.
    EXPECT_EQ(Bytes(wire.begin() + rdata, wire.begin() + rdata + 6), packetBytesOf({0, 0, 0, 0, 0x14, 0xE9}));
    // "local" of the target points at the record name's copy (offset 14).
    EXPECT_EQ(Bytes(wire.end() - 6, wire.end()), packetBytesOf({3, 'h', 'u', 'b', 0xC0, 14}));
}

TEST(DNSSDServicePacket, RepeatedNamesBecomePointersToTheFirstCopy) {
    DNSSDServicePacket packet(0, 0x8400);
    for (const char* instance : {"one", "two", "three"}) {
        // The owner name carries the null marker and the target does not, so compression has to
        // match the labels themselves for the target to reach the same copy.
        ASSERT_TRUE(packet.addAnswerResourceRecordWithNames(packetNames({"_daap", "_tcp", "local", Value::null()}), 12, 1, 4500, kPacketNone, kPacketNone, kPacketNone,
                                                            packetNames({instance, "_daap", "_tcp", "local"})));
    }
    const Bytes& wire = packet.encodedData();
    // The first record writes its name in full (18 bytes); every later name is a pointer alone and
    // every target its first label and a pointer: 12 + (18 + 10 + 4 + 2) + (2 + 10 + 4 + 2) + (2 + 10 + 6 + 2).
    EXPECT_EQ(wire.size(), 84u);
    // The size shows that pointers were written, but not that they lead to the right place.
    // Reading the names back settles that.
    EXPECT_EQ(decodedByDNSPython(wire),
              "id 0 flags 0x8400\n"
              "AN _daap._tcp.local. 4500 IN PTR one._daap._tcp.local.\n"
              "AN _daap._tcp.local. 4500 IN PTR two._daap._tcp.local.\n"
              "AN _daap._tcp.local. 4500 IN PTR three._daap._tcp.local.\n");
}

TEST(DNSSDServicePacket, RefusesRecordsThatWouldNotEncode) {
    // A label's length byte keeps its two high bits for pointers, so 63 is the longest label. A
    // character-string uses the whole length byte and may reach 255. The pairs sit on either side
    // of those limits.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const std::string string255(255, 't');
    const std::string string256(256, 't');
    struct Refusal {
        const char* what;
        std::function<bool(DNSSDServicePacket&)> add;
        // What add must return. Limits are tested in pairs, so a check that is off by one in
        // either direction fails one of the two rows.
        bool accepted;
    };
    // The long names count the length bytes and the closing zero: three labels of 63 take 3 * 64 =
    // 192, a fourth of 61 takes 62, and the zero makes 255. With 62 letters in the fourth the sum
    // is 256, which is refused though no label is too long.
    const std::vector<Refusal> cases = {
        {"question without names", [](auto& p) { return p.addQuestionResourceRecordWithNames(Array::make(), 1, 1); }, false},
        {"question without a type", [](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({"a"}), kPacketNone, 1); }, false},
        {"question type beyond 16 bits", [](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({"a"}), 65536, 1); }, false},
        {"a label of 63 bytes", [&](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({Value(label63)}), 1, 1); }, true},
        {"a label of 64 bytes", [&](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({Value(label64)}), 1, 1); }, false},
        {"an empty label", [](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({"a", "", "local"}), 1, 1); }, false},
        {"labels after the null marker",
         [](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({"a", Value::null(), "b"}), 1, 1); }, false},
        {"a name of 255 bytes",
         [&](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({Value(label63), Value(label63), Value(label63), Value(std::string(61, 'a'))}), 1, 1); },
         true},
        {"a name of 256 bytes",
         [&](auto& p) { return p.addQuestionResourceRecordWithNames(packetNames({Value(label63), Value(label63), Value(label63), Value(std::string(62, 'a'))}), 1, 1); },
         false},
        {"answer without ttl",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 12, 1, kPacketNone, kPacketNone, kPacketNone, kPacketNone, packetNames({"b"})); }, false},
        {"answer ttl beyond 32 bits",
         [](auto& p) {
             // 1 << 32 is 4294967296, one more than 32 bits can hold. The shift needs the 64-bit
             // type, as shifting a 32-bit int that far is undefined.
             return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 12, 1, std::int64_t{1} << 32, kPacketNone, kPacketNone, kPacketNone, packetNames({"b"}));
         },
         false},
        {"answer without data",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 12, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make()); }, false},
        {"TXT answer whose first value is a text",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 16, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({"k=v"})); }, false},
        {"TXT block that is not whole character-strings",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 16, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({packetData({5, 'a'})})); },
         false},
        {"TXT text of 255 bytes",
         [&](auto& p) {
             // The single zero byte is a whole, empty character-string. It stands first because a
             // TXT answer that opens with a text is refused, and so leaves the length of the text
             // as the one thing being tested.
             return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 16, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({packetData({0}), Value(string255)}));
         },
         true},
        {"TXT text of 256 bytes",
         [&](auto& p) {
             // The leading block is the same valid one as in the row before, so the refusal can
             // come only from the text, whose length of 256 no longer fits in one byte.
             return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 16, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({packetData({0}), Value(string256)}));
         },
         false},
        {"TXT with no string at all",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 16, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({packetData({})})); }, false},
        {"PTR answer with a data block",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 12, 1, 1, kPacketNone, kPacketNone, kPacketNone, Array::make({packetData({1, 'b', 0})})); },
         false},
        {"PTR answer without names",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(Array::make(), 12, 1, 1, kPacketNone, kPacketNone, kPacketNone, packetNames({"b"})); }, false},
        {"SRV answer without names",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(Array::make(), 33, 1, 1, 0, 0, 80, packetNames({"b"})); }, true},
        {"SRV answer without a port",
         [](auto& p) { return p.addAnswerResourceRecordWithNames(packetNames({"a"}), 33, 1, 1, 0, 0, kPacketNone, packetNames({"b"})); }, false},
        {"authority with a null marker",
         [](auto& p) { return p.addAuthorityResourceRecordWithNames(packetNames({"a", Value::null()}), 12, 1, 1, kPacketNone, kPacketNone, kPacketNone, packetNames({"b"})); },
         false},
        {"additional A of 3 bytes",
         [](auto& p) { return p.addAdditionalResourceRecordWithNames(packetNames({"a"}), 1, 1, 1, Array::make({packetData({1, 2, 3})})); }, false},
        {"additional A of two values",
         [](auto& p) {
             // Each value alone would be a valid address, so what is refused here is their number.
             return p.addAdditionalResourceRecordWithNames(packetNames({"a"}), 1, 1, 1, Array::make({packetData({1, 2, 3, 4}), packetData({1, 2, 3, 4})}));
         },
         false},
        {"additional AAAA of 4 bytes",
         [](auto& p) { return p.addAdditionalResourceRecordWithNames(packetNames({"a"}), 28, 1, 1, Array::make({packetData({1, 2, 3, 4})})); }, false},
        {"additional with a text value",
         [](auto& p) { return p.addAdditionalResourceRecordWithNames(packetNames({"a"}), 47, 1, 1, Array::make({"x"})); }, false},
        {"additional NSEC of two values",
         [](auto& p) { return p.addAdditionalResourceRecordWithNames(packetNames({"a"}), 47, 1, 1, Array::make({packetData({0}), packetData({0})})); }, false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        DNSSDServicePacket packet(0, 0);
        EXPECT_EQ(c.add(packet), c.accepted);
        const Bytes& wire = packet.encodedData();
        // These are the low bytes of the four counts, at offsets 4, 6, 8 and 10. A case tries one
        // record, so OR-ing them gives 1 if it was added to whichever section and 0 if not.
        const int records = (wire[5] | wire[7] | wire[9] | wire[11]);
        // Returning false is not enough: a refused record must also leave the counts untouched, or
        // the header would promise a record that is not there.
        EXPECT_EQ(records, c.accepted ? 1 : 0);
        if (c.accepted) {
            const std::string decoded = decodedByDNSPython(wire);
            // rfind with position 0 matches only at the very start, where the script puts
            // "refused" when it cannot read a message. It catches a record that was accepted but
            // written badly.
            EXPECT_EQ(decoded.rfind("refused", 0), std::string::npos) << decoded;
        }
    }
}

TEST(DNSSDServicePacket, TheFirstEncodingIsKept) {
    DNSSDServicePacket packet(1, 0);
    ASSERT_TRUE(packet.addQuestionResourceRecordWithNames(packetNames({"a", "local", Value::null()}), 1, 1));
    // A copy, not a reference, because the next encoding is compared with it; a reference into the
    // packet could end up being compared with itself.
    const Bytes first = packet.encodedData();
    ASSERT_TRUE(packet.addQuestionResourceRecordWithNames(packetNames({"b", "local", Value::null()}), 1, 1));
    // The second question is accepted and counted in questionRRs(), yet the bytes do not change. A
    // caller therefore has to add its records before it first asks for encodedData().
    EXPECT_EQ(packet.encodedData(), first);
    EXPECT_EQ(first[5], 1);  // QDCOUNT
    EXPECT_EQ(packet.questionRRs().count(), 2u);
}

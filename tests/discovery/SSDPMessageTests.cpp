// The SSDP texts the browser reads and writes.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "discovery/SSDPMessage.h"

// Pins down the SSDP text rules without a socket: header lines are read into a record, the record
// decides whether a search is answered, and small parsers pick out the lifetime and the device
// identity. The hub's own reply is compared byte for byte, so a change in header order or line
// ends fails here.
TEST(SSDPMessage, HeaderLinesBecomeUpperCasedRecordKeys) {
    MutableDictionary record = MutableDictionary::make({{"address", "10.0.0.2"}});
    // Only the first colon divides a line, so the port in the URL and the double colon in the USN
    // stay in their values. Blanks before a name are dropped.
    SSDPMessage::readHeaders("HTTP/1.1 200 OK\r\n  location: http://10.0.0.2:80/d.xml\r\nEXT:\r\nST: a\r\nst: b\r\nUSN: uuid:x::y\r\nno colon\r\n\r\n",
                             record);
    EXPECT_EQ(record.stringForKey("R-LOCATION"), "http://10.0.0.2:80/d.xml");
    EXPECT_FALSE(record.containsKey("R-EXT"));  // an empty value stores nothing
    EXPECT_EQ(record.stringForKey("R-ST"), "b");  // a later line wins
    EXPECT_EQ(record.stringForKey("R-USN"), "uuid:x::y");
    // The address set beforehand plus R-LOCATION, R-ST and R-USN make four; the status line, the
    // empty EXT and the line without a colon add nothing.
    EXPECT_EQ(record.count(), 4u);
}

TEST(SSDPMessage, ResponderAnswersWellFormedSearchesAndSearchesForTheHub) {
    struct Case {
        std::optional<std::string> man, st;
        bool answered;
    };
    // The discover text counts with or without its quotes. A search for the hub's own device type
    // is answered even when MAN is missing, while another device type is not, however well formed
    // the search.
    const Case cases[] = {
        {"\"ssdp:discover\"", "upnp:rootdevice", true},
        {"ssdp:discover", "ssdp:all", true},
        {"ssdp:discover", "urn:tovrinremote-com:device:tovrin:1", true},
        {std::nullopt, "urn:tovrinremote-com:device:tovrin:1", true},
        {"ssdp:discover", "urn:schemas-upnp-org:device:MediaServer:1", false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        MutableDictionary record = MutableDictionary::make();
        // A missing header must be a missing key, not an empty string, to match what readHeaders
        // leaves behind.
        if (c.man) record.setObject(*c.man, "R-MAN");
        if (c.st) record.setObject(*c.st, "R-ST");
        EXPECT_EQ(SSDPMessage::answersSearch(record), c.answered) << c.man.value_or("-") << " " << c.st.value_or("-");
    }
}

TEST(SSDPMessage, RepliesSearchesLifetimesAndIdentities) {
    EXPECT_TRUE(SSDPMessage::isReply("\r\n HTTP/1.0 200 OK\r\n"));
    EXPECT_FALSE(SSDPMessage::isReply("NOTIFY * HTTP/1.1\r\n"));
    EXPECT_TRUE(SSDPMessage::isSearch("M-SEARCH * HTTP/1.1\r\n"));
    // Unlike a reply, a search gets no allowance for leading blanks.
    EXPECT_FALSE(SSDPMessage::isSearch(" M-SEARCH * HTTP/1.1\r\n"));
    EXPECT_EQ(SSDPMessage::maxAge("max-age=1800"), 1800);
    EXPECT_EQ(SSDPMessage::maxAge("no-cache, MAX-AGE = 60"), 60);
    EXPECT_EQ(SSDPMessage::maxAge("max-age=soon"), std::nullopt);
    EXPECT_EQ(SSDPMessage::maxAge("no-store"), std::nullopt);
    // The identity is the part before the double colon. Single colons don't cut it, so the roku
    // value stays whole, and nothing before the double colon means no identity.
    EXPECT_EQ(SSDPMessage::deviceIdentity("uuid:abc::upnp:rootdevice"), "uuid:abc");
    EXPECT_EQ(SSDPMessage::deviceIdentity("uuid:roku:ecp:P0A070000007"), "uuid:roku:ecp:P0A070000007");
    EXPECT_EQ(SSDPMessage::deviceIdentity("::upnp:rootdevice"), std::nullopt);
}

TEST(SSDPMessage, TheHubsReplyNamesItsDescriptionAndHome) {
    EXPECT_EQ(SSDPMessage::searchResponse("10.0.0.1", 47147, "Tovrin/model/0.1", "H-1"),
              "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1:47147/upnp/Tovrin.xml\r\nCache-Control: max-age=1800\r\nServer: Tovrin/model/0.1\r\n"
              "EXT:\r\nST: urn:tovrinremote-com:device:tovrin:1\r\nUSN: uuid:H-1::urn:tovrinremote-com:device:tovrin:1\r\n\r\n");
    EXPECT_EQ(SSDPMessage::gdmProbe().size(), 23u);
}

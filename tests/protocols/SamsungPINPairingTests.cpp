// Samsung TV PIN pairing through the dispatcher, with the TV's side of the exchange computed by the
// openssl command-line tool: the PIN key (dgst -sha1), the enciphered keys (enc -aes-128-cbc -nopad)
// and the shared secret (pkeyutl -derive on the same 1024-bit group).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RequestingFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "foundation/KeychainHelper.h"
#include "platform/Keychain.h"
#include "protocols/SamsungPINPairing.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the TV maker's transforms: a rotation of each block (so that the direction
// matters) and a fixed mask for the session key.
class RotatingProfile : public SamsungPairingProfile {
public:
    std::string userID() const override { return "TOVRIN"; }
    // Forward moves byte i to (i + 3) % 16, so byte 0 lands at 3 and byte 15 at 2; backward reads
    // from those places and so undoes it. The block must hold 16 bytes.
    Bytes keyBlockTransform(bool forward, const Bytes& block) const override {
        Bytes out(16);
        for (std::size_t i = 0; i < 16; ++i) out[forward ? (i + 3) % 16 : i] = block[forward ? i : (i + 3) % 16];
        return out;
    }
    // XOR with a fixed mask is easy to repeat by hand, which the exchange test does to predict the
    // session key: 0x0F becomes 0xAA.
    Bytes sessionKeyTransform(const Bytes& block) const override {
        Bytes out = block;
        for (auto& byte : out) byte ^= 0xA5;
        return out;
    }
};

// Applies the block transform to each 16 bytes in turn. The length must be a multiple of 16, as a
// 128-byte public key is with its eight blocks.
Bytes rotatedBlocks(const Bytes& input, bool forward) {
    RotatingProfile profile;
    Bytes out;
    for (std::size_t at = 0; at < input.size(); at += 16) {
        const Bytes block = profile.keyBlockTransform(forward, Bytes(input.begin() + at, input.begin() + at + 16));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

Bytes part(const Bytes& bytes, std::size_t from, std::size_t length) { return Bytes(bytes.begin() + from, bytes.begin() + from + length); }
Bytes plus(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Brings a shared secret to the fixed form that goes into the digests: leading zeros are dropped
// and the gap is filled at the end. A secret of 00 00 05 and 125 more bytes becomes those 126
// bytes followed by two zeros.
Bytes field128(Bytes secret) {
    while (!secret.empty() && secret.front() == 0) secret.erase(secret.begin());
    secret.resize(128, 0);
    return secret;
}

// The TV's side, with the openssl tool in a folder of its own.
class OpenSSLTV {
public:
    // The random folder name keeps the fixed file names used below from clashing with another run.
    OpenSSLTV() : dir_(tempPath("sakep-" + hexString(randomDataWithLength(4).value()))) { fs::create_directories(dir_); }

    Bytes sha1(const Bytes& input) {
        writeFile(dir_ / "in.bin", input);
        EXPECT_EQ(run("openssl dgst -sha1 -binary -out sha.bin in.bin"), 0);
        return readFile(dir_ / "sha.bin");
    }
    // With -nopad the input has to be whole 16-byte blocks and the output has the same length. The
    // key must be 16 bytes, since it is passed to AES-128 as hex.
    Bytes aes(const Bytes& input, const Bytes& key, bool encrypt) {
        writeFile(dir_ / "aes-in.bin", input);
        EXPECT_EQ(run(std::string("openssl enc ") + (encrypt ? "-e" : "-d") + " -aes-128-cbc -nopad -K " + hexString(key) +
                      " -iv 00000000000000000000000000000000 -in aes-in.bin -out aes-out.bin"),
                  0);
        return readFile(dir_ / "aes-out.bin");
    }
    // A key pair on the group; returns the public key (128 bytes).
    Bytes generateKey() {
        // The parameters use the parser's own prime and generator 2; a key from another group
        // could not be combined with the hub's. The private half stays in tv.pem, which derive()
        // reads, so this has to be called first.
        writeText(dir_ / "params.cnf", "asn1=SEQUENCE:dh\n[dh]\np=INTEGER:0x" + hexString(sakepPrime(), HexCase::Upper) + "\ng=INTEGER:2\n");
        EXPECT_EQ(run("openssl asn1parse -genconf params.cnf -noout -out params.der && openssl dhparam -inform DER -in params.der -out params.pem"
                      " && openssl genpkey -paramfile params.pem -out tv.pem && openssl pkey -in tv.pem -text_pub -noout -out tvpub.txt"),
                  0);
        std::istringstream text(readText(dir_ / "tvpub.txt"));
        std::string line, hex;
        bool inKey = false;
        while (std::getline(text, line)) {
            // The key is taken from the readable dump: the indented lines after "public-key:" up
            // to the first line that is not indented. Colons and spaces are dropped by the hex
            // digit test.
            if (line.rfind("public-key:", 0) == 0) {
                inKey = true;
            } else if (inKey && line.rfind("    ", 0) == 0) {
                for (char c : line)
                    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
            } else if (inKey) {
                break;
            }
        }
        Bytes key = dataWithHexBytesString(hex).value_or(Bytes());
        while (key.size() > 128 && key.front() == 0) key.erase(key.begin());
        // The dump may carry a leading zero byte, making 129, or a shorter number. Here the
        // padding goes in front, because this is a number of fixed width, unlike the secret in
        // field128().
        key.insert(key.begin(), 128 - std::min<std::size_t>(128, key.size()), 0);
        return key;
    }
    // Wraps the bare public number in a key structure with the same group parameters, since
    // pkeyutl accepts a peer only as a key file. The result may need field128() before it is
    // hashed.
    Bytes derive(const Bytes& peerPublic) {
        writeText(dir_ / "peer.cnf", "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,INTEGER:0x" + hexString(peerPublic, HexCase::Upper) +
                                         "\n[alg]\noid=OID:dhKeyAgreement\nparams=SEQUENCE:params\n[params]\np=INTEGER:0x" +
                                         hexString(sakepPrime(), HexCase::Upper) + "\ng=INTEGER:2\n");
        EXPECT_EQ(run("openssl asn1parse -genconf peer.cnf -noout -out peer.der && openssl pkey -pubin -inform DER -in peer.der -out peer.pem"
                      " && openssl pkeyutl -derive -inkey tv.pem -peerkey peer.pem -out shared.bin"),
                  0);
        return readFile(dir_ / "shared.bin");
    }

private:
    // Changing folder first lets the commands use bare file names. The steps are joined with &&,
    // so a failure in one gives a nonzero status for the whole chain.
    int run(const std::string& command) { return runCommand("cd '" + dir_.string() + "' && " + command + " 2>/dev/null"); }
    fs::path dir_;
};

// installed() runs as an argument of the base constructor, so the hub configuration is in place
// before the base class asks for the device's controller. The PIN service is then emptied, so that
// no test starts with a PIN stored by an earlier one.
struct SamsungPairing : RequestingFamilyHarness {
    explicit SamsungPairing(bool companionKnowsSerial = false)
        : RequestingFamilyHarness(installed(companionKnowsSerial), {".PIN STATUS", ".PAIR START STATUS", ".PAIR STATUS", ".PAIR 2 STATUS", ".PAIR END STATUS"}) {
        installSamsungPairingProfile(std::make_shared<RotatingProfile>());
        Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, kSamsungPINService}}));
    }
    // The profile is installed for the whole process, so it is taken out again for the tests that
    // follow.
    ~SamsungPairing() { installSamsungPairingProfile(nullptr); }
    // Puts two records for one TV into the configuration, with the same address and port. The
    // harness drives the pairing record PAIR-2; the companion SIO-2 is the one the finished PIN
    // belongs to.
    static Dictionary installed(bool companionKnowsSerial) {
        const std::int64_t port = LocalServers::freeLoopbackPort();
        MutableDictionary pairing = MutableDictionary::make({{"uuid", "PAIR-2"}, {"type", 1}, {"method", "http"}, {"brand", "Samsung"},
                                                             {"codesetuuid", kCodeSetSamsungTVPINPairing}, {"address", "127.0.0.1"}, {"port", port}});
        MutableDictionary companion = MutableDictionary::make({{"uuid", "SIO-2"}, {"type", 1}, {"method", "sio"}, {"brand", "Samsung"},
                                                               {"codesetuuid", kCodeSetSamsungTV2014}, {"address", "127.0.0.1"}, {"port", port}});
        if (companionKnowsSerial) companion.setObject(Value("DUID-1"), "serial");
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({pairing, companion})}})}));
        return pairing.copy();
    }
    void reply(const std::string& text, const char* command) { deliver(text, command, Dictionary::make()); }
    // The TV sends auth_data as a string that itself contains JSON, so the inner quotes are
    // escaped. Only quotes are handled: the inner text must not contain backslashes.
    static std::string authData(const std::string& inner) {
        std::string escaped;
        for (char c : inner) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        return "{\"auth_data\":\"" + escaped + "\"}";
    }
    // The hex parameter of the last request of that name.
    Bytes lastParameter(const std::string& name) const {
        // Later entries overwrite earlier ones, so the newest request wins. No match, or a
        // parameter that is not hex, gives empty bytes.
        Bytes found;
        for (const Value& entry : controller->outputArray())
            if (entry.objectForKey("name") == Value(name)) found = dataWithHexBytesString(entry.objectForKey("param").asString().value_or("")).value_or(Bytes());
        return found;
    }
};

}  // namespace

// Plays a whole pairing with openssl as the TV. Keys and digests are computed separately on both
// sides, so a matching result shows that the parser's arithmetic agrees with an independent
// implementation.
TEST(SamsungPINPairing, ExchangeAgreesWithOpenSSL) {
    if (!isProgramAvailable("openssl")) GTEST_SKIP() << "openssl is not installed";
    LogCapture log;
    SamsungPairing h;
    OpenSSLTV tv;
    const std::string pin = "4816";

    h.reply("{}", "REGISTER");
    h.reply(R"({"href":"http://127.0.0.1:8080/ws/apps/CloudPINPage/run"})", ".PIN STATUS");
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"45=(null)"}));
    h.parser->userEnteredPIN(pin, Value(Dictionary::make({{"d", Dictionary::make({{"uuid", "PAIR-2"}})}})));
    const std::vector<std::string> sent = h.sentCommands();
    // The third request is the client hello, whose parameter is taken apart below.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], ".PIN STATUS");
    EXPECT_EQ(sent[1], ".PAIR START STATUS");

    // The client hello: its layout, and its key deciphered by openssl under SHA-1 of the PIN.
    const Bytes hello = h.lastParameter(".PAIR STATUS");
    ASSERT_EQ(hello.size(), 154u);
    // The length 138 counts what follows it: 4 bytes for the user ID's length, 6 for TOVRIN and
    // 128 for the key. The key therefore starts at 11 + 4 + 6 = 21 and ends at 149, and five zeros
    // bring the total to 154.
    EXPECT_EQ(part(hello, 0, 21), plus(Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 138, 0, 0, 0, 6}, bytesFromString("TOVRIN")));
    EXPECT_EQ(part(hello, 149, 5), Bytes(5, 0));
    // SHA-1 gives 20 bytes; the AES key is the first 16.
    const Bytes pinKey = part(tv.sha1(bytesFromString(pin)), 0, 16);
    // The hub enciphers and then transforms, so the test undoes the transform first and deciphers
    // after it. The TV's key below goes through the same two steps in the hub's order.
    const Bytes hubPublic = tv.aes(rotatedBlocks(part(hello, 21, 128), false), pinKey, false);
    EXPECT_EQ(hubPublic, h.parser->familyState<SAKEPState>().pub);

    // The TV's hello: its own key, enciphered the same way, and the digest over the secret openssl derived.
    const Bytes tvPublic = tv.generateKey();
    ASSERT_EQ(tvPublic.size(), 128u);
    const Bytes shared = field128(tv.derive(hubPublic));
    const Bytes userID = bytesFromString("TOVRIN");
    // The reply is 21 bytes of header, 128 of key, 20 of digest and 5 zeros, 174 in all. The
    // digest covers the user ID and the shared secret, so it matches only if both sides derived
    // the same secret.
    Bytes serverHello = plus(Bytes(21, 0), rotatedBlocks(tv.aes(tvPublic, pinKey, true), true));
    serverHello = plus(plus(serverHello, tv.sha1(plus(userID, shared))), Bytes(5, 0));
    h.reply(SamsungPairing::authData(R"({"request_id":"7","GeneratorClientHello":")" + hexString(serverHello, HexCase::Upper) + "\"}"), ".PAIR STATUS");

    const Bytes acknowledgement = h.lastParameter(".PAIR 2 STATUS");
    ASSERT_EQ(acknowledgement.size(), 36u);
    // The order counts: the user ID twice, the TV's key, the hub's key, then the secret. Three
    // values are drawn from this digest by hashing it with one more byte: 0 for the session key, 1
    // for the hub's acknowledgement, 2 for the TV's.
    const Bytes pmac = tv.sha1(plus(plus(plus(plus(userID, userID), tvPublic), hubPublic), shared));
    EXPECT_EQ(part(acknowledgement, 0, 11), (Bytes{1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 20}));
    EXPECT_EQ(part(acknowledgement, 11, 20), tv.sha1(plus(pmac, Bytes{1})));
    Bytes sessionKey = part(tv.sha1(plus(pmac, Bytes{0})), 0, 16);
    for (auto& byte : sessionKey) byte ^= 0xA5;
    EXPECT_EQ(h.parser->familyState<SAKEPState>().key, sessionKey);
    // The request_id 7 from the TV's reply must come back as param2.
    EXPECT_EQ(h.sentCommands().back(), ".PAIR 2 STATUS param=" + hexString(acknowledgement, HexCase::Upper) + " param2=7");

    // The TV's acknowledgement completes it: the PIN is kept in the secret store, not the record.
    Bytes serverAck = Bytes{1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 20};
    // Same 36-byte layout as the hub's acknowledgement, 11 + 20 + 5, but with 4 as the second byte
    // instead of 3.
    serverAck = plus(plus(serverAck, tv.sha1(plus(pmac, Bytes{2}))), Bytes(5, 0));
    h.reply(SamsungPairing::authData(R"({"request_id":"7","ClientAckMsg":")" + hexString(serverAck, HexCase::Upper) + R"(","session_id":"S-91"})"),
            ".PAIR 2 STATUS");
    EXPECT_EQ(h.sentCommands().back(), ".PAIR END STATUS");
    const Value companion = TovrinConfiguration::shared().deviceByUUID("SIO-2");
    EXPECT_EQ(samsungPairedPIN(companion), pin);
    EXPECT_TRUE(companion.objectForKey("pin").isNil());
    EXPECT_TRUE(log.logged("sakepStep3Parse: pass: YES"));
    // The log may tell that the step passed, but must not carry the hello or the session id.
    EXPECT_FALSE(log.contains(hexString(hello, HexCase::Upper)));
    EXPECT_FALSE(log.contains("S-91"));
}

// Feeds replies that must each stop the exchange. The number of requests is taken once the client
// hello is out, so an unchanged count means that none of them led to another request.
TEST(SamsungPINPairing, BrokenExchangesSendNothingFurther) {
    LogCapture log;
    SamsungPairing h;
    h.reply("{}", "REGISTER");
    h.parser->userEnteredPIN("1111", Value(Dictionary::make({{"d", Dictionary::make({{"uuid", "PAIR-2"}})}})));
    const std::size_t before = h.sentCommands().size();

    // A hello of 173 bytes is ignored; one whose digest does not match is a wrong PIN.
    const Bytes shortHello(173, 1);
    h.reply(SamsungPairing::authData(R"({"request_id":"1","GeneratorClientHello":")" + hexString(shortHello) + "\"}"), ".PAIR STATUS");
    // 21 + 153 = 174 bytes is the right length, so this one gets past the length check and fails
    // on its contents. Being random, it may fail at the shared secret or at the digest, hence the
    // two accepted log lines.
    Bytes wrong = plus(Bytes(21, 0), randomDataWithLength(153).value());
    h.reply(SamsungPairing::authData(R"({"request_id":"1","GeneratorClientHello":")" + hexString(wrong) + "\"}"), ".PAIR STATUS");
    h.reply(R"({"auth_data":5})", ".PAIR STATUS");
    h.reply("not json", ".PAIR STATUS");
    EXPECT_EQ(h.sentCommands().size(), before);
    EXPECT_TRUE(log.logged("sakepStep2Generate: MAC COMPARE FAILED") || log.logged("sakepStep2Generate: failed to generate sharedSecret"));

    // An acknowledgement before any digest chain, or of the wrong form, is refused.
    Bytes acknowledgement = Bytes{1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 20};
    acknowledgement.resize(36, 0);
    // Length and leading bytes are right here; what is lacking is the digest chain, as no hello
    // was accepted.
    EXPECT_FALSE(sakepStep3Parse(*h.parser, acknowledgement));
    // With a chain in place, the next refusal has to come from the message itself, whose second
    // byte is now 5 instead of 4.
    h.parser->familyState<SAKEPState>().pmac = Bytes(20, 7);
    acknowledgement[1] = 5;
    h.reply(SamsungPairing::authData(R"({"request_id":"1","ClientAckMsg":")" + hexString(acknowledgement) + "\"}"), ".PAIR 2 STATUS");
    EXPECT_EQ(h.sentCommands().size(), before);
    EXPECT_FALSE(samsungPairedPIN(TovrinConfiguration::shared().deviceByUUID("SIO-2")));
}

// Each harness in a block is destroyed before the next is built; otherwise its destructor would
// remove the profile the next one had just installed.
TEST(SamsungPINPairing, AStoredPINPairsWithoutAskingAndNoProfileMeansNoPairing) {
    {
        SamsungPairing h(/*companionKnowsSerial=*/true);
        // Stored after the harness is built, because its constructor empties this service. The
        // account is the companion's uuid.
        KeychainHelper::setString("2468", Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                            {Keychain::attrService, kSamsungPINService}, {Keychain::attrAccount, "SIO-2"}}));
        h.reply("{}", "REGISTER");
        ASSERT_EQ(h.sentCommands().size(), 1u);
        // 0102 is the start of the client hello in hex, so the exchange begins at once, without
        // the PIN page.
        EXPECT_EQ(h.sentCommands()[0].rfind(".PAIR STATUS param=0102", 0), 0u);
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_EQ(h.parser->familyState<SAKEPState>().pin, "2468");
    }
    {
        SamsungPairing h;
        installHubConfiguration(MutableArray::make());  // no companion: the PIN page is asked for
        h.reply("{}", "REGISTER");
        EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".PIN STATUS"}));
        h.reply(R"({"href":"/ws/apps/Other"})", ".PIN STATUS");
        EXPECT_EQ(h.sentCommands().size(), 1u);
    }
    LogCapture log;
    SamsungPairing h;
    // Removed after construction, since the constructor installs one. Entering a PIN must then
    // queue nothing and log the reason.
    installSamsungPairingProfile(nullptr);
    h.parser->userEnteredPIN("1234", Value(Dictionary::make({{"d", Dictionary::make({{"uuid", "PAIR-2"}})}})));
    EXPECT_TRUE(h.sentCommands().empty());
    EXPECT_TRUE(log.contains("Samsung PIN pairing needs the maker's block transforms, which the hub does not have"));
}

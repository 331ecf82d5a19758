// Player families on the bench thread, one reply a delivery through CommandParser::parseReceived,
// each beside the bare decoding of the same bytes ("reference_ratio": reference time / ours): an
// expat pass for the XML families (Sonos events and browse pages, Bose SoundTouch, Roku), the JSON
// decoder for the JSON ones (WD TV, the movie server's web API). "sonos_browse_1000" is a page of
// 1,000 content-directory items, read end to end into the guide's item list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ParserBenchSupport.h"
#include "ExpatPass.h"
#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/SonosRequests.h"
#include "support/TemporaryHome.h"

namespace {

// This selects the decoder for the reference loop, so it has to match the format of the family's
// reply.
enum class Reference { Expat, JSON };

// One benchmark case: the device the parser is told about, the bytes it receives and the command
// they answer. A null command stands for a message that no command asked for.
struct PlayerFamily {
    const char* label;
    Dictionary device;
    std::string reply;
    const char* command;
    Reference reference;
    // Large replies get small counts, such as 5 for the 1,000-item page against 2000 for a single
    // event. Both timed loops use the same count, so it cancels out of the ratio.
    std::size_t replies;  // per measured round
};

Dictionary player(const char* uuid, std::int64_t type, const char* codeSet) {
    return Dictionary::make({{"uuid", uuid}, {"type", type}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", 9}, {"codesetuuid", codeSet}});
}

const char* kDIDLOpen = "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                        "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\" xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";

// Titles and ids are distinct for each item, while artists repeat every 37 items and albums every
// 91: item 100 gets Artist 26 and Album 9. The ampersands are already escaped for the DIDL
// document itself, because callers escape the whole document again when they embed it.
std::string trackItem(int i) {
    return "<item id=\"Q:0/" + std::to_string(i) + "\" parentID=\"Q:0\" restricted=\"true\"><res protocolInfo=\"x-file-cifs:*:audio/flac:*\">"
           "x-file-cifs://nas/Music/Artist%20" + std::to_string(i % 37) + "/" + std::to_string(i) + ".flac</res><upnp:albumArtURI>/getaa?s=1&amp;u=" +
           std::to_string(i) + "</upnp:albumArtURI><dc:title>Track " + std::to_string(i) + " &amp; More</dc:title><upnp:class>"
           "object.item.audioItem.musicTrack</upnp:class><dc:creator>Artist " + std::to_string(i % 37) + "</dc:creator><upnp:album>Album " +
           std::to_string(i % 91) + "</upnp:album></item>";
}

// Nests three documents: the DIDL metadata goes escaped into an attribute of the event, and the
// event goes escaped into LastChange. The metadata therefore passes through the escaping twice,
// and a reader has to unescape and parse layer by layer to reach the track title.
std::string sonosEvent() {
    const std::string metadata = std::string(kDIDLOpen) + trackItem(7) + "</DIDL-Lite>";
    const std::string event = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\" xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\">"
                              "<InstanceID val=\"0\"><TransportState val=\"PLAYING\"/><CurrentPlayMode val=\"NORMAL\"/>"
                              "<CurrentTrackDuration val=\"0:04:05\"/><CurrentTrackMetaData val=\"" + sonosEscapeForXML(metadata) +
                              "\"/><AVTransportURI val=\"x-rincon-queue:RINCON_000E5811223301400#0\"/></InstanceID></Event>";
    return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>" + sonosEscapeForXML(event) +
           "</LastChange></e:property></e:propertyset>";
}

// The items are numbered from 1 to the requested count, and both NumberReturned and TotalMatches
// carry that count, so the page describes a complete listing.
std::string sonosBrowsePage(int items) {
    std::string didl = kDIDLOpen;
    for (int i = 1; i <= items; ++i) didl += trackItem(i);
    didl += "</DIDL-Lite>";
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:BrowseResponse "
           "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" + sonosEscapeForXML(didl) + "</Result><NumberReturned>" +
           std::to_string(items) + "</NumberReturned><TotalMatches>" + std::to_string(items) + "</TotalMatches><UpdateID>1</UpdateID>"
           "</u:BrowseResponse></s:Body></s:Envelope>";
}

// Maps the benchmark argument to its case. Any index above 4 falls to the last family, so a new
// case needs its own label here and a wider range in the registration at the end.
PlayerFamily playerFamily(int index) {
    switch (index) {
    case 0:
        // No command goes with this reply, since a LastChange event is sent by the player unasked.
        return {"sonos_lastchange", player("BENCH-SONOS-1", 13, kCodeSetSonos), sonosEvent(), nullptr, Reference::Expat, 2000};
    case 1:
        return {"sonos_browse_1000", player("BENCH-SONOS-1", 13, kCodeSetSonos), sonosBrowsePage(1000), ".BROWSE STATUS", Reference::Expat, 5};
    case 2:
        // The track name is encoded twice: percent-decoding gives "Rock &amp; Roll", and only
        // resolving the entity after that gives "Rock & Roll".
        return {"bose_soundtouch", player("BENCH-BOSE-1", 13, kCodeSetBoseSoundTouch),
                "<nowPlaying deviceID=\"A81B\" source=\"SPOTIFY\"><ContentItem source=\"SPOTIFY\" location=\"spotify:track:1\"><itemName>Song"
                "</itemName></ContentItem><track>Rock%20%26amp%3B%20Roll</track><artist>The Band</artist><album>First Album</album>"
                "<art artImageStatus=\"IMAGE_PRESENT\">http://i.scdn.co/image/ab67</art><time total=\"245\">62</time>"
                "<playStatus>PLAY_STATE</playStatus><shuffleSetting>SHUFFLE_OFF</shuffleSetting><repeatSetting>REPEAT_ALL</repeatSetting>"
                "</nowPlaying>",
                ".STATUS", Reference::Expat, 2000};
    case 3: {
        std::string apps = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><apps>";
        for (int i = 0; i < 60; ++i)
            apps += "<app id=\"" + std::to_string(1000 + i) + "\" type=\"appl\" version=\"4.1." + std::to_string(i) + "\">Channel " +
                    std::to_string(i) + " &amp; Friends</app>";
        return {"roku_channels", player("BENCH-ROKU-1", 13, kCodeSetRoku), apps + "</apps>", ".CHANNELS STATUS",
                Reference::Expat, 500};
    }
    case 4: {
        std::string services = R"({"services":[)";
        // The separator is written before each entry except the first, which keeps the array valid
        // JSON without a trailing comma.
        for (int i = 0; i < 40; ++i)
            services += std::string(i ? "," : "") + R"({"name":"Service )" + std::to_string(i) + R"(","service_id":)" + std::to_string(i) +
                        R"(,"image_url":{"tn253x151s1":"http://wd/)" + std::to_string(i) + R"(.png"}})";
        return {"wdtv_services", player("BENCH-WDTV-1", 13, kCodeSetWDTV), services + "]}", ".CHANNELS STATUS",
                Reference::JSON, 500};
    }
    default: {
        std::string movies = R"({"cmd":"getMovies","movies":[)";
        // Years run from 1950 to 2049 and runtimes from 80 to 179, so neighbouring entries differ
        // in more than their title.
        for (int i = 0; i < 100; ++i)
            movies += std::string(i ? "," : "") + R"({"title":"Movie )" + std::to_string(i) + R"(","coverUrl":"\/covers\/)" + std::to_string(i) +
                      R"(.jpg","releaseYear":")" + std::to_string(1950 + i) + R"(","rating":{"description":"PG-13"},"runtime":)" +
                      std::to_string(80 + i) + R"(,"genres":[{"name":"Drama"}],"actors":[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"}]})";
        return {"movie_server_web_api", player("BENCH-KEA-1", 1, kCodeSetKaleidescapeWeb), movies + "]}", ".MOVIE STATUS",
                Reference::JSON, 200};
    }
    }
}

// Times our parser and the bare decoder over the same reply in every iteration. The framework's
// own time covers both loops, so the figures to read are the counters, which come from the two
// separate sums.
void BM_PlayerFamily(benchmark::State& state) {
    // The framework may call this function many times, for each family and while it settles the
    // iteration count. The static makes the setup happen once, ahead of the first controller and
    // activity.
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
    const PlayerFamily f = playerFamily(static_cast<int>(state.range(0)));
    state.SetLabel(f.label);
    // The bytes are converted once, outside the timed loops, so building the delivery costs
    // neither side anything.
    const Value delivery(bytesFromString(f.reply));
    const Value command = f.command ? Value(f.command) : Value();
    auto controller = CommandController::initWithDevice(f.device);
    auto activity = std::make_shared<ActivityController>();
    // The same device serves as the activity's main device, its progress device and its only
    // member.
    activity->setDevice(Value(f.device));
    activity->setProgressDevice(Value(f.device));
    activity->setDevices(Array::make({Value(f.device)}));
    // The parser is given a pointer to this counter, which is why the counter is declared first
    // and outlives it.
    CountingParserDelegate counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());

    double ours = 0, reference = 0;
    // Running both loops within one iteration exposes them to much the same machine conditions,
    // which steadies the ratio.
    for (auto _ : state) {
        ours += secondsOf([&] {
            for (std::size_t i = 0; i < f.replies; ++i) parser->parseReceived(delivery, *controller, Value(f.device), command, Value());
        });
        reference += secondsOf([&] {
            for (std::size_t i = 0; i < f.replies; ++i) {
                if (f.reference == Reference::Expat) {
                    // The result is otherwise unused; without this the compiler could drop work
                    // whose outcome nobody reads.
                    benchmark::DoNotOptimize(expatPassEvents(f.reply));
                } else {
                    benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*delivery.asData()));
                }
            }
        });
    }
    parser->detach();
    // Ten iterations of 2000 replies make 20000, the divisor for feedback that the counter has
    // summed over all iterations.
    const double processed = static_cast<double>(state.iterations() * f.replies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["replies_per_second"] = processed / ours;
    // A value of zero here means the parser reported nothing for this reply, in which case its
    // speed says little.
    state.counters["feedback_per_reply"] = static_cast<double>(counter.feedback) / processed;
    // Above 1 our parser is the faster one: 0.2 s for the reference against 0.4 s for ours gives
    // 0.5.
    state.counters["reference_ratio"] = reference / ours;
}
// DenseRange includes both ends, so this runs the six families 0 to 5.
BENCHMARK(BM_PlayerFamily)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

// The feedback dispatcher: every device reply enters at CommandParser::parseReceived() and is routed
// through the tables of CommandParserRoutes.h to the family parsers.

#include <algorithm>
#include <cstdlib>

#include "activities/ActivityController.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/CommandParserRoutes.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

using Result = FeedbackRouteResult;
using Input = FeedbackRouteInput;
using P = CommandParser;

Result done(bool goOn = true) { return Result{goOn, false, BinaryFramePass::Next}; }
Result toTail() { return Result{true, true, BinaryFramePass::Next}; }

// A whole-delivery family on a binary connection: it sees the data, and the buffer is emptied.
Result wholeDelivery(Input& in) {
    in.buffer->clear();
    return done();
}

bool sameUUID(const Value& a, const Value& b) {
    const auto ua = a.objectForKey("uuid").asString();
    return ua && ua == b.objectForKey("uuid").asString();
}

bool showsMediaDisplay(P& parser) {
    const auto ac = parser.activityController();
    return ac && ac->showMediaDisplay();
}

bool isProgressDevice(P& parser, const Input& in) { return sameUUID(parser.progressDevice(), in.reply.device); }

FeedbackRoute route(FeedbackStage stage, std::string family, std::vector<std::int32_t> types, std::int64_t deviceType,
                    std::vector<std::string> codeSets, std::vector<std::string> brands,
                    std::function<FeedbackRouteResult(CommandParser&, FeedbackRouteInput&)> handle,
                    std::function<bool(CommandParser&, const FeedbackRouteInput&)> condition = {}) {
    return FeedbackRoute{stage, std::move(family), std::move(types), deviceType, std::move(codeSets), std::move(brands),
                         std::move(condition), std::move(handle)};
}

// HTTP and line rows have no connection-type test.
FeedbackRoute byDevice(FeedbackStage stage, std::string family, std::int64_t deviceType, std::vector<std::string> codeSets,
                       std::vector<std::string> brands, std::function<FeedbackRouteResult(CommandParser&, FeedbackRouteInput&)> handle,
                       std::function<bool(CommandParser&, const FeedbackRouteInput&)> condition = {}) {
    return route(stage, std::move(family), {}, deviceType, std::move(codeSets), std::move(brands), std::move(handle),
                 std::move(condition));
}

FeedbackRoutes makeDefaultRoutes() {
    using S = FeedbackStage;
    const auto B = S::Binary, U = S::Undecodable, T = S::Text, H = S::HTTP, L = S::Line;
    FeedbackRoutes r;

    // Binary connections, one pass over the device's byte buffer at a time.
    r.push_back(route(B, "onkyo-eiscp", {}, -1, {}, {"Onkyo", "Integra"},
                      [](P& p, Input& in) { return Result{true, false, p.onkyoFramePass(*in.buffer, in.reply)}; }));
    r.push_back(route(B, "sony-receiver-frames", {}, -1, {}, {"Sony"},
                      [](P& p, Input& in) { return Result{true, false, p.sonyReceiverFramePass(*in.buffer, in.reply)}; }));
    r.push_back(route(B, "yamaha-serial", {}, -1, {}, {"Yamaha"},
                      [](P& p, Input& in) { return Result{true, false, p.yamahaFramePass(*in.buffer, in.reply)}; }));
    r.push_back(route(B, "anthem", {}, -1, {}, {"Anthem"}, [](P& p, Input& in) {
        if (const auto text = stringWithUTF8Data(in.reply.data)) p.parseAnthemFeedback(*text, in.reply.device);
        return wholeDelivery(in);
    }));
    r.push_back(route(B, "mede8er", {}, -1, {"892DE3BA-3C86-4D49-A26D-FE7FC27CEA81"}, {}, [](P& p, Input& in) {
        if (const auto text = stringWithUTF8Data(in.reply.data)) p.mede8erFeedback(*text, in.reply.device, in.reply.controller);
        return wholeDelivery(in);
    }));
    r.push_back(route(B, "oppo-binary", {}, -1, {"9D099F8E-F262-4920-9A99-DCDCE843A048"}, {}, [](P& p, Input& in) {
        if (const auto text = stringWithUTF8Data(in.reply.data)) {
            Scanner scanner(*text);
            p.oppoFeedback(&scanner, in.reply.device, in.reply.controller);
        } else {
            p.oppoFeedback(nullptr, in.reply.device, in.reply.controller);
        }
        return wholeDelivery(in);
    }));
    r.push_back(route(B, "adb", {}, -1, {"79A1B299-48A3-4D69-BA51-B036E6E2E9C3", "54646BFE-31D4-4BDF-BC1F-17FE23D9779C"}, {},
                      [](P& p, Input& in) {
                          p.parseADBFeedback(in.reply.data, in.reply.command, in.reply.device, in.reply.controller);
                          return wholeDelivery(in);
                      }));

    // Bytes that are not UTF-8 text.
    r.push_back(route(U, "tuner-cover-image", {}, -1, {"12BC2254-506E-4FD5-9F24-99BD25976C82"}, {},
                      [](P& p, Input& in) { p.tunerCoverImageFeedback(in.reply); return done(); }));
    r.push_back(route(U, "denon-http-cover-image", {CommandController::TypeHTTP}, 16, {}, {"Denon"},
                      [](P& p, Input& in) { p.denonHTTPCoverImageFeedback(in.reply); return done(); }));
    r.push_back(route(U, "screen-update", {}, -1, {"92762F9B-A5CD-4B6E-B387-67DD770B1F03"}, {},
                      [](P& p, Input& in) { p.incScreenUpdate(Value(in.reply.data), in.reply.device); return done(); }));

    // Text, by connection type. A row that lets the text go on to the line buffer says toTail.
    r.push_back(route(T, "tivo-mind", {CommandController::TypeMindRPC}, -1, {}, {}, [](P& p, Input& in) {
        p.parseTiVoMindFeedback(in.reply.text, in.reply.controller, in.reply.device);
        return done();
    }));
    r.push_back(route(
        T, "yamaha-yxc", {CommandController::TypeHTTP}, -1, {}, {},
        [](P& p, Input& in) {
            p.parseYamahaYXCFeedback(in.reply.text, in.reply.device, in.reply.command, in.reply.controller);
            return done();
        },
        [](P&, const Input& in) { return in.family == "7A5AF04C-7782-4713-B386-9255360B593B"; }));
    // HTTP replies of every other family go to the HTTP table (parseText handles this row's stage).
    r.push_back(route(T, "http", {CommandController::TypeHTTP}, -1, {}, {}, nullptr));
    r.push_back(route(
        T, "denon-lineio", {CommandController::TypeLine}, -1, {}, {"Denon", "Marantz"},
        [](P& p, Input& in) {
            // Through the line buffer, so that a reply split across deliveries still arrives whole.
            p.appendToDBuffer(in.reply.text, in.reply.device);
            while (const auto line = p.nextDBufferLine(in.reply.device)) p.parseDenonLineIOFeedback(*line, in.reply.device);
            return done();
        },
        [](P&, const Input& in) { return !in.reply.controller.module(); }));
    r.push_back(route(T, "sony-cis-ip2", {CommandController::TypeLine}, -1, {}, {"Sony"}, [](P& p, Input& in) {
        p.parseSonyCISIP2Feedback(in.reply.text, in.reply.device);
        return done();
    }));
    r.push_back(route(T, "somfy", {CommandController::TypeLine}, -1, {"FE1E76BE-DC2F-48B4-A479-C1C8820D652D"}, {}, [](P& p, Input& in) {
        p.parseSomfyFeedback(in.reply.data, in.reply.command, in.reply.device, in.reply.controller);
        return toTail();
    }));
    r.push_back(route(T, "shinybow-switcher", {CommandController::TypeLine}, 14, {}, {"Shinybow"}, [](P& p, Input& in) {
        p.shinybowSwitcherFeedback(in.reply);
        return toTail();
    }));
    r.push_back(route(T, "samsung-socketio", {CommandController::TypeSocketIO}, -1, {"8A0900E7-881B-45F9-8C0A-CCF14421729D"}, {},
                      [](P& p, Input& in) {
                          p.parseSamsungIOFeedback(in.reply.text, in.reply.device, in.reply.controller);
                          return done();
                      }));
    r.push_back(route(T, "samsung-websocket", {CommandController::TypeWebSocket}, -1,
                      {"A9068DD4-20E8-41DF-91F8-29F5AF33FC55", "ACC5B509-9F30-4DB1-806E-18A36EF4788B"}, {}, [](P& p, Input& in) {
                          p.parseSamsungWSFeedback(in.reply.text, in.reply.device, in.reply.controller);
                          return done();
                      }));
    r.push_back(route(T, "websocket-tv-json", {CommandController::TypeWebSocket}, -1, {"A3EA8DD8-BDFB-4224-B17E-4B05A42BFF88"}, {},
                      [](P& p, Input& in) {
                          p.webSocketTVJSONFeedback(in.reply);
                          return done();
                      }));

    // HTTP replies, by device type.
    auto http = [&](std::string family, std::int64_t type, std::vector<std::string> codeSets, std::vector<std::string> brands,
                    std::function<FeedbackRouteResult(CommandParser&, FeedbackRouteInput&)> handle,
                    std::function<bool(CommandParser&, const FeedbackRouteInput&)> condition = {}) {
        r.push_back(byDevice(H, std::move(family), type, std::move(codeSets), std::move(brands), std::move(handle), std::move(condition)));
    };
    const auto& d = [](const Input& in) -> const Dictionary& { return in.reply.device; };
    http("isy", 12, {"F6E83AB0-9F02-401E-AF74-620F13754729"}, {}, [d](P& p, Input& in) { p.parseISYFeedback(*in.scanner, d(in)); return done(); });
    http("insteon-web", 12, {"52BD173F-9EF5-4B32-A4C8-7DA47FADB188"}, {}, [d](P& p, Input& in) {
        p.parseInsteonWebFeedback(in.reply.text, in.reply.data, in.reply.command, d(in));
        return done();
    });
    http("smartthings", 12, {"697173F7-776F-4CBF-BFCD-104D834826B4"}, {}, [d](P& p, Input& in) {
        p.parseSmartthingsFeedback(in.reply.data, in.reply.command, d(in), in.reply.controller);
        return done();
    });
    http("hue", 12, {"F86D0AF3-1005-4CCD-B73C-067DB85969F3"}, {}, [d](P& p, Input& in) {
        p.parseHueFeedback(in.reply.text, in.reply.command, d(in));
        return done();
    });
    http("nest", 12, {"9B36D578-5DE2-46A7-AA84-4E16686D5C23"}, {}, [d](P& p, Input& in) { p.parseNestFeedback(in.reply.text, d(in)); return done(); });
    http("vera", 12, {"30C19A04-3960-4FC5-8FEE-84EA13416374"}, {}, [d](P& p, Input& in) { p.parseVeraFeedback(*in.scanner, d(in)); return done(); });
    http("indigo", 12, {"2DAE69AA-E0E6-47FB-8EC3-DAF7A02AD6B8"}, {}, [d](P& p, Input& in) { p.parseIndigoFeedback(in.reply.text, d(in)); return done(); });
    http("level-reply", 12, {"EE89CDED-2168-4365-84EA-499DB605A709"}, {}, [](P& p, Input& in) { p.levelReplyFeedback(*in.scanner, in.reply); return done(); });
    http("sonos", 13, {"1D0DFB53-C021-4503-A5D2-97C5021B99A5"}, {}, [d](P& p, Input& in) {
        p.parseSonosFeedback(in.reply.text, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("plex-media-player", 13, {"975D9D5C-6150-4E66-8FB7-0165E18DCB93"}, {}, [d](P& p, Input& in) {
        p.plexMediaPlayerFeedback(in.reply.text, in.reply.command, in.reply.params, in.reply.controller, d(in));
        return done();
    });
    http("roku", 13, {"C0CB5082-2A8E-4CD4-81FE-91684AE682AB", "962F2031-26E8-41B5-8CF3-9E003867B6B7"}, {}, [d](P& p, Input& in) {
        p.rokuFeedback(*in.scanner, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("bose-soundtouch", 13, {"8EFB06E2-C9EE-4C72-B18E-45D491D5C08A"}, {}, [d](P& p, Input& in) {
        p.boseSTFeedback(in.reply.text, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("wdtv", 13, {"42FC813D-EC17-4EC1-803F-13773D66D295"}, {}, [d](P& p, Input& in) {
        p.wdtvFeedback(in.reply.text, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("media-centre-jsonrpc", 13, {"B940A636-D111-4A91-9FAE-0B4C620F044A", "F5A0D622-5FE6-49ED-935F-FBFA2A9E3CFE"}, {},
         [](P& p, Input& in) { p.mediaCentreJSONRPCFeedback(*in.scanner, in.reply); return done(); });
    http("command-result-xml", 13, {"9AD6AD75-59AA-4A72-86F3-5B4470A95779"}, {},
         [](P& p, Input& in) { p.commandResultXMLFeedback(*in.scanner, in.reply); return done(); });
    http("casatunes", 13, {}, {"CasaTunes"}, [](P& p, Input& in) { p.casaTunesFeedback(*in.scanner, in.reply); return done(); });
    http("html-list-volume", 13, {}, {}, [](P& p, Input& in) { p.htmlListVolumeFeedback(*in.scanner, in.reply); return done(); },
         [](P&, const Input& in) { return in.reply.command == ".VOLUME STATUS"; });
    http("boxee", 13, {}, {"Boxee"}, [](P& p, Input& in) { p.boxeeStatusFeedback(*in.scanner, in.reply); return done(); });
    http("vlc", 13, {}, {"VideoLAN"}, [d](P& p, Input& in) {
        p.vlcFeedback(in.reply.text, in.reply.command, in.reply.params, in.reply.controller, d(in));
        return done();
    });
    http("receiver-xml-status", 16, {}, {"Yamaha", "Denon"}, [](P& p, Input& in) { p.receiverXMLStatusFeedback(*in.scanner, in.reply); return done(); });
    http("set-top-box-json", 18, {"B6BF1B40-EFC3-48B0-A7A5-C96490292AB5", "5A715BA4-A88C-4CC9-AAB5-D62FCB2DEE7A"}, {},
         [](P& p, Input& in) { p.setTopBoxJSONFeedback(*in.scanner, in.reply); return done(); },
         [](P& p, const Input&) { return showsMediaDisplay(p); });
    http("dish", 18, {"DCC8E315-D03E-4DB2-AE5F-F927A26D8F1A"}, {}, [d](P& p, Input& in) {
        return done(p.parseDISHFeedback(in.reply.text, in.reply.command, in.reply.params, d(in), in.reply.controller));
    });
    http("tv-app-list-status", 23, {"08D8FF07-283B-44C3-BF8F-6CE7552F68FA"}, {},
         [](P& p, Input& in) { p.tvAppListStatusFeedback(*in.scanner, in.reply); return done(); });
    http("rendering-control", 23, {"BDC17BC9-A7A4-4771-9C4C-9085ADAEC085", "96A3CC9B-FC4E-4410-9975-EAD0834EE831"}, {},
         [](P& p, Input& in) { p.renderingControlFeedback(*in.scanner, in.reply); return done(); });
    http("tv-volume-json", 23, {"6506F9B3-9EBB-4849-B996-BC9398A7797E"}, {},
         [](P& p, Input& in) { p.tvVolumeJSONFeedback(*in.scanner, in.reply); return done(); });
    http("vizio", 23, {"BFF4F9D4-CAA4-4159-A035-C421F16058B5"}, {}, [d](P& p, Input& in) {
        p.parseVizioFeedback(in.reply.data, in.reply.command, in.reply.params, d(in), in.reply.controller);
        return done();
    });
    http("tv-xml", 23, {"B541477D-ABA0-4F81-93B1-884CE709685F"}, {}, [](P& p, Input& in) { p.tvXMLFeedback(*in.scanner, in.reply); return done(); });
    http("ecobee", 29, {"B33291DB-171F-41AF-B1CC-91A8F6401B34"}, {}, [d](P& p, Input& in) {
        p.parseEcobeeFeedback(in.reply.data, in.reply.command, d(in), in.reply.controller);
        return done();
    });
    http("honeywell", 29, {"08A70363-2871-4B84-8FBE-E455A11E07AA"}, {}, [d](P& p, Input& in) {
        return done(p.parseHoneywellFeedback(in.reply.data, in.reply.command, in.reply.params, d(in), in.reply.controller));
    });
    http("onvif", 30, {"71B1DF09-7DAD-4CE8-B5DF-B590819D659D"}, {}, [d](P& p, Input& in) {
        p.parseONVIFFeedback(in.reply.text, in.reply.command, d(in), in.reply.controller);
        return done();
    });
    http("arlo", 30, {"7351598A-B557-4E2E-AB90-44F957B94BCF"}, {}, [d](P& p, Input& in) {
        p.parseArloFeedback(in.reply.text, d(in), in.reply.command, in.reply.controller);
        return done();
    });
    http("ring", 30, {"85BBD765-B318-41E6-8C5C-6E24663224FE"}, {}, [d](P& p, Input& in) {
        p.parseRingFeedback(in.reply.text, d(in), in.reply.command, in.reply.params, in.reply.controller);
        return done();
    });
    http("sonos-aux", 1, {"307016ED-831F-4740-BACB-0F5B6BE55354", "E194E2D6-D6B0-4231-9B94-922DBDF4AC2B"}, {}, [d](P& p, Input& in) {
        p.parseSonosFeedback(in.reply.text, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("kaleidescape-web", 1, {"989755A5-DF56-465F-82A9-0AEE09516AAD"}, {}, [d](P& p, Input& in) {
        p.keaosFeedback(in.reply.text, in.reply.command, in.reply.controller, d(in));
        return done();
    });
    http("plex-server", 1, {"EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C"}, {}, [d](P& p, Input& in) {
        p.plexServerFeedback(in.reply.command, in.reply.text, in.reply.params, d(in));
        return done();
    });
    http("samsung-pin-pairing", 1, {"3C44916A-D8EB-4CC5-9043-F2891BBABC7D"}, {}, [d](P& p, Input& in) {
        p.parseSAKEPFeedback(in.reply.text, in.reply.command, d(in), in.reply.controller);
        return done();
    });
    http("switch-state-xml", 1, {"334D0761-D2C3-4440-A423-32A2661362FF"}, {},
         [](P& p, Input& in) { p.switchStateXMLFeedback(*in.scanner, in.reply); return done(); });
    http("player-xml", 1, {"B326A0D1-6101-4B8F-A6DF-2A9A2D41B79D"}, {},
         [](P& p, Input& in) { p.playerXMLFeedback(*in.scanner, in.reply); return done(); },
         [](P& p, const Input&) { return showsMediaDisplay(p); });
    http("tv-channels-app-list", 1, {"65B23AC9-5DA7-44D4-B61E-1B2605132D01"}, {},
         [](P& p, Input& in) {
             if (in.reply.command == ".CHANNELS STATUS") p.tvChannelsAppListFeedback(*in.scanner, in.reply);
             return done();
         });
    http("oppo-http", 2, {"12BC2254-506E-4FD5-9F24-99BD25976C82"}, {}, [d](P& p, Input& in) {
        p.parseOppoHTTPFeedback(in.reply.text, in.reply.command, d(in), in.reply.controller);
        return done();
    });
    http("player-position-json", 2, {"9B1F6136-60E5-49E1-A8AB-226C720F5BCD"}, {},
         [](P& p, Input& in) { p.playerPositionJSONFeedback(*in.scanner, in.reply); return done(); });

    // Lines of line-oriented devices, by device type.
    auto line = [&](std::string family, std::int64_t type, std::vector<std::string> codeSets, std::vector<std::string> brands,
                    std::function<FeedbackRouteResult(CommandParser&, FeedbackRouteInput&)> handle,
                    std::function<bool(CommandParser&, const FeedbackRouteInput&)> condition = {}) {
        r.push_back(byDevice(L, std::move(family), type, std::move(codeSets), std::move(brands), std::move(handle), std::move(condition)));
    };
    auto lineText = [](const Input& in) -> const std::string& { return in.scanner->string(); };
    line("lutron", 12, {"FCA2CD71-8D70-4271-9E0F-74A3C102F1FC"}, {}, [d](P& p, Input& in) {
        p.parseLutronFeedback(*in.scanner, in.reply.command, d(in));
        return done();
    });
    line("bracketed-level", 12, {"45C1EF1B-C896-42ED-A3BD-CA5906A88EE8"}, {},
         [](P& p, Input& in) { p.bracketedLevelLineFeedback(*in.scanner, in.reply); return done(); });
    line("channel-status", 13, {"6B3CD112-C980-4D62-B126-D0F97593F347"}, {},
         [](P& p, Input& in) { p.channelStatusLineFeedback(*in.scanner, in.reply); return done(); });
    line("movie-server", 13, {"08704882-C26F-4FEE-84C7-51405A9AB8AF"}, {},
         [](P& p, Input& in) { p.movieServerLineFeedback(*in.scanner, in.reply); return done(); });
    line("heos", 13, {"0EC867D2-B238-44D4-942C-F7515039A18D"}, {}, [d, lineText](P& p, Input& in) {
        p.parseDenonHEOSFeedback(lineText(in), d(in), in.reply.controller);
        return done();
    });
    line("mirage", 14, {}, {"Mirage"}, [](P& p, Input& in) { p.mirageMultizoneLineFeedback(*in.scanner, in.reply); return done(); });
    line("russound", 14, {}, {"Russound"}, [](P& p, Input& in) { p.russoundLineFeedback(*in.scanner, in.reply); return done(); });
    line("pioneer", 16, {}, {"Pioneer"}, [](P& p, Input& in) { p.pioneerReceiverLineFeedback(*in.scanner, in.reply); return done(); });
    line("yamaha-lines", 16, {}, {"Yamaha"}, [](P& p, Input& in) { p.yamahaReceiverLineFeedback(*in.scanner, in.reply); return done(); });
    line("denon", 16, {}, {"Denon"}, [d, lineText](P& p, Input& in) { p.parseDenonLineIOFeedback(lineText(in), d(in)); return done(); });
    line("marantz-older", 16, {}, {"Marantz"}, [](P& p, Input& in) { p.marantzOlderLineFeedback(*in.scanner, in.reply); return done(); },
         [](P&, const Input& in) { return in.cat.starts_with("Older Models"); });
    line("marantz", 16, {}, {"Marantz"}, [d, lineText](P& p, Input& in) { p.parseDenonLineIOFeedback(lineText(in), d(in)); return done(); });
    line("onkyo-lines", 16, {}, {"Onkyo", "Integra"}, [d, lineText](P& p, Input& in) {
        p.parseOnkyoFeedback(lineText(in), in.reply.command, in.reply.params, d(in));
        return done();
    });
    line("mcintosh", 16, {}, {"McIntosh"}, [](P& p, Input& in) { p.mcintoshLineFeedback(*in.scanner, in.reply); return done(); });
    line("nad", 16, {}, {"NAD"}, [](P& p, Input& in) { p.nadLineFeedback(*in.scanner, in.reply); return done(); });
    line("anthem-lines", 16, {}, {"Anthem"}, [d, lineText](P& p, Input& in) { p.parseAnthemFeedback(lineText(in), d(in)); return done(); });
    line("emotiva", 16, {}, {"Emotiva"}, [](P& p, Input& in) { p.emotivaReceiverLineFeedback(*in.scanner, in.reply); return done(); });
    line("iport", 1, {"BC38023C-99F5-497C-8F15-1F037753D9CB"}, {}, [d](P& p, Input& in) {
        p.parseiPortFeedback(*in.scanner, in.reply.command, d(in));
        return done();
    });
    line("sensor-state", 1, {"EDFD19BA-2814-4775-BF47-0014EA35C9BF"}, {},
         [](P& p, Input& in) { p.sensorStateLineFeedback(*in.scanner, in.reply); return done(); });
    line("oppo-lines", 2, {"122CF8F8-F1DD-4389-9B22-A1E53EC201C3", "EEFE0BD6-1D2C-4A96-85A7-AB6657753AB3"}, {},
         [d](P& p, Input& in) {
             p.oppoFeedback(in.scanner, d(in), in.reply.controller);
             return done();
         },
         [](P& p, const Input& in) { return isProgressDevice(p, in); });
    line("position-lines", 2, {"0655AF2C-E971-499F-AF36-8CA347BCBFB8"}, {},
         [](P& p, Input& in) { p.positionLineFeedback(*in.scanner, in.reply); return done(); },
         [](P& p, const Input& in) { return isProgressDevice(p, in); });

    // A device the parser does not know: the thermostat cloud replies still count.
    r.push_back(route(S::NotFound, "honeywell-not-found", {}, -1, {"08A70363-2871-4B84-8FBE-E455A11E07AA"}, {}, [d](P& p, Input& in) {
        return done(p.parseHoneywellFeedback(in.reply.data, in.reply.command, in.reply.params, d(in), in.reply.controller));
    }));
    return r;
}

template <class T>
bool listMatches(const std::vector<T>& list, const T& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool FeedbackRoute::matches(CommandParser& parser, const FeedbackRouteInput& input) const {
    return listMatches(connectionTypes, input.connectionType) && (deviceType < 0 || deviceType == input.deviceType) &&
           listMatches(codeSets, input.codeSet) && listMatches(brands, input.brand) && (!condition || condition(parser, input));
}

const std::shared_ptr<const FeedbackRoutes>& defaultFeedbackRoutes() {
    static const std::shared_ptr<const FeedbackRoutes> routes = std::make_shared<const FeedbackRoutes>(makeDefaultRoutes());
    return routes;
}

// --- The dispatcher -------------------------------------------------------------------------

const FeedbackRoute* CommandParser::selectRoute(FeedbackStage stage, const FeedbackRouteInput& input) {
    const auto& routes = routes_ ? *routes_ : *defaultFeedbackRoutes();
    for (const auto& route : routes)
        if (route.stage == stage && route.matches(*this, input)) return &route;
    return nullptr;
}

bool CommandParser::parseReceived(const Value& received, CommandController& controller, const Value& deviceArgument,
                                  const Value& commandValue, const Value& paramsValue) {
    const std::shared_ptr<const Bytes> receivedData = received.asData();
    const std::optional<std::string> receivedText = received.asString();
    Bytes stringBytes;
    if (!receivedData && receivedText) stringBytes = bytesFromString(*receivedText);
    const Bytes& data = receivedData ? *receivedData : stringBytes;
    const std::string command = commandValue.asString().value_or("");
    const Dictionary params = paramsValue.asDictionary() ? *paramsValue.asDictionary() : Dictionary::make();

    Array list = devices();
    TovrinLogMessage(5, TovrinLogContextParser, "parseReceived: %p - %ld - %@ - %@ - %lu - ac: %p", static_cast<const void*>(this),
                     static_cast<long>(data.size()), command.empty() ? std::string("N/A") : command,
                     controller.address().empty() ? std::string("N/A") : controller.address(),
                     static_cast<unsigned long>(list.count()), static_cast<const void*>(activityController().get()));

    const std::int32_t connectionType = controller.controllerType();
    if (connectionType == CommandController::TypeGCGateway || connectionType == CommandController::TypeGCGateway2) return true;

    const std::string childUUID = controller.deviceUUID();
    if (list.empty()) {
        const Value found = TovrinConfiguration::shared().deviceByUUID(childUUID);
        if (found.isDictionary()) list = Array::make({found});
    }
    const auto parent = controller.parentController();
    CommandController& cc = parent ? *parent : controller;

    std::optional<Dictionary> device;
    for (const Value& candidate : list) {
        const Value uuid = candidate.objectForKey("uuid");
        const std::string* text = uuid.stringPointer();
        if (text && *text == childUUID) {
            device = *candidate.asDictionary();
            break;
        }
    }
    if (!device) {
        const Dictionary argument = deviceArgument.asDictionary() ? *deviceArgument.asDictionary() : Dictionary::make();
        const std::string noText;
        const FeedbackReply reply{data, noText, command, params, cc, argument, nullptr};
        const std::string argumentCodeSet = argument.stringForKey("codesetuuid").value_or("");
        const std::string argumentBrand = argument.stringForKey("brand").value_or("");
        FeedbackRouteInput input{reply, connectionType, argument.integerForKey("type").value_or(0), argumentCodeSet, argumentBrand,
                                 noText, noText};
        if (const FeedbackRoute* route = selectRoute(FeedbackStage::NotFound, input)) return route->handle(*this, input).goOn;
        TovrinLogMessage(5, TovrinLogContextParser, "parseReceived: DEVICE NOT FOUND, FEEDBACK DROPPED: %@ - %@", cc.address(),
                         command.empty() ? Value() : Value(command));
        return true;
    }
    const Dictionary& deviceRecord = *device;
    // "type" is a number, or its text in records written by older handsets.
    const std::int64_t deviceType = deviceRecord.integerForKey("type").value_or(
        deviceRecord.stringForKey("type") ? std::atoll(deviceRecord.stringForKey("type")->c_str()) : 0);
    const std::string codeSet = deviceRecord.stringForKey("codesetuuid").value_or("");
    const std::string brand = deviceRecord.stringForKey("brand").value_or("");
    const std::string cat = deviceRecord.stringForKey("cat").value_or("");
    const std::string family = deviceRecord.stringForKey("family").value_or("");
    const std::string noText;

    switch (connectionType) {
    case CommandController::TypeBinary:
    case CommandController::TypeBinaryACK:
    case CommandController::TypeSamsung:
    case CommandController::TypeOnkyo:
    case CommandController::TypeADB: {
        const FeedbackReply reply{data, noText, command, params, cc, deviceRecord, nullptr};
        FeedbackRouteInput input{reply, connectionType, deviceType, codeSet, brand, cat, family};
        parseBinary(input);
        return true;
    }
    case CommandController::TypeDACP:
        dacpFeedback(data, command, params, cc, deviceRecord);
        return true;
    case CommandController::TypePlugin:
        pluginFeedback(received, command, params, cc, deviceRecord);
        return true;
    default: break;
    }

    std::optional<std::string> text = receivedText ? receivedText : stringWithUTF8Data(data);
    if (!text) {
        const FeedbackReply reply{data, noText, command, params, cc, deviceRecord, nullptr};
        FeedbackRouteInput input{reply, connectionType, deviceType, codeSet, brand, cat, family};
        if (const FeedbackRoute* route = selectRoute(FeedbackStage::Undecodable, input)) {
            route->handle(*this, input);
            return true;
        }
        text = stringWithData(data, StringEncoding::ISOLatin1);
        if (!text) {
            TovrinLogMessage(5, TovrinLogContextParser, "cp: received bad input, discarding: %@", Value(data));
            return true;
        }
    }
    const FeedbackReply reply{data, *text, command, params, cc, deviceRecord, nullptr};
    FeedbackRouteInput input{reply, connectionType, deviceType, codeSet, brand, cat, family};
    return parseText(input);
}

void CommandParser::parseBinary(FeedbackRouteInput& input) {
    const std::string uuid = input.reply.device.stringForKey("uuid").value_or("");
    Bytes& buffer = dBuffers_[uuid].bytes;
    if (buffer.size() + input.reply.data.size() > kMaxDeviceBuffer) {
        TovrinLogMessage(5, TovrinLogContextParser, "cp: binary buffer over %lu bytes without a complete frame, discarding",
                         static_cast<unsigned long>(kMaxDeviceBuffer));
        buffer.clear();
        if (input.reply.data.size() > kMaxDeviceBuffer) return;
    }
    buffer.insert(buffer.end(), input.reply.data.begin(), input.reply.data.end());
    input.buffer = &buffer;
    const FeedbackRoute* route = selectRoute(FeedbackStage::Binary, input);
    while (!buffer.empty()) {
        if (!route) {
            TovrinLogMessage(5, TovrinLogContextParser, "Ignoring unwanted binary feedback, length %lu: %@",
                             static_cast<unsigned long>(buffer.size()), Value(buffer));
            buffer.clear();
            break;
        }
        const std::size_t before = buffer.size();
        const FeedbackRouteResult result = route->handle(*this, input);
        if (result.pass == BinaryFramePass::Wait) break;
        // A pass that consumed nothing would loop for ever: treat it as waiting.
        if (buffer.size() >= before) break;
    }
}

bool CommandParser::parseText(FeedbackRouteInput& input) {
    const FeedbackRoute* route = selectRoute(FeedbackStage::Text, input);
    if (route && route->handle) {
        const FeedbackRouteResult result = route->handle(*this, input);
        if (result.toTail) commonTail(input);
        return result.goOn;
    }
    if (route && route->stage == FeedbackStage::Text && input.connectionType == CommandController::TypeHTTP) {
        // One scanner and one "<" set per reply, shared by the HTTP families.
        static const CharacterSet stopSet = CharacterSet::characterSetWithCharactersInString("<");
        const FeedbackReply reply{input.reply.data, input.reply.text, input.reply.command, input.reply.params,
                                  input.reply.controller, input.reply.device, &stopSet};
        Scanner scanner(input.reply.text);
        FeedbackRouteInput httpInput{reply, input.connectionType, input.deviceType, input.codeSet, input.brand, input.cat, input.family};
        httpInput.scanner = &scanner;
        if (const FeedbackRoute* httpRoute = selectRoute(FeedbackStage::HTTP, httpInput)) return httpRoute->handle(*this, httpInput).goOn;
        return true;
    }
    commonTail(input);
    return true;
}

void CommandParser::commonTail(FeedbackRouteInput& input) {
    if (input.codeSet == "7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6") {
        vlcFeedback(input.reply.text, input.reply.command, input.reply.params, input.reply.controller, input.reply.device);
        return;
    }
    appendToDBuffer(input.reply.text, input.reply.device);
    while (const auto line = nextDBufferLine(input.reply.device)) {
        Scanner scanner(*line);
        FeedbackRouteInput lineInput{input.reply, input.connectionType, input.deviceType, input.codeSet, input.brand, input.cat, input.family};
        lineInput.scanner = &scanner;
        if (const FeedbackRoute* route = selectRoute(FeedbackStage::Line, lineInput)) route->handle(*this, lineInput);
    }
}

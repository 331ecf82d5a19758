/*
 * Gates named commands and turns them into HostControl calls: pointer moves, button and key
 * presses, power actions, program starts and screen captures. Both public entry points meet in
 * handleAgentCommand, which checks the setting and the name list and reduces the dictionary to a
 * name, one parameter text and a reply address. runCommand then picks a branch by name, so its
 * loose prefix tests depend on that check having come first. Each branch parses its own parameter.
 * Only the screen branch produces data, an array of PNG tiles handed to the reply callback.
 */
#include "agent/AgentHostCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "agent/HostControlLoader.h"
#include "platform/Directories.h"
#include "platform/UserDefaults.h"
#include "sync/TovrinSyncService.h"

namespace {

// In canvas pixels. Tiles at the right and top edges may be smaller: a picture 100 wide is cut
// into 32, 32, 32 and 4.
constexpr int tileSide = 32;
// An absolute path, so PATH has no say in which program starts.
constexpr const char* gioPath = "/usr/bin/gio";
// Carries both slashes because it is joined between a data folder and a bare entry name:
// "/usr/share" + "/applications/" + "editor.desktop".
constexpr const char* applicationsFolder = "/applications/";

// Keeps empty parts and returns one part more than there are separators: "" gives one empty part,
// "3;" gives "3" and "". Callers may therefore read parts[0] without a check.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) parts.push_back(text.substr(start, end - start));
    // After a trailing separator start equals the text's length, which substr accepts and answers
    // with an empty part.
    parts.push_back(text.substr(start));
    return parts;
}

// Shortest decimal form, as the rectangle, size and point texts write numbers.
std::string number(float value) {
    char buffer[32];
    // to_chars ignores the locale, so no decimal comma can slip into texts that separate numbers
    // by commas. It writes no terminator, hence the string is cut at result.ptr. 32.0f becomes
    // "32" and 0.5f becomes "0.5".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Origin first, then size: 32, 0, 32, 28 gives "{{32, 0}, {32, 28}}".
std::string rectText(float x, float y, float width, float height) {
    return "{{" + number(x) + ", " + number(y) + "}, {" + number(width) + ", " + number(height) + "}}";
}

std::string pairText(float first, float second) { return "{" + number(first) + ", " + number(second) + "}"; }

// A file name without a folder: no "/", not "." or "..", nothing hidden.
bool isPlainFileName(const std::string& name) {
    // The emptiness test must come first, as front() needs a character. A NUL is refused because
    // the file calls read the path through c_str() and would stop there, checking a shorter name
    // than the one given.
    return !name.empty() && name.find('/') == std::string::npos && name.front() != '.' && name.find('\0') == std::string::npos;
}

// Owned by the hub's user and writable by no one else.
bool ownedAndPrivate(const struct stat& status) {
    // Others may still read and execute: mode 0755 passes, 0775 fails on the group's write bit.
    return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What a command's log line shows.
Dictionary commandRecord(const std::string& command, const std::string& param) {
    return Dictionary::make({{"acmd", Value(command)}, {"param", Value(param)}});
}

}  // namespace

// host_ refers to the object hostControl_ owns, so hostControl_ must stay declared before it in
// the class. The host argument is already moved from by then and cannot be used to bind the
// reference. A null host is not allowed; an empty screenReply is, and turns screen requests into
// no-ops.
AgentHostCommands::AgentHostCommands(std::shared_ptr<HostControl> host, ScreenReply screenReply)
    : hostControl_(std::move(host)), host_(*hostControl_), screenReply_(std::move(screenReply)) {}

// Static and of the ScreenReply signature, so it can be given to the constructor as it is.
void AgentHostCommands::replyOverSyncStream(const Array& tiles, const std::string& address) {
    const TovrinSyncService::GlobalNotificationBlock send = TovrinSyncService::shared().globalNotificationBlock();
    // With no send function the tiles are dropped without a log line.
    if (!send) return;
    // The stream carries JSON: the PNG data travels as base64.
    MutableArray encoded = MutableArray::make();
    for (const Value& tile : tiles.values()) {
        // Works on a copy, so the caller's tiles keep their raw PNG bytes. An element that is no
        // dictionary becomes an empty one, and a tile whose "img" holds no data goes out
        // unchanged.
        MutableDictionary copy = tile.asDictionary().value_or(Dictionary::make()).mutableCopy();
        if (const std::shared_ptr<const Bytes> png = copy.objectForKey("img").asData()) copy.setObject(Value(base64EncodedString(*png)), "img");
        encoded.addObject(copy.copy());
    }
    send(TovrinSyncEventTypes::eventAgentCommand, Dictionary::make({{"command", Value(".SCREEN STATUS")}, {"screen", encoded.copy()}}),
         std::nullopt, address);
}

// A missing "command" becomes "", which is not an allowed name and so is refused and logged like
// an unknown one. Missing "params" become an empty dictionary.
bool AgentHostCommands::handleSyncEvent(const Dictionary& event) {
    return handleAgentCommand(event.stringForKey("command").value_or(""), event.objectForKey("params").asDictionary().value_or(Dictionary::make()));
}

// Only names the folder and does not create it; while it is missing, runScript refuses every
// script.
std::string AgentHostCommands::scriptsDirectory() { return Directories::settingsDirectory() + "/Scripts"; }

// Names match whole and case-sensitively. A new command needs an entry here and a branch in
// runCommand: without the entry it is refused, without the branch it is accepted and does nothing.
const std::set<std::string, std::less<>>& AgentHostCommands::allowedCommands() {
    static const std::set<std::string, std::less<>> names = {
        ".APPLICATION LAUNCH", ".APPLICATION QUIT", ".APPLICATION FORCE QUIT", ".APPLICATION HIDE",
        ".DOCUMENT OPEN", ".URL OPEN", ".SCREEN STATUS", ".MOUSE SET", ".MOUSE LEFT", ".MOUSE LEFT$", ".MOUSE RIGHT",
        ".MOUSE RIGHT$", ".KEY DOWN", ".KEY COMMAND DOWN", ".KEY COMMAND SHIFT DOWN", ".KEY OPTION DOWN", ".KEY DELETE",
        "CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "DIGIT 0", "DIGIT 1", "DIGIT 2",
        "DIGIT 3", "DIGIT 4", "DIGIT 5", "DIGIT 6", "DIGIT 7", "DIGIT 8", "DIGIT 9", "DIGIT SEPARATOR",
        "SYSTEM RESTART", "SYSTEM SHUTDOWN", "SYSTEM LOGOUT", "SYSTEM SLEEP", ".SCRIPT RUN"};
    return names;
}

// True means the command passed both checks and was handed on, not that it worked: a malformed
// parameter or a failing host call still returns true.
bool AgentHostCommands::handleAgentCommand(const std::string& command, const Dictionary& params) {
    // Read for each command rather than kept in the object, so switching the setting off counts
    // from the next command on.
    if (!UserDefaults::standardUserDefaults().boolForKey("extcontrol")) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: external control is off; dropped %@", command);
        return false;
    }
    if (!allowedCommands().contains(command)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: %@ is not a host-control command; dropped", command);
        return false;
    }
    const Value param = params.objectForKey("param");
    // A parameter that is not a string, such as a number, is used by its description; a missing
    // one becomes "".
    const std::string paramText = param.isNil() ? std::string() : param.asString().value_or(param.description());
    runCommand(command, paramText, params.stringForKey("param2").value_or(""));
    return true;
}

// The order of the branches matters where prefixes overlap: ".MOUSE SET" has to be tested before
// ".MOUSE ", or pressMouse would receive it and match none of its endings.
void AgentHostCommands::runCommand(const std::string& command, const std::string& param, const std::string& replyAddress) {
    if (command.starts_with(".APPLICATION ")) {
        if (command.ends_with("LAUNCH")) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "tovrinSync:receivedUpdate: .APPLICATION LAUNCH: %@", commandRecord(command, param));
            launchApplication(param);
        } else {
            // Applications of this desktop are windows of separate programs; none is quit from here.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "tovrinSync:receivedUpdate: .APPLICATION QUIT/HIDE: %@", commandRecord(command, param));
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: %@ is unavailable on this desktop", command);
        }
    } else if (command.starts_with(".DOCUMENT OPEN")) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "tovrinSync:receivedUpdate: .DOCUMENT OPEN: %@", commandRecord(command, param));
        openDocument(param);
    } else if (command.starts_with(".URL OPEN")) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "tovrinSync:receivedUpdate: .URL OPEN: %@", commandRecord(command, param));
        openURL(param);
    } else if (command == ".SCREEN STATUS") {
        // Expects "width;height", such as "800;600"; further parts are ignored.
        const std::vector<std::string> parts = split(param, ';');
        if (parts.size() < 2) return;  // no size asked for
        // Integer values; a number out of range counts as the largest, which the screen's size then bounds.
        const double width = static_cast<double>(std::strtol(parts[0].c_str(), nullptr, 10));
        const double height = static_cast<double>(std::strtol(parts[1].c_str(), nullptr, 10));
        // Tested before the capture, so no screen is read and encoded when nobody can receive it.
        if (replyAddress.empty() || !screenReply_) return;
        // Text without a leading number has become 0, for which pngScreenArray returns no tiles;
        // that empty array is still sent as the reply.
        screenReply_(pngScreenArray(width, height), replyAddress);
    } else if (command == ".MOUSE SET") {
        moveMouse(param);
    } else if (command.starts_with(".MOUSE ")) {
        pressMouse(command, param);
    } else if (command.starts_with(".KEY ") || command.starts_with("CURSOR ") || command.starts_with("DIGIT ")) {
        // No debug line is written here, unlike for documents and addresses, since param can be
        // typed text.
        pressNamedKey(command, param);
    } else if (command.starts_with("SYSTEM ")) {
        // The four endings exclude one another, so the order of the pairs is free.
        for (const auto& [ending, action] : {std::pair{"RESTART", PowerAction::restart}, std::pair{"SHUTDOWN", PowerAction::shutdown},
                                             std::pair{"LOGOUT", PowerAction::logout}, std::pair{"SLEEP", PowerAction::sleep}}) {
            if (!command.ends_with(ending)) continue;
            if (host_.power(action) != HostControlResult::done) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: %@ failed", command);
            return;
        }
    } else if (command.starts_with(".SCRIPT ") && command.ends_with("RUN")) {
        runScript(param);
    }
}

// The parameter is two fractions of the main screen, "x;y", counted from its top left. "0.5;0.25"
// on 1920 × 1080 rounds to 960 and 270 and moves the pointer to 959, 269.
void AgentHostCommands::moveMouse(const std::string& param) {
    const std::vector<std::string> parts = split(param, ';');
    if (parts.size() != 2) return;
    // An unknown screen size counts as 0 × 0, and the limits below then put the pointer at 0, 0.
    const ScreenPoint size = host_.mainScreenSize().value_or(ScreenPoint{});
    const float width = static_cast<float>(size.x), height = static_cast<float>(size.y);
    const float first = std::strtof(parts[0].c_str(), nullptr), second = std::strtof(parts[1].c_str(), nullptr);
    float x = std::roundf(first * width), y = std::roundf(second * height);
    // The subtraction turns a position into a pixel index: fraction 1 gives 1920 and so the last
    // column, 1919, while fraction 0 gives -1, which is raised to 0.
    x = std::max(0.0f, std::min(width, x) - 1);
    y = std::max(0.0f, std::min(height, y) - 1);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "tovrinSync:receivedUpdate: MOUSE SET %f %f (%f %f, %f %f)", static_cast<double>(x),
                     static_cast<double>(y), static_cast<double>(width), static_cast<double>(height), static_cast<double>(first),
                     static_cast<double>(second));
    host_.movePointer(static_cast<int>(x), static_cast<int>(y));
}

// With "$" as the parameter a button is pressed and released at once. Without it the button stays
// down until the matching "LEFT$" or "RIGHT$" command arrives, which lets a handset drag with
// ".MOUSE SET" in between.
void AgentHostCommands::pressMouse(const std::string& command, const std::string& param) {
    const auto click = [&](MouseButton button, bool up) {
        host_.pressMouseButton(button, true);
        if (up) host_.pressMouseButton(button, false);
    };
    if (command.ends_with("LEFT")) {
        click(MouseButton::left, param == "$");
    } else if (command.ends_with("LEFT$")) {
        host_.pressMouseButton(MouseButton::left, false);
    } else if (command.ends_with("RIGHT")) {
        click(MouseButton::right, param == "$");
    } else if (command.ends_with("RIGHT$")) {
        host_.pressMouseButton(MouseButton::right, false);
    }
}

// The cursor, digit and delete commands take the key from the command's name and ignore param; the
// other ".KEY" commands take it from param, and their name adds the modifiers.
void AgentHostCommands::pressNamedKey(const std::string& command, const std::string& param) {
    std::string key = param;
    KeyModifiers modifiers;
    if (command.starts_with("CURSOR ")) {
        for (const auto& [ending, name] : {std::pair{"DOWN", "DOWN"}, std::pair{"UP", "UP"}, std::pair{"LEFT", "LEFT"},
                                           std::pair{"RIGHT", "RIGHT"}, std::pair{"ENTER", "RETURN"}}) {
            if (command.ends_with(ending)) {
                key = name;
                break;
            }
        }
    } else if (command.ends_with("DELETE")) {
        key = "DELETE";
    } else if (command == ".KEY DOWN" && param.size() == 1) {
        // A capital is sent as its small letter with shift: "A" becomes "a" plus shift. Longer
        // parameters skip this branch and are looked up as key names unchanged.
        if (param[0] >= 'A' && param[0] <= 'Z') {
            key = std::string(1, static_cast<char>(param[0] - 'A' + 'a'));
            modifiers.shift = true;
        }
    } else if (command == "DIGIT SEPARATOR") {
        // Has to precede the general digit branch, which would take the last letter, "R", as the
        // key.
        key = ".";
    } else if (command.starts_with("DIGIT ")) {
        key = command.substr(command.size() - 1);
    } else if (command == ".KEY COMMAND DOWN") {
        modifiers.command = true;
    } else if (command == ".KEY COMMAND SHIFT DOWN") {
        modifiers.command = modifiers.shift = true;
    } else if (command == ".KEY OPTION DOWN") {
        modifiers.option = true;
    }
    // An empty key name names no key: nothing is pressed.
    const std::uint32_t keysym = hostKeysymForKeyName(key);
    if (!keysym) {
        // A key that came as typed text is not shown.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: no key for %@", key == param && isTextEntryCommand(command) ? std::string(kRedactedText) : key);
        return;
    }
    host_.pressKey(keysym, modifiers);
}

// Captures the screen, limits the requested box, scales the picture to fit inside it and cuts the
// result into tiles. For a 1920 × 1080 screen and a 960 × 600 box the scale is 0.5, the picture
// 960 × 540, and 30 empty rows remain above and below it.
Array AgentHostCommands::pngScreenArray(double requestedWidth, double requestedHeight) {
    MutableArray tiles = MutableArray::make();
    const std::optional<ScreenImage> screen = host_.captureScreen();
    // Also keeps zero out of the divisions below.
    if (!screen || screen->width <= 0 || screen->height <= 0 || requestedWidth <= 0 || requestedHeight <= 0) return tiles.copy();
    // A picture larger than the screen shows nothing more, and its cost grows with its area: the
    // requested box is brought within the screen's own size, in its own proportions.
    const double screenWidth = screen->width, screenHeight = screen->height;
    if (requestedWidth > screenWidth || requestedHeight > screenHeight) {
        // Compares the proportions by cross-multiplying. A 4000 × 1000 box on a 1920 × 1080 screen
        // gives 4320000 > 1920000, so the width is the limit and the box becomes 1920 × 480.
        if (requestedWidth * screenHeight > requestedHeight * screenWidth) {
            // The height is worked out first because it needs the width as requested, before the
            // next line replaces it.
            requestedHeight = std::floor(requestedHeight * screenWidth / requestedWidth);
            requestedWidth = screenWidth;
        } else {
            requestedWidth = std::floor(requestedWidth * screenHeight / requestedHeight);
            requestedHeight = screenHeight;
        }
        // Rounding down can reach 0 for a very flat or narrow box: 100000 × 1 on a screen 1920
        // wide gives a height of 0.
        if (requestedWidth <= 0 || requestedHeight <= 0) return tiles.copy();
    }
    const auto canvasWidth = static_cast<int>(requestedWidth), canvasHeight = static_cast<int>(requestedHeight);
    const float width = static_cast<float>(requestedWidth), height = static_cast<float>(requestedHeight);
    const float sw = static_cast<float>(screen->width), sh = static_cast<float>(screen->height);
    const float rx = width / sw, ry = height / sh;
    // The smaller ratio keeps the whole picture inside the box; the other direction gets the
    // margin, split evenly between both sides.
    float scale = std::min(rx, ry);
    float dx = 0, dy = 0, dw = sw * scale, dh = sh * scale;
    if (ry > rx) dy = (height - dh) * 0.5f;
    if (rx > ry) dx = (width - dw) * 0.5f;
    if (sw == width && sh == height) scale = 1, dx = 0, dy = 0, dw = width, dh = height;

    // The picture drawn into a canvas of the requested size (bottom-left origin for D, as the
    // tiles' rectangles are written), sampled at each canvas pixel's centre.
    ScreenImage canvas{canvasWidth, canvasHeight, std::vector<std::uint32_t>(static_cast<std::size_t>(canvasWidth) * static_cast<std::size_t>(canvasHeight))};
    // In the 960 × 600 example this is 600 - (30 + 540) = 30, the first row that shows the
    // picture.
    const float top = height - (dy + dh);  // D's top edge in top-left rows
    for (int row = 0; row < canvasHeight; ++row) {
        // Maps a row's centre back to the screen: row 30 gives (30.5 - 30) / 0.5 = 1, while row 29
        // gives -1 and is skipped, leaving the margin at the canvas's initial zeros.
        const float sourceY = (static_cast<float>(row) + 0.5f - top) / scale;
        if (sourceY < 0 || sourceY >= sh) continue;
        for (int column = 0; column < canvasWidth; ++column) {
            const float sourceX = (static_cast<float>(column) + 0.5f - dx) / scale;
            // Together with the row test this keeps the index inside the captured pixels, as a
            // value below sw truncates to at most the last column.
            if (sourceX < 0 || sourceX >= sw) continue;
            canvas.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(canvasWidth) + static_cast<std::size_t>(column)] =
                screen->pixels[static_cast<std::size_t>(sourceY) * static_cast<std::size_t>(screen->width) + static_cast<std::size_t>(sourceX)];
        }
    }

    const std::optional<ScreenPoint> pointer = host_.pointerPosition();
    bool first = true;
    // Runs over the picture only, bottom row of tiles first, so the margins are never encoded.
    for (float ty = dy; ty < dy + dh; ty += tileSide) {
        for (float tx = dx; tx < dx + dw; tx += tileSide) {
            // The last tile in each direction takes what is left: a height of 540 is sixteen tiles
            // of 32 and one of 28.
            const float tw = std::min<float>(tileSide, dx + dw - tx), th = std::min<float>(tileSide, dy + dh - ty);
            // The tile's rows, counted from the canvas's top.
            const int left = static_cast<int>(std::lround(tx)), right = std::min(canvasWidth, static_cast<int>(std::lround(tx + tw)));
            // Turns the bottom-left span into top-left rows: ty 30 and th 32 on a canvas 600 high
            // give rows 538 to 570. Neighbours round the same boundary, so they meet without gap
            // or overlap.
            const int upper = std::max(0, static_cast<int>(std::lround(height - (ty + th)))), lower = std::min(canvasHeight, static_cast<int>(std::lround(height - ty)));
            const std::optional<Bytes> png = hostEncodePNG(canvas, left, upper, right - left, lower - upper);
            // A tile that fails to encode is left out. first stays true until one succeeds, so
            // "siz" and "mou" travel with the first tile actually sent.
            if (!png) continue;
            // Relative to the picture, not the canvas: the margin is subtracted, and the
            // bottom-left tile starts at 0, 0.
            MutableDictionary tile = MutableDictionary::make({{"rct", Value(rectText(tx - dx, ty - dy, tw, th))}});
            if (first) {
                tile.setObject(Value(pairText(dw, dh)), "siz");
            }
            tile.setObject(Value(*png), "img");
            if (first) {
                // Bottom-left origin, as the handsets read it.
                const float mouseX = pointer ? static_cast<float>(pointer->x) : 0, mouseY = pointer ? sh - static_cast<float>(pointer->y) : 0;
                // In the scaled picture's units, like "siz": a pointer at y 100 on a screen 1080
                // high is 980 from the bottom, or 490 at scale 0.5. An unknown pointer is reported
                // as 0, 0.
                tile.setObject(Value(pairText(mouseX * scale, mouseY * scale)), "mou");
                first = false;
            }
            tiles.addObject(tile.copy());
        }
    }
    return tiles.copy();
}

// Any execute bit, whether owner's, group's or others', makes the file a program here: mode 0644
// opens, 0744 is refused.
void AgentHostCommands::openDocument(const std::string& path) {
    struct stat status {};
    // The order matters: front() needs a non-empty path, and the mode is meaningful only after
    // stat succeeded. A relative path is refused, since it would depend on the process's working
    // directory.
    const bool regular = !path.empty() && path.front() == '/' && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    // Programs and desktop entries would run something rather than show it.
    if (!regular || (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || path.ends_with(".desktop")) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: not a document to open: %@", path);
        return;
    }
    host_.spawnProgram({gioPath, "open", path});
}

void AgentHostCommands::openURL(const std::string& url) {
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    // Refuses spaces and control characters; a space has to come as "%20". Without the cast, bytes
    // above 0x7F would be negative where char is signed and would count as control characters.
    const bool clean = std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
    if (!web || !clean) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: not a web address to open: %@", url);
        return;
    }
    host_.spawnProgram({gioPath, "open", url});
}

// Takes the entry's name without ".desktop", which is added here, and starts the first match only,
// so a user's entry hides a system one of the same name.
void AgentHostCommands::launchApplication(const std::string& name) {
    if (!isPlainFileName(name)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: not an application name: %@", name);
        return;
    }
    // The desktop entry of that name, in the folders the desktop reads them from, the user's first.
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG_DATA_HOME replaces the folder under HOME rather than adding to it, and an empty variable
    // counts as unset.
    if (dataHome && *dataHome) folders.push_back(dataHome);
    else if (home && *home) folders.push_back(std::string(home) + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    for (const std::string& folder : split(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share", ':')) {
        // An empty part, as in "/a::/b", would otherwise make the search look in "/applications/"
        // at the root.
        if (!folder.empty()) folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        const std::string entry = folder + applicationsFolder + name + ".desktop";
        struct stat status {};
        if (stat(entry.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            host_.spawnProgram({gioPath, "launch", entry});
            return;
        }
    }
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: no application %@", name);
}

// Checks the name, then the folder, then the script, each refusal with its own log line. The
// command can only choose a script: no arguments are passed on.
void AgentHostCommands::runScript(const std::string& name) {
    const std::string folder = scriptsDirectory();
    struct stat folderStatus {}, scriptStatus {};
    if (!isPlainFileName(name)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: script %@ refused: not a plain file name", name);
        return;
    }
    // lstat looks at the entry itself, so a symbolic link in the folder's place fails the
    // directory test. The status is read only once the call has succeeded.
    if (lstat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) || !ownedAndPrivate(folderStatus)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: script %@ refused: the scripts folder is missing or not the hub's own", name);
        return;
    }
    const std::string path = folder + "/" + name;
    // A symbolic link fails the regular-file test here as well. The owner's execute bit is the one
    // that counts, since the owner has just been matched to the hub's user: 0700 passes, 0600 is
    // refused.
    if (lstat(path.c_str(), &scriptStatus) != 0 || !S_ISREG(scriptStatus.st_mode) || !ownedAndPrivate(scriptStatus) ||
        (scriptStatus.st_mode & S_IXUSR) == 0) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: script %@ refused: not an executable file of the hub's own", name);
        return;
    }
    if (host_.spawnProgram({path}) != HostControlResult::done) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "handleAgentCommand: script %@ failed to start", name);
}

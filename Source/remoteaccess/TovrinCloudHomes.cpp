// TovrinCloud: the homes the cloud keeps (status, fetch, upload, delete, name and position).
// Bodies are built and read on the default global queue: a home with its images runs to megabytes,
// and the main loop carries the button presses.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "net/TovrinMultipartPart.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "remoteaccess/TovrinCloudHomeRequests.h"
#include "webservice/TovrinWebServiceSyncGETHandler.h"

namespace {

namespace fs = std::filesystem;

// The state keys travel in their own part and are put back into the main configuration.
constexpr std::array<const char*, 5> kCloudHomesStateKeys = {"activityToggleState", "lastActivities", "deviceFeedbacks",
                                                             "powerToggleState", "state"};

// What the parts of a fetched home become (the part's name in lower case).
enum class CloudHomesSlot { HashSet, Config, State, Channels, Designs, Codes };

// The match is exact, so callers lower-case the name first. An unknown name gives nullopt, which
// cloudHomesDecodeFetch reads in two ways: an attachment is then kept as an image, a form-data
// part is skipped.
std::optional<CloudHomesSlot> cloudHomesSlotForPartName(const std::string& lowerName) {
    static const std::array<std::pair<const char*, CloudHomesSlot>, 6> table = {{
        {"tovrinhashset.json", CloudHomesSlot::HashSet},
        {"tovrin.json", CloudHomesSlot::Config},
        {"tovrinstate.json", CloudHomesSlot::State},
        {"tovrinchannels.json", CloudHomesSlot::Channels},
        {"tovrindesigns.json", CloudHomesSlot::Designs},
        {"tovrincodes.json", CloudHomesSlot::Codes},
    }};
    for (const auto& [name, slot] : table)
        if (lowerName == name) return slot;
    return std::nullopt;
}

std::string cloudHomesLowercase(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips the whole run of quotes at either end, not one matched pair: ""a.png" becomes a.png.
// Quotes inside the name stay, and a text of nothing but quotes becomes empty, so callers have to
// cope with an empty name.
std::string cloudHomesUnquoted(std::string text) {
    while (!text.empty() && text.front() == '"') text.erase(0, 1);
    while (!text.empty() && text.back() == '"') text.pop_back();
    return text;
}

// An image name from the cloud names a file inside the images directory, nothing else.
bool cloudHomesIsPlainFileName(const std::string& name) {
    // The name is appended to a directory path, so a slash or ".." would lead out of that
    // directory and an empty name or "." would mean the directory itself. A zero byte would end
    // the path early in the C calls below it.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// When error is set, fetched can still hold the hash set if the configuration was refused, so look
// at error before using it. A failure to store images empties fetched.
struct CloudHomesDecoded {
    TovrinCloud::FetchedConfig fetched;
    std::optional<Error> error;
};

// Splits a multipart reply into the fetched home; images go to a fresh private directory.
CloudHomesDecoded cloudHomesDecodeFetch(const Bytes& body, const std::string& boundary, const std::string& configUUID) {
    // Works in two passes: the loop sorts the parts into slots, then the package is put together
    // from them. The order of the parts in the body therefore does not matter; the state part may
    // come before the configuration it is merged into.
    CloudHomesDecoded result;
    const char* operation = "fetchConfig";
    std::optional<Value> hashSet, config, state, channels, codes;
    std::vector<TovrinMultipartPart> images;
    // A body that cannot be split counts as having no parts. The result is then empty and carries
    // no error, just as for a reply without a configuration.
    for (const TovrinMultipartPart& part : TovrinMultipartPart::decodePartsWithData(body, boundary).value_or(
             std::vector<TovrinMultipartPart>{})) {
        std::optional<Dictionary> attributes;
        const std::string disposition = cloudHomesLowercase(part.decodedHeaderValue("content-disposition", &attributes).value_or(""));
        std::string name;
        // The two dispositions carry the part's name in different attributes: filename for an
        // attachment, name for form data.
        if (disposition == "attachment") {
            name = cloudHomesUnquoted(attributes ? attributes->stringForKey("filename").value_or("") : "");
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Received config file part: %@", operation, name);
            if (!cloudHomesSlotForPartName(cloudHomesLowercase(name))) {
                // The part is copied because the decoded list lasts only as long as this loop,
                // while the images are written after the configuration has been accepted.
                images.push_back(part);
                continue;
            }
        } else if (disposition == "form-data") {
            name = cloudHomesUnquoted(attributes ? attributes->stringForKey("name").value_or("") : "");
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Received config part: %@", operation, name);
        } else {
            continue;
        }
        // For an attachment the lookup already succeeded above; here it can fail only for form
        // data, whose unknown names are dropped without an error.
        const std::optional<CloudHomesSlot> slot = cloudHomesSlotForPartName(cloudHomesLowercase(name));
        if (!slot) continue;
        Error parseError;
        const Value json = JSONSerialization::JSONObjectWithData(part.decodedBody().value_or(Bytes{}), 0, &parseError);
        // One part that is not readable JSON ends the whole fetch with the parser's error. Nothing
        // has been put into result.fetched at this point, because that happens after the loop. A
        // part without a body is parsed as empty data.
        if (!json) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Failed to decode JSON config part: %@", operation, name);
            result.error = parseError;
            return result;
        }
        // If two parts share a name, the later one replaces the earlier.
        switch (*slot) {
            case CloudHomesSlot::HashSet: hashSet = json; break;
            case CloudHomesSlot::Config: config = json; break;
            case CloudHomesSlot::State: state = json; break;
            case CloudHomesSlot::Channels: channels = json; break;
            // The designs are recognised so that an attachment of that name is not taken for an
            // image. Their JSON still has to parse, but the value is not kept.
            case CloudHomesSlot::Designs: break;
            case CloudHomesSlot::Codes: codes = json; break;
        }
    }
    if (hashSet) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Received hash set for config %@ (%lu granules)", operation,
                         configUUID, static_cast<unsigned long>(hashSet->asArray() ? hashSet->asArray()->count() : 0));
        // The values are turned back from their JSON form, the reverse of the encoding done in
        // cloudHomesUploadBody. A hash set that is not an array leaves fetched.hashSet unset and
        // raises no error.
        if (const auto decoded = copyWithDeepCopiedValuesJSONDecoded(*hashSet).asArray()) result.fetched.hashSet = *decoded;
    }
    // A reply without a configuration is valid: fetchConfigHashSet asks for the hash set alone and
    // ends here. That is why the hash set is handled first. Images in such a reply are ignored.
    if (!config) return result;
    const auto configDictionary = config->asDictionary();
    if (!configDictionary) {
        result.error = Error(TovrinCloud::errorDomain, 500, "The fetched configuration is not a JSON object");
        return result;
    }
    // The identifier names the home's folder on the hub: a UUID or nothing.
    if (const Value home = configDictionary->objectForKey("home"); home && !(home.asString() && isPlainUUID(*home.asString()))) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Fetched config %@ has an invalid home identifier", operation,
                         configUUID);
        // A missing home key passes this check; a value that is not text, or text that is not a
        // plain UUID, ends the fetch before a package is built or an image is written.
        result.error = Error(TovrinCloud::errorDomain, 500, "The fetched configuration has an invalid home identifier");
        return result;
    }
    // The parsed dictionary is read-only, so the state is merged into a mutable copy.
    MutableDictionary mainConfiguration = configDictionary->mutableCopy();
    if (state) {
        // Values from the state part replace those of the same key in the main configuration.
        // Other keys in the state part are ignored.
        for (const char* key : kCloudHomesStateKeys) mainConfiguration.setObject(state->objectForKey(key), key);
    }
    // The package has the key config and, when the parts came, channels and codes. A receiver has
    // to expect the last two to be missing.
    MutableDictionary package = MutableDictionary::make();
    package.setObject(Value(mainConfiguration.copy()), "config");
    if (channels) package.setObject(*channels, "channels");
    if (codes) package.setObject(*codes, "codes");
    // The deep copy gives the receiver mutable containers at every level and decodes the JSON
    // forms of the values. The dereference relies on the copy of a dictionary being a dictionary
    // again.
    result.fetched.package = *mutableCopyWithDeepCopiedMutableValuesJSONDecoded(Value(package.copy())).asDictionary();

    if (images.empty()) return result;
    // mkdtemp replaces the six X characters inside this string, so from the next line on pattern
    // is the real directory path. The directory is new and open to its owner alone, which keeps
    // two fetches of the same home apart.
    std::string pattern = Directories::temporaryDirectory() + "/" + configUUID + "-images.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Could not create a temp image directory (errno %d)", operation,
                         errno);
        // The package is dropped along with the images: a home is handed over with all the images
        // that could be stored under their names, or not at all.
        result.fetched = {};
        result.error = Error(TovrinCloud::errorDomain, 500, "The images of the fetched configuration could not be stored");
        return result;
    }
    std::vector<std::string> paths;
    bool failed = false;
    for (const TovrinMultipartPart& image : images) {
        std::optional<Dictionary> attributes;
        // Called for the attributes it fills in; the disposition itself was checked when the part
        // was put on the list.
        image.decodedHeaderValue("content-disposition", &attributes);
        const std::string fileName = cloudHomesUnquoted(attributes ? attributes->stringForKey("filename").value_or("") : "");
        if (!cloudHomesIsPlainFileName(fileName)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Ignoring image part with a name that is not a plain file name",
                             operation);
            // A refused name costs just that image. The rest of the home is still delivered,
            // unlike after a failed write below.
            continue;
        }
        const std::string path = pattern + "/" + fileName;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Writing image file %@ to the images directory %@", operation,
                         fileName, pattern);
        Error writeError;
        // Mode 0600 keeps the file readable to the owner alone. An image part without a body
        // becomes an empty file.
        if (!AtomicFile::write(path, image.decodedBody().value_or(Bytes{}), 0600, &writeError)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Failed to write image file %@: %@", operation, fileName,
                             writeError.text());
            failed = true;
            // Leaves the loop instead of the function, because the directory and the files written
            // so far still need the holder below to remove them.
            break;
        }
        // Two image parts may carry the same file name. They go to the same path, and listing it
        // once keeps the receiver from handling the file twice.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    // Made before a failure is reported, so that the directory goes in any case.
    auto holder = std::make_shared<const TovrinCloudFetchedImages>(pattern, std::move(paths));
    // In this branch nobody else gets the holder, so it dies on return and its destructor queues
    // the removal of the directory.
    if (failed) {
        result.fetched = {};
        result.error = Error(TovrinCloud::errorDomain, 500, "The images of the fetched configuration could not be stored");
        return result;
    }
    // If no image was accepted, images stays unset and the holder goes out of scope here, which
    // removes the empty directory.
    if (!holder->paths().empty()) result.fetched.images = std::move(holder);
    return result;
}

// The home as the cloud may keep it: credentials of devices (and any other secret a record holds)
// belong to the hub's secret store and never leave it.
std::optional<Bytes> cloudHomesWithoutSecrets(const std::optional<Bytes>& json) {
    // A missing or unreadable document comes back as nullopt, not as an empty one. For the main
    // configuration that stops the upload; for the state it just leaves the part out.
    if (!json) return std::nullopt;
    const Value document = JSONSerialization::JSONObjectWithData(*json);
    if (!document) return std::nullopt;
    return JSONSerialization::dataWithJSONObject(withoutSecrets(document));
}

// The upload's parts: the request fields, the five JSON documents the store can produce, the images.
std::optional<Bytes> cloudHomesUploadBody(const Dictionary& fields, std::optional<Error>* error) {
    // Runs on a background queue and reads the home from the store and the disk. Every return of
    // nullopt sets *error first, and the caller dereferences that error without a test.
    std::vector<TovrinMultipartPart> parts;
    auto addPart = [&parts](Bytes data, const std::string& disposition, const char* type) {
        TovrinMultipartPart part = TovrinMultipartPart::encodePartWithData(std::move(data));
        part.setHeader("Content-Disposition", disposition);
        part.setHeader("Content-Type", type);
        parts.push_back(std::move(part));
    };
    // The base name is used twice: jsonFile("Tovrin") gives form-data; name="Tovrin";
    // filename="Tovrin.json".
    auto jsonFile = [](const char* name) { return stringWithFormat("form-data; name=\"%@\"; filename=\"%@.json\"", name, name); };
    addPart(JSONSerialization::dataWithJSONObject(Value(fields)).value_or(Bytes{}), "form-data; name=\"request\"", "application/json");

    // All documents are read before the first of them becomes a part, so a home without a readable
    // main configuration is given up before any image is loaded.
    std::optional<Bytes> hashSet, tovrin, state, channels, codes;
    try {
        // The hashes are encoded into JSON forms first, because they may hold values that plain
        // JSON has no type for.
        if (const std::optional<Array> hashes = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll))
            hashSet = JSONSerialization::dataWithJSONObject(copyWithDeepCopiedValuesJSONEncoded(Value(*hashes)));
        tovrin = cloudHomesWithoutSecrets(TovrinGranule::tovrinJSONData());
        state = cloudHomesWithoutSecrets(TovrinGranule::tovrinStateJSONData());
        channels = TovrinGranule::tovrinChannelsJSONData();
        codes = TovrinGranule::tovrinCodesJSONData();
    } catch (const std::exception& exception) {
        // An exception leaves the document being read and those after it unset. If it came before
        // tovrin was filled, the check below ends the upload; if it came later, the upload goes on
        // with what was read.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Could not read the home: %@", "submitConfigWithCompletionBlock",
                         std::string(exception.what()));
    }
    // Without its main configuration the upload would replace the cloud's copy with an empty home.
    if (!tovrin) {
        *error = Error(TovrinCloud::errorDomain, 500, "The home's configuration could not be read");
        return std::nullopt;
    }
    // The hash set, state, channels and codes are optional here: a missing one is left out of the
    // body and not sent as an empty document.
    if (hashSet) addPart(std::move(*hashSet), jsonFile("TovrinHashSet"), "application/json");
    addPart(std::move(*tovrin), jsonFile("Tovrin"), "application/json");
    if (state) addPart(std::move(*state), jsonFile("TovrinState"), "application/json");
    if (channels) addPart(std::move(*channels), jsonFile("TovrinChannels"), "application/json");
    if (codes) addPart(std::move(*codes), jsonFile("TovrinCodes"), "application/json");

    const fs::path imagesDirectory = fs::path(TovrinApplication::shared().settingsDirectory()) / "images";
    std::vector<std::string> names;
    // With an error code the iterator starts out empty when the directory cannot be opened, where
    // the other constructor would throw. A home that has no images directory is thus uploaded
    // without image parts.
    std::error_code listError;
    for (const fs::directory_entry& entry : fs::directory_iterator(imagesDirectory, listError)) {
        std::error_code typeError;
        // An entry whose type cannot be determined counts as no regular file and is left out, as
        // are subdirectories.
        if (entry.is_regular_file(typeError)) names.push_back(entry.path().filename().string());
    }
    // The order of a directory listing is unspecified. Sorting gives the same files the same order
    // in every upload.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The name is placed between quotes in the header below without escaping, so a quote
        // inside it would end the value early and damage the part's header.
        if (name.find('"') != std::string::npos) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Leaving out an image whose name holds a quote",
                             "submitConfigWithCompletionBlock");
            continue;
        }
        Error readError;
        std::optional<Bytes> data = AtomicFile::read((imagesDirectory / name).string(), &readError);
        // Unlike a name with a quote, an unreadable image fails the whole upload, so the cloud's
        // copy is not replaced by a home that lacks it.
        if (!data) {
            *error = Error(TovrinCloud::errorDomain, 500, "An image of the home could not be read: " + name);
            return std::nullopt;
        }
        addPart(std::move(*data), stringWithFormat("form-data; name=\"%@\"; filename=\"%@\"", name, name), "application/octet-stream");
    }
    // The boundary is a shared constant, and submitConfigWithCompletionBlock names the same one in
    // the Content-Type. The two must stay equal or the receiver cannot split the body.
    std::optional<Bytes> body =
        TovrinMultipartPart::encodeMultipartBodyWithParts(parts, TovrinWebServiceSyncGETHandler::multipartBoundary);
    if (!body) *error = Error(TovrinCloud::errorDomain, 500, "The home could not be encoded for the upload");
    return body;
}

void cloudHomesLogFinished(const char* operation, const char* text, const TovrinCloud::Report& report) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | %@ (status=%lu, errorCode=%lu)", operation, text,
                     static_cast<unsigned long>(report.status), static_cast<unsigned long>(report.transportError));
}

}  // namespace

// Takes charge of a directory that already exists: whoever constructs this object hands over the
// duty to delete it. The paths lie inside that directory and are valid while the object lives.
TovrinCloudFetchedImages::TovrinCloudFetchedImages(std::string directory, std::vector<std::string> paths)
    : directory_(std::move(directory)), paths_(std::move(paths)) {}

// Runs when the last shared pointer to the images is released, so a receiver that wants the files
// must keep the pointer or copy them first.
TovrinCloudFetchedImages::~TovrinCloudFetchedImages() {
    if (directory_.empty()) return;
    // The directory name is captured by value because the object is gone by the time the block
    // runs. The deletion is queued because the last release can happen on the main loop, where
    // file work would hold up other events.
    BlockHelper::defaultQueueBlock([directory = directory_] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Removing temp image directory: %@", "fetchConfig", directory);
        std::error_code error;
        // The overload with an error code does not throw for file system errors, and a directory
        // that is already gone is no error for it.
        fs::remove_all(directory, error);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Finished cleaning up temp image directory: %@ (%@)",
                         "fetchConfig", directory, error ? error.message() : std::string("(null)"));
    });
}

// A bad identifier is returned at once and the completion is not called. Otherwise the outcome of
// the check goes to the completion, where no error means the cloud has the home. Unlike the other
// requests here, this one does not log in and repeat after a 401.
std::optional<Error> TovrinCloud::getConfigStatus(const std::string& configUUID, ConfigCompletion completion) {
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, "getConfigStatus", "Unable to get config status"))
        return error;
    Request request;
    request.path = TovrinCloudHomeRequests::configPath(configUUID);
    request.operation = "getConfigStatus";
    return send(request, [configUUID, completion = std::move(completion)](const Report& report) {
        cloudHomesLogFinished("getConfigStatus", "Finished getting config status", report);
        std::optional<Error> error;
        // The transport error is tested first because without a reply there is no status to judge.
        // 409 stands for a deleted home and 404 for an unknown one, so the caller can tell them
        // apart. The last branch also covers success, where errorFromReport has to give no error.
        if (report.transportError != 0) error = errorFromReport(report.status, report.transportError);
        else if (report.status == 409) error = configDeletedError(configUUID);
        else if (report.status == 404) error = configNotFoundError(configUUID);
        else if (report.status == 401) error = accessDeniedError();
        else error = errorFromReport(report.status, 0);
        if (error)
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Config status check returned error %@", "getConfigStatus",
                             error->text());
        if (completion) completion(error);
    });
}

// Sends the request, judges the reply, then decodes it on the background queue and completes on
// the main queue. An empty list of files leaves the files key out of the request. Replies that
// fail, or that are not multipart, complete directly from the reply's callback.
std::optional<Error> TovrinCloud::fetchConfig(const std::string& configUUID, const std::vector<std::string>& files,
                                              FetchConfigCompletion completion, bool reattemptOnAuthFailure) {
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, "fetchConfig", "Unable to fetch config")) return error;
    MutableDictionary body = MutableDictionary::make();
    if (!files.empty()) {
        MutableArray names = MutableArray::make();
        for (const std::string& name : files) names.addObject(name);
        body.setObject(Value(names.copy()), "files");
    }
    Request request;
    request.method = "POST";
    request.path = TovrinCloudHomeRequests::configPath(configUUID);
    request.jsonBody = Value(body.copy());
    request.operation = "fetchConfig";
    // Makes an empty completion harmless, so the paths below can call complete without a test. It
    // is copied into the reply, the repeat and the decoding block.
    auto complete = [completion](const FetchedConfig& fetched, const std::optional<Error>& error) {
        if (completion) completion(fetched, error);
    };
    return send(request, [this, configUUID, files, complete, reattemptOnAuthFailure](const Report& report) {
        cloudHomesLogFinished("fetchConfig", "Finished fetching config", report);
        std::optional<std::string> boundary;
        // The content type is looked at only if a reply arrived. The same call fills boundary,
        // which the decoding step dereferences further down.
        const bool multipart = report.transportError == 0 &&
                               TovrinMultipartPart::isMultipartContentType(
                                   TovrinCloudHomeRequests::headerValue(report.headers, "Content-Type").value_or(""), &boundary);
        std::optional<Error> error;
        // A home arrives as multipart; any other reply is read as JSON to find the error it
        // reports. The JSON value itself is not used.
        if (!multipart) {
            Value json;
            error = TovrinCloudHomeRequests::readReply(report, "fetchConfig", "Fetch config failed", &json);
        } else if (report.status != 200) {
            error = errorFromReport(report.status, 0);
        }
        // When this takes over, it ends the request through one of the two blocks, so the callback
        // must return without calling complete. The repeat passes false for
        // reattemptOnAuthFailure, which limits a fetch to two requests even if the second is
        // refused as well.
        if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                error, reattemptOnAuthFailure,
                [this, configUUID, files, complete] { return fetchConfig(configUUID, files, complete, false); },
                [complete](const Error& failure) { complete(FetchedConfig{}, failure); }))
            return;
        // A reply that is neither an error nor multipart ends here too: the caller gets an empty
        // FetchedConfig and no error.
        if (error || !multipart) {
            complete(FetchedConfig{}, error);
            return;
        }
        // The body is copied into the block because report is a reference that belongs to the
        // callback, and the decoding runs later.
        BlockHelper::defaultQueueBlock([body = report.body, boundary = *boundary, configUUID, complete] {
            CloudHomesDecoded decoded = cloudHomesDecodeFetch(body, boundary, configUUID);
            // The completion is brought back to the main queue. The images travel as a shared
            // pointer, so copying the decoded result does not copy files.
            BlockHelper::mainQueueBlock(
                [decoded = std::move(decoded), complete] { complete(decoded.fetched, decoded.error); });
        });
    });
}

std::optional<Error> TovrinCloud::fetchConfig(const std::string& configUUID, FetchConfigCompletion completion,
                                              bool reattemptOnAuthFailure) {
    return fetchConfig(configUUID, std::vector<std::string>{}, std::move(completion), reattemptOnAuthFailure);
}

// Asks for the single file TovrinHashSet.json, so cloudHomesDecodeFetch normally returns before it
// builds a package. The completion can receive an unset hash set without an error if the reply did
// not hold one.
std::optional<Error> TovrinCloud::fetchConfigHashSet(const std::string& configUUID, HashSetCompletion completion) {
    return fetchConfig(
        configUUID, std::vector<std::string>{"TovrinHashSet.json"},
        [completion = std::move(completion)](const FetchedConfig& fetched, const std::optional<Error>& error) {
            if (completion) completion(fetched.hashSet, error);
        },
        true);
}

// Failures reach the caller in two ways. What can be checked at once is returned, and the
// completion is then not called. After a return of nullopt, later failures to build, start or
// finish the upload go to the completion.
std::optional<Error> TovrinCloud::submitConfigWithCompletionBlock(ConfigCompletion completion, bool restoreIfDeleted,
                                                                  bool reattemptOnAuthFailure) {
    const char* operation = "submitConfigWithCompletionBlock";
    // The home goes only to the account's own session.
    const std::optional<Dictionary> cookie = TovrinAccountManager::authCookie();
    // A cookie with an empty value counts as no cookie.
    if (!cookie || cookie->stringForKey("Value").value_or("").empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | No session cookie. Unable to submit config", operation);
        return Error(errorDomain, errorNoSessionCookie, "Not logged in");
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Identifier, name, description and position are read here, on the caller's thread, and travel
    // into the block as copies. The JSON documents and images are read later, on the background
    // queue.
    const std::string configUUID = configuration.tovrinData().stringForKey("home").value_or("");
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, operation, "Unable to submit config")) return error;
    const std::string name = configuration.homeName().value_or("");
    if (name.empty()) return TovrinCloudHomeRequests::missingValueError(operation, "Missing config name", "Unable to submit config");
    MutableDictionary fields = MutableDictionary::make();
    fields.setObject(name, "config_name");
    fields.setObject(restoreIfDeleted, "restore");
    if (const std::string description = configuration.homeDescription().value_or(""); !description.empty())
        fields.setObject(description, "config_description");
    // The position is sent only as a complete pair in the order latitude, longitude: [52.5, 13.4]
    // becomes {"latitude": 52.5, "longitude": 13.4}. Anything else is left out and does not stop
    // the upload.
    if (const std::optional<Array> coordinates = configuration.homeMapCoordinates();
        coordinates && coordinates->count() == 2 && coordinates->objectAtIndex(0).isNumber() &&
        coordinates->objectAtIndex(1).isNumber()) {
        fields.setObject(Value(Dictionary::make({{"latitude", coordinates->objectAtIndex(0)}, {"longitude", coordinates->objectAtIndex(1)}})),
                         "location");
    }
    auto complete = [completion](const std::optional<Error>& error) {
        if (completion) completion(error);
    };
    BlockHelper::defaultQueueBlock([this, configUUID, fields = fields.copy(), complete, restoreIfDeleted, reattemptOnAuthFailure] {
        std::optional<Error> buildError;
        std::optional<Bytes> body = cloudHomesUploadBody(fields, &buildError);
        if (!body) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Submit config failed with error: %@",
                             "submitConfigWithCompletionBlock", buildError->text());
            // By now the method has returned nullopt to its caller, so the completion is the only
            // way left to report this.
            BlockHelper::mainQueueBlock([complete, buildError] { complete(buildError); });
            return;
        }
        Request request;
        request.method = "PUT";
        request.path = TovrinCloudHomeRequests::configPath(configUUID);
        request.body = std::move(*body);
        request.contentType = stringWithFormat("multipart/form-data; boundary=%@", TovrinWebServiceSyncGETHandler::multipartBoundary);
        request.operation = "submitConfigWithCompletionBlock";
        std::optional<Error> startError = send(request, [this, complete, restoreIfDeleted, reattemptOnAuthFailure](const Report& report) {
            cloudHomesLogFinished("submitConfigWithCompletionBlock", "Finished submitting config", report);
            Value json;
            std::optional<Error> error =
                TovrinCloudHomeRequests::readReply(report, "submitConfigWithCompletionBlock", "Submit config failed", &json);
            // The repeat calls the whole method again: it reads the new session cookie and
            // rebuilds the body, so it uploads the home as it is then. That costs a second
            // encoding but keeps no large body in memory during the login.
            if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                    error, reattemptOnAuthFailure,
                    [this, complete, restoreIfDeleted] { return submitConfigWithCompletionBlock(complete, restoreIfDeleted, false); },
                    complete))
                return;
            complete(error);
        });
        // An upload that could not be started is reported on the main queue, like a body that
        // could not be built.
        if (startError) BlockHelper::mainQueueBlock([complete, startError] { complete(startError); });
    });
    return std::nullopt;
}

std::optional<Error> TovrinCloud::deleteConfig(const std::string& configUUID, ConfigCompletion completion,
                                               bool reattemptOnAuthFailure) {
    // An empty identifier would send the DELETE to the collection of all homes.
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, "deleteConfig", "Unable to delete config")) return error;
    Request request;
    request.method = "DELETE";
    request.path = TovrinCloudHomeRequests::configPath(configUUID);
    request.operation = "deleteConfig";
    // One wrapper serves the normal end, the failed login and the repeat, and it tolerates an
    // empty completion.
    auto complete = [completion](const std::optional<Error>& error) {
        if (completion) completion(error);
    };
    return send(request, [this, configUUID, complete, reattemptOnAuthFailure](const Report& report) {
        cloudHomesLogFinished("deleteConfig", "Finished deleting config", report);
        Value json;
        std::optional<Error> error = TovrinCloudHomeRequests::readReply(report, "deleteConfig", "Delete config failed", &json);
        // The repeat passes false, so a delete is sent at most twice. Once the repeat has taken
        // over, it reports the outcome and this callback must not.
        if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                error, reattemptOnAuthFailure, [this, configUUID, complete] { return deleteConfig(configUUID, complete, false); },
                complete))
            return;
        complete(error);
    });
}

namespace {

// Takes the finished body, so the repeat after a login sends the same fields without checking them
// again. It does not test the identifier; updateConfig has to do that first. The cloud object is
// held by reference and must outlive the reply.
std::optional<Error> cloudHomesUpdateConfig(TovrinCloud& cloud, const std::string& configUUID, const Dictionary& body,
                                            TovrinCloud::UpdateConfigCompletion completion, bool reattemptOnAuthFailure) {
    TovrinCloud::Request request;
    request.method = "POST";
    request.path = "/api/v1/config/update/" + percentEscapedWithSlash(configUUID);
    request.jsonBody = Value(body);
    request.operation = "updateConfig";
    return cloud.send(request, [&cloud, configUUID, body, completion, reattemptOnAuthFailure](const TovrinCloud::Report& report) {
        cloudHomesLogFinished("updateConfig", "Finished updating config name/description", report);
        Value json;
        std::optional<Error> error = TovrinCloudHomeRequests::readReply(report, "updateConfig", "Update config failed", &json);
        // A bad authentication logs in once and repeats; the caller always hears the outcome.
        if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                error, reattemptOnAuthFailure,
                [&cloud, configUUID, body, completion] { return cloudHomesUpdateConfig(cloud, configUUID, body, completion, false); },
                [completion](const Error& failure) {
                    if (completion) completion(Value(), failure);
                }))
            return;
        // On an error the caller gets an empty Value, even if the reply held JSON.
        if (completion) completion(error ? Value() : json, error);
    });
}

}  // namespace

// Sends just the fields that are given, so a caller can change one and leave the others out. A bad
// identifier or an empty set of fields is returned at once, without calling the completion.
std::optional<Error> TovrinCloud::updateConfig(const std::string& configUUID, const std::string& name,
                                               const std::optional<std::string>& description,
                                               const std::optional<Array>& mapCoordinates, UpdateConfigCompletion completion) {
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, "updateConfig", "Unable to update config name")) return error;
    MutableDictionary body = MutableDictionary::make();
    if (!name.empty()) body.setObject(name, "config_name");
    // Three cases: no description leaves the key out, an empty one is sent as null, and a text is
    // sent as it is. Folding the first two together would touch the description on a mere change
    // of name.
    if (description) body.setObject(description->empty() ? Value::null() : Value(*description), "config_description");
    if (mapCoordinates && mapCoordinates->count() == 2) {
        const Value latitude = mapCoordinates->objectAtIndex(0);
        const Value longitude = mapCoordinates->objectAtIndex(1);
        // Two nulls or two numbers are sent; a mixed pair such as [52.5, null] is dropped, since
        // half a position has no meaning.
        if ((latitude.isNull() && longitude.isNull()) || (latitude.isNumber() && longitude.isNumber()))
            body.setObject(Value(Dictionary::make({{"latitude", latitude}, {"longitude", longitude}})), "location");
    }
    // Reached, for example, with an empty name, no description and a dropped position: there is
    // nothing to change, so no request goes out.
    if (body.empty())
        return TovrinCloudHomeRequests::missingValueError("updateConfig", "Missing config params", "Unable to update config");
    return cloudHomesUpdateConfig(*this, configUUID, body.copy(), std::move(completion), true);
}

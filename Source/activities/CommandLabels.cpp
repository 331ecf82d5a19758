/*
 * Answers the label questions of the lower layers by passing each one to the class that knows:
 * remote layouts, code sets, ManifestParser or ActivityController. The object holds no state, and
 * installIntoLowerLayers hands it to CommandLabelHost.
 */
#include "activities/CommandLabels.h"

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/ManifestParser.h"
#include "config/TovrinApplication.h"
#include "remotes/TovrinRemotes.h"

std::string CommandLabels::userVisibleCommand(std::string_view command) { return TovrinRemotes::userVisibleCommand(command); }

Value CommandLabels::codeForCommand(const Dictionary& device, std::string_view command) {
    const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(device);
    // An unknown code set gives a nil value, not an error.
    return codeSet ? codeSet->codeWithName(command) : Value();
}

std::int64_t CommandLabels::paramFormat(std::string_view command, const Dictionary& device) {
    // The pointer is null without a code set. Otherwise the temporary shared pointer keeps it
    // valid until the call returns.
    return ActivityController::getParamFormat(command, TovrinApplication::shared().codeSetLookup(device).get());
}

Value CommandLabels::manifestFromDevice(const Dictionary& device, std::int64_t format) { return ManifestParser::manifestFromDevice(Value(device), format); }

std::optional<std::string> CommandLabels::areaNameForAddress(std::string_view address, const Value& manifest) {
    // A result that is not text becomes an empty optional.
    return ManifestParser::areaNameForAddress(address, manifest).asString();
}

std::optional<std::string> CommandLabels::outputNameForAddress(std::string_view address, const Value& manifest) {
    return ManifestParser::outputNameForAddress(address, manifest).asString();
}

std::optional<std::string> CommandLabels::normalizeParamString(const std::optional<std::string>& text, std::int64_t paramID, std::int64_t format) {
    return ActivityController::normalizeParamString(text, paramID, format);
}

void CommandLabels::installIntoLowerLayers() {
    // Static because the host is given its address, which must outlive this call.
    static CommandLabels labels;
    CommandLabelHost::install(&labels);
}

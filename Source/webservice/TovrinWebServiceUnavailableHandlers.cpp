/*
 * Answers the transcode route with status 503 and a message, once the base handler's own checks
 * have let the request through.
 */
#include "webservice/TovrinWebServiceUnavailableHandlers.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceRequest.h"

namespace {

TovrinWebServiceHandler::ResponsePointer unavailable(TovrinWebServiceHandler& handler, const char* message) {
    // The qualified name calls the base version directly; a virtual call would re-enter the
    // override and recurse endlessly.
    if (auto refused = handler.TovrinWebServiceHandler::handle()) return refused;
    TovrinLogMessage(3, TovrinLogContextWeb, "%@: %@", handler.request()->path(), message);
    return handler.api()->responseWithEmptyJSONDictionaryAndStatusCode(503, std::string(message));
}

}  // namespace

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handle() {
    return unavailable(*this, "Transcoding is not available in this build");
}

#include "webservice/TovrinWebServiceCloudCredentialsHandlers.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceResponse.h"

// The stored credentials are not wired yet: both answer that the feature is unavailable.
TovrinWebServiceHandler::ResponsePointer TovrinWebServiceCloudCredentialsGETHandler::handle() {
    TovrinLogMessage(5, TovrinLogContextWeb, "%@: received cloudcredentials GET request", "TovrinWebServiceCloudCredentialsGETHandler");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    throw TovrinWebServiceException::exceptionWithStatusCode(503, "Unavailable", "Cloud credentials are not available in this build");
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceCloudCredentialsPOSTHandler::handle() {
    TovrinLogMessage(5, TovrinLogContextWeb, "%@: received cloudcredentials POST request", "TovrinWebServiceCloudCredentialsPOSTHandler");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    throw TovrinWebServiceException::exceptionWithStatusCode(503, "Unavailable", "Cloud credentials are not available in this build");
}

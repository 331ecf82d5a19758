/*
 * Checks one value against the kind its reader expects; a mismatch is logged and comes back as
 * nil.
 */
#include "config/CloudEntryFields.h"

#include <string>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

Value typedCloudPart(std::string_view reader, std::string_view name, const Value& part, ValueFamily family) {
    // A missing part returns here too, so absence is not logged.
    if (!part || isKindOfFamily(part, family)) return part;
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCloud, "%@: ignoring %@ of unexpected type: %@", std::string(reader), std::string(name), part);
    return Value();
}

#include "integrations/ManifestParser.h"

Value ManifestParser::manifestFromDevice(const Value& device, std::int64_t format) {
    (void)device;
    (void)format;
    return Value();
}

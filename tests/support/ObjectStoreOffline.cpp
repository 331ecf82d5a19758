// Linked into each test program whose layer has net (tests/CMakeLists.txt): a controller made for a
// device whose code set is not installed asks the object store for it; in tests that request goes
// to a closed loopback port, never out of the machine.
#include "net/URLRequest.h"

namespace {

[[maybe_unused]] const bool objectStoreOffline = (URLRequest::setAmazonS3Host("127.0.0.1:1"), true);

}  // namespace

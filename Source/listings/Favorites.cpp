#include "listings/Favorites.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"

bool Favorites::resetWithDictionary(const std::optional<Dictionary>& favorites) {
    const std::string path = TovrinApplication::shared().settingsDirectory() + "/" + fileName;
    if (!favorites) {
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
            TovrinLogMessage(1, TovrinLogContextListings, "Favorites: cannot delete %@: %s", path, std::strerror(errno));
            return false;
        }
        return true;
    }
    Error error;
    if (!AtomicFile::writePropertyList(path, *favorites, 0600, &error)) {
        TovrinLogMessage(1, TovrinLogContextListings, "Favorites: cannot write %@: %@", path, error);
        return false;
    }
    return true;
}

/*
 * Saves fill and flush a uniquely named temporary file and rename it over the target; reads load a
 * whole file in chunks. The property-list calls sit on top of both: writing encodes first and then
 * hands the bytes to the plain write, while reading turns an unusable file into an empty
 * dictionary after trying to rename it aside. The sweep finds leftovers by parsing the process id
 * back out of the name that a save gave them, so the name template and its parser must change
 * together. No state is kept between calls.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Directories.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

namespace {

constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The temporary file of a save: ".<name>.saving-<pid>-" and the six characters of mkostemp.
constexpr std::string_view kTemporaryMark = ".saving-";
constexpr std::size_t kTemporaryUniqueLength = 6;

// mkostemp replaces the six X in place, and kTemporaryUniqueLength must equal their number. The
// process id in the name is what the sweep later reads back.
std::string temporaryFileTemplate(const std::string& directory, const std::string& name) {
    return directory + "/." + name + std::string(kTemporaryMark) + std::to_string(getpid()) + "-XXXXXX";
}

// The process that made a temporary file of that name; nothing for other names.
std::optional<pid_t> temporaryFileOwner(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || name.size() < kTemporaryUniqueLength + 1) return std::nullopt;
    // ".a.saving-1234-Ab12Cd" loses its last six characters, then the dash, and what follows the
    // last mark is "1234".
    std::string_view rest = name.substr(0, name.size() - kTemporaryUniqueLength);
    if (rest.back() != '-') return std::nullopt;
    rest.remove_suffix(1);
    // Searched from the end, because the saved file's own name may contain the mark. A mark before
    // index 2 leaves no name after the leading dot.
    const std::size_t mark = rest.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    const std::string_view digits = rest.substr(mark + kTemporaryMark.size());
    // Nine digits reach at most 999999999, so the multiplication below cannot overflow a 32-bit
    // pid_t.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    pid_t pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Signal 0 only asks whether the process exists. A refusal such as EPERM still means that it does;
// only ESRCH counts as gone.
bool processRuns(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH; }

bool fail(Error* error, int code, const std::string& what, const std::string& path) {
    Error::set(error, kPOSIXErrorDomain, code, what + " " + path + ": " + std::strerror(code));
    return false;
}

// write may take fewer bytes than asked, so the rest is offered again from where it stopped, and a
// call interrupted by a signal is repeated.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool AtomicFile::write(const std::string& path, const Bytes& data, unsigned mode, Error* error) {
    return write(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), mode, error);
}

bool AtomicFile::write(const std::string& path, std::string_view data, unsigned mode, Error* error) {
    const auto slash = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return fail(error, EINVAL, "cannot write", path);

    std::string temporary = temporaryFileTemplate(directory, name);
    // The template is overwritten with the real name, which the rename and the unlink below use.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        // A folder missing because it could not be made: its cause is the reason, not its absence.
        const std::optional<Directories::Problem> cause = errno == ENOENT || errno == ENOTDIR ? Directories::problemMaking(directory) : std::nullopt;
        if (!cause) return fail(error, errno, "cannot create a temporary file for", path);
        Error::set(error, kPOSIXErrorDomain, cause->code, "cannot write " + path + ": " + cause->text);
        return false;
    }

    int code = 0;
    std::string what;
    // The mode is set before the first byte is written, and fchmod, unlike a mode given to open,
    // is not narrowed by the umask.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        code = errno, what = "cannot set the mode of";
    } else if (!writeAll(fd, data.data(), data.size())) {
        code = errno, what = "cannot write";
    } else if (fsync(fd) != 0) {
        code = errno, what = "cannot flush";
    }
    // The descriptor is closed after a failure too, but the first error is the one reported; errno
    // was copied before close could change it. A failed close also prevents the rename, since a
    // write error may first show there.
    if (close(fd) != 0 && code == 0) code = errno, what = "cannot close";
    if (code == 0 && rename(temporary.c_str(), path.c_str()) != 0) code = errno, what = "cannot rename over";
    if (code != 0) {
        unlink(temporary.c_str());
        return fail(error, code, what, path);
    }

    // The rename is durable only once the directory entry is on disk.
    const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure from here on is not reported: the new content is already in place under the path.
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    return true;
}

std::optional<Bytes> AtomicFile::read(const std::string& path, Error* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, "cannot open", path);
        return std::nullopt;
    }
    Bytes data;
    struct stat info {};
    // The size is only a hint for the reservation. The loop reads until end of file, so a file
    // that reports 0 or grows meanwhile is still read to its end.
    if (fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            close(fd);
            fail(error, code, "cannot read", path);
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    close(fd);
    return data;
}

bool AtomicFile::writePropertyList(const std::string& path, const Dictionary& dictionary, unsigned mode,
                                   Error* error) {
    // Encoding comes before the file is touched, so a dictionary that cannot be encoded leaves the
    // old file as it was.
    const std::optional<Bytes> encoded =
        PropertyListSerialization::dataWithPropertyList(Value(dictionary), PropertyListFormat::Binary, error);
    if (!encoded) return false;
    return write(path, *encoded, mode, error);
}

std::optional<std::string> AtomicFile::keepAside(const std::string& path, std::string_view label) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + "." + std::string(label) + "-" + stamp;
    std::string target = base;
    struct stat info {};
    // rename would replace an existing file silently, so a free name is looked for first; lstat
    // counts a dangling link as taken. A third copy within the same second gets "-3".
    for (int counter = 2; lstat(target.c_str(), &info) == 0; ++counter) target = base + "-" + std::to_string(counter);
    if (std::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
    return target;
}

Dictionary AtomicFile::readPropertyListDictionary(const std::string& path, std::string* problem) {
    Error error;
    const std::optional<Bytes> data = read(path, &error);
    // A missing file is an ordinary first start: nothing is renamed and problem is left untouched.
    if (!data && error.code == ENOENT) return Dictionary::make();
    std::string reason;
    if (!data) {
        reason = error.description;
    } else {
        Error parseError;
        const Value parsed = data->empty() ? Value()
                                           : PropertyListSerialization::propertyListWithData(
                                                 *data, PropertyListMutability::Immutable, nullptr, &parseError);
        if (const std::optional<Dictionary> dictionary = parsed.asDictionary()) return *dictionary;
        reason = data->empty() ? "the file is empty"
                 : parsed     ? "the top level is not a dictionary"
                              : "not a property list: " + parseError.description;
    }
    // Time-stamped, so that a second damaged file never replaces the copy rescued the first time.
    const std::optional<std::string> aside = keepAside(path, "corrupt");
    // Taken at once, before building the message can change errno; it is used only when aside is
    // empty.
    const int renameError = errno;
    if (problem) {
        *problem = aside ? path + " could not be read (" + reason + "); kept as " + *aside + ", starting empty"
                         : path + " could not be read (" + reason + ") nor kept aside (" + std::strerror(renameError) +
                               "), starting empty";
    }
    return Dictionary::make();
}

std::vector<std::string> AtomicFile::sweepTemporaryFiles(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    std::error_code error;
    // Symbolic links are not followed: only what is really below the folder is looked at.
    fs::recursive_directory_iterator entries(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        const std::optional<pid_t> owner = temporaryFileOwner(entry.path().filename().string());
        if (!owner || processRuns(*owner)) continue;
        struct stat info {};
        // A folder or a symbolic link that happens to have a matching name is left in place.
        if (lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlink(entry.path().c_str()) == 0) removed.push_back(entry.path().string());
    }
    return removed;
}

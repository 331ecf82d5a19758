#pragma once
// A temporary directory that lives as long as its last holder (HLS sessions and runs).
//
//   auto root = std::make_shared<tc::TempPath>("/tmp/tovrin-1000/transcoder");  // wiped, recreated 0700
//   auto session = root->make_child();    // root/<10 random characters>; keeps root alive
//
// Creating wipes whatever was at the path; destroying removes the directory and all below it (a
// failed removal is tried once more 200 ms later, then logged and left). Directories are made
// private to this user (0700). The printed form is the path in double quotes, with '"' and '&'
// escaped by '&'.

#include <memory>
#include <ostream>
#include <string>

namespace tc {

class TempPath : public std::enable_shared_from_this<TempPath> {
public:
    explicit TempPath(std::string path);
    ~TempPath();
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    std::shared_ptr<TempPath> make_child();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<TempPath> parent_;
};

std::ostream& operator<<(std::ostream& out, const TempPath& path);

}  // namespace tc

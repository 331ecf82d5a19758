#pragma once
// StandardErrorCapture: standard error of this process goes to a file while one lives, and is read
// back: what the journal would get.
//
//   StandardErrorCapture errors;                 // the file in the temporary directory
//   StandardErrorCapture elsewhere(path);        // or here (a test that fills that directory's disk)
//   codeThatFails();
//   EXPECT_EQ(errors.text(), "<3>cannot write /x\n");
//
// Not for tests running at the same time in one process: standard error is the process's.

#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Directories.h"
#include "support/TestFiles.h"

class StandardErrorCapture {
public:
    explicit StandardErrorCapture(std::string path = Directories::temporaryDirectory() + "/stderr.txt") : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StandardErrorCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        unlink(path_.c_str());
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() const { return readText(path_); }

private:
    std::string path_;
    int saved_ = -1;
};

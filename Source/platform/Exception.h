#pragma once
// Exception: the platform's named exception (a name such as "NSInvalidArgumentException" and a
// reason). Raised only where the system raises: web-service handlers, archiving, JSON conversion,
// deep copies of foreign values, and the transcoder.

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    Exception(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

inline constexpr const char* InvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* InternalInconsistencyException = "NSInternalInconsistencyException";

#pragma once
// The process's limit on open descriptors. The hub holds a socket for every handset connection
// and device link, and files besides: more than the soft limit of 1,024 that most shells and
// service managers start a process with, while the hard limit is usually far higher.
//
//   raiseOpenFileLimit()   lifts the soft limit to the hard one (at start-up); the soft limit in
//                          force afterwards
//   openFileLimit()        the soft limit in force
//
// Any thread.

#include <cstdint>

std::uint64_t raiseOpenFileLimit();
std::uint64_t openFileLimit();

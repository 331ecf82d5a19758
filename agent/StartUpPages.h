#pragma once
// Lets go of the file pages that start-up mapped into the hub (its code and that of its libraries,
// their constants), once it serves. Much of that code runs only then: reading the configuration and
// building its indexes, making the TLS key and certificate at a first start, the libraries' own set-up.
// Left alone, every page it touched (with its neighbours, which the kernel maps around each fault)
// stays in the hub's resident memory for as long as it runs.
//
//   DispatchQueue::global().async([] { releaseStartUpPages(); });   // once the hub serves
//
// Only the segments of the loaded program and libraries that are not writable are released, walked
// under the dynamic loader's lock so that none is unmapped (and its addresses reused) meanwhile:
// never a file the hub mapped itself, a relocated table (RELRO), data, nor a segment with a page of
// its own (code a debugger patched, relocations in text), per smaps read just before. The pages stay
// in the page cache, so code that runs again is mapped back by a minor fault, without reading the
// disk (until the kernel needs that memory, which it could then take anyway). Returns about the
// resident kB let go; 0 when /proc/self/smaps cannot be read.
//
// Threads: any; other threads may run meanwhile (a page they use is mapped back).

#include <cstdint>

std::uint64_t releaseStartUpPages();

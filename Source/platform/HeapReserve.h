#pragma once
// The top of the heap, mapped in ahead of use. malloc carves new blocks from the top of its heap,
// and the first write to each fresh page there is a fault that the kernel serves on the spot: on a
// virtual machine it costs tens of µs, more than the whole walk of a press. Work that grows the
// heap on a latency path (a new session, made while its first press is on its way to a device)
// asks for the pages below the program break to be mapped in on a worker, so that the objects made
// next find them there.
//
//   HeapReserve::refill()          queues a pass on the global queue and returns at once; a call
//                                  while a pass waits to begin adds nothing
//   HeapReserve::mapInBelowBreak() the pass: maps in the last 256 KiB of the heap below the break
//                                  (what is mapped in already stays as it is)
//   HeapReserve::mapIn(low, high)  maps in the pages of [low, high), keeping their contents; false
//                                  when the kernel cannot (before Linux 5.14, or not writable memory)
//
// Only the heap that grows with the break: blocks malloc maps on their own and the allocators of
// the sanitizers are left alone. Mapping in never changes a byte; it costs at most the window in
// resident memory, which the break's trimming gives back with the pages. Any thread.

#include <cstdint>

namespace HeapReserve {

void refill();
void mapInBelowBreak();
bool mapIn(std::uintptr_t low, std::uintptr_t high);

}  // namespace HeapReserve

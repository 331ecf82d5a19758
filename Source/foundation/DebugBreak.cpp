#include "foundation/DebugBreak.h"

// Out of line and kept from being inlined or folded away, so that a breakpoint always has a place.
__attribute__((noinline)) void DebugBreak::debugBreak() { asm volatile(""); }

// Counts the heap allocations of a benchmark program, so it can report how
// many a measured call makes. Linking this in replaces malloc, calloc and
// realloc for the whole process (operator new included).
#pragma once

#include <cstdint>

namespace alloc_counter {

// Allocations made by the process so far.
uint64_t Count();

// True when a probe allocation is counted: a zero count means something
// only when the hook is in effect.
bool HookInEffect();

} // namespace alloc_counter

#pragma once
// The test programs' replacement of the global operator new, which counts allocations: those of
// the calling thread while it counts (countingAllocations), and those of every thread carrying a
// given name while that name is set (the audio I/O threads, which must allocate nothing once a
// recording runs).
#include <atomic>

namespace testsupport {
extern thread_local bool countingAllocations;
extern thread_local int allocationsCounted;

// Starts counting allocations on threads of that name (at most 15 characters); null stops.
void countAllocationsOnThreadsNamed(const char* name);
int allocationsOnNamedThreads();
} // namespace testsupport

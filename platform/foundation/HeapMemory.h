#pragma once
// How the process's heap gives memory back to the system (glibc's allocator).
//
// A recording's large blocks (pooled frames, the frames the disk stage rebuilds, Mesa's textures,
// the encoder's pictures) come and go with backlogs. By default glibc maps a large block on its
// own only until the first such block is freed; from then on blocks up to that size are cut from
// the heap's arenas, and once freed they stay with the process: its memory after a backlog never
// comes down again, and grows over a long recording as the arenas fragment.

#include <cstddef>

namespace HeapMemory {

// Blocks of this size and more are mapped on their own and unmapped when freed.
constexpr size_t kLargeBlockBytes = size_t(1) << 20;

// Fixes the threshold at kLargeBlockBytes for the rest of the process (idempotent, any thread).
void keepLargeBlocksOutOfTheHeap();

// Hands the free pages of every arena back to the system. It walks all arenas, so it belongs to a
// quiet moment (after a backlog drained), not to every frame. Any thread.
void giveBackFreeMemory();

// Bytes the arenas hold free (not given back), and bytes in blocks mapped on their own.
size_t freeBytesHeld();
size_t mappedBytes();

// The process's resident memory in bytes (0 when it cannot be read).
size_t residentBytes();

} // namespace HeapMemory

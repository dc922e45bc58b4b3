#pragma once
// Short spins of the calling thread's event loop, for code that waits for queued work.

namespace NSRunLoopAdditions {

// Runs the calling thread's event loop until that many seconds from now.
void runDefaultAndConnectionFor(double seconds);
// The same for 0.01 s.
void runDefaultAndConnectionForMinimalTime();

} // namespace NSRunLoopAdditions

#pragma once
// The launcher's own footprint: while it waits beside a long-running child, and in a
// relay that served a flood of connections.
// Hands freed heap memory back to the system (free pages of every malloc arena, and
// the blocks the calling thread's allocator cache holds): the C library keeps what a
// burst of work freed for reuse, so a launcher that downloaded and unpacked, or a
// relay that served a flood, would otherwise stay that size. Call it on the thread
// that did the work. Does nothing where the C library offers no way to do it.
void releaseFreeMemory();

// Lets threads started from now on share the main heap rather than each grow an arena
// of its own. releaseFreeMemory() gives back the free top of the main heap, but a
// secondary arena keeps its top, a few hundred KiB after a burst, for every thread
// that served one. For processes whose threads allocate little on their busy paths
// (small blocks come from each thread's own cache without the heap's lock). Does
// nothing where the C library has no such setting.
void shareOneHeapArena();

// Takes the pages of the executable's own code and constant data out of this
// process's resident set. They stay in the page cache: whatever runs afterwards
// faults its few pages back in cheaply, so a launcher waiting for hours holds only
// what the wait and the way out touch, not everything the start-up, a download or
// an extraction ran through. Writable data is never touched. Does nothing where the
// system cannot do it.
void releaseCodePages();

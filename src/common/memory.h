#pragma once
// The launcher's own memory footprint while it waits beside a long-running child.

// Hands freed heap memory back to the system (free pages of every malloc arena),
// so that a launcher that did heavy work earlier in the run holds no more than one
// that did not. Does nothing where the C library offers no way to do it.
void releaseFreeMemory();

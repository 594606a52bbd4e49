#pragma once
// Handing freed memory back to the system. The C library keeps what a burst of
// connections freed for reuse; a relay that served a flood should not stay that size.

namespace turn {

// Returns free heap pages to the system where the C library can; otherwise nothing.
void releaseFreeMemory();

}  // namespace turn

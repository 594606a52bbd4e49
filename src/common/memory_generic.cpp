#include "common/memory.h"

void releaseFreeMemory() {}
void shareOneHeapArena() {}
void releaseCodePages() {}
void releaseCodePagesUnlessEndsWithin(pid_t, std::chrono::milliseconds) {}

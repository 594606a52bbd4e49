#include "common/memory.h"

void releaseFreeMemory() {}
void releaseCodePages() {}
void releaseCodePagesUnlessEndsWithin(pid_t, std::chrono::milliseconds) {}

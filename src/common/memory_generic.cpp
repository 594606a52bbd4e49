#include "common/memory.h"

void releaseFreeMemory() {}
void releaseCodePages() {}

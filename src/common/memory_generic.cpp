/*
 * Empty bodies let callers invoke these functions without any platform checks.
 */
#include "common/memory.h"

void releaseFreeMemory() {}
void shareOneHeapArena() {}
void releaseCodePages() {}

#include "common/memory.h"

void releaseFreeMemory() {}

#include <malloc.h>

#include "common/memory.h"

void releaseFreeMemory() { ::malloc_trim(0); }

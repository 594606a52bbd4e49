#include "turn/memory.h"

namespace turn {

// Other allocators return memory by themselves, or offer no portable way to ask.
void releaseFreeMemory() {}

}  // namespace turn

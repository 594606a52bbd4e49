#include "common/dirs.h"

// Without a portable way to ask, executableDir falls back to argv[0].
std::string executablePath() { return ""; }

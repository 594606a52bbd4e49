/*
 * Never waits: false makes runPython treat every run as long.
 */
#include "common/process.h"

bool childEndsWithin(pid_t, std::chrono::milliseconds) { return false; }

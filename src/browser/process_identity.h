#pragma once
// Whether a process id still names a given program.
#include <sys/types.h>

#include <string>

// True when process `pid` runs the file at `executable` (the same file, not merely
// the same name), or the file that was there until it was replaced or removed (a
// browser left running by an earlier install). False when that cannot be established.
bool runsExecutable(pid_t pid, const std::string& executable);

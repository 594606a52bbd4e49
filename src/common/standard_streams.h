#pragma once
// The launcher's own standard streams: present from the start, and a failed write
// to standard output is an error that its exit status tells.
#include "common/result.h"


// Opens /dev/null on each of descriptors 0-2 that is closed (`>&-`). Call it before
// anything else opens a file: the first file opened would otherwise become standard
// output, and progress lines would go into a download or a lock file.
void openClosedStandardStreams();

// Makes a write to a closed pipe fail with EPIPE instead of ending the launcher
// (`kelvra-run ... | head -1`), so that its clean-ups (a browser it started, pid
// files) still run. A SIGPIPE disposition the launcher was started with ignored
// stays so; a default one is given back to every child.
void ignoreBrokenPipes();

// Flushes standard output and returns `status`, or 1 with a message on standard
// error when a write to standard output failed at any time during the run (a full
// disk, a closed pipe), as coreutils programs do.
int statusAfterOutput(int status);

// Flushes standard output, remembering why a write failed for statusAfterOutput to
// say. Use it instead of fflush(stdout).
void flushStandardOutput();

// Flushes standard output; an error ("write error on standard output: ...") when
// anything written to it so far was lost. A caller that reports this error itself
// leaves statusAfterOutput nothing more to say (it still returns 1).
Result<> flushOutput();

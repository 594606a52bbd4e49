#pragma once
// A pipe whose two ends are closed on exec from the moment they exist, so a child
// started by another thread at the same time never inherits them.
#include "common/fs.h"
#include "common/result.h"

struct Pipe {
  FileDescriptor readEnd{-1};
  FileDescriptor writeEnd{-1};
};

Result<Pipe> openPipe();

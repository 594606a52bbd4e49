/*
 * Opens a pipe with close-on-exec set atomically, then hands ownership to Pipe.
 */
#include <fcntl.h>
#include <unistd.h>

#include "common/pipe.h"

Result<Pipe> openPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + lastError().message(), lastError());
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

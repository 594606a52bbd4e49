#include <fcntl.h>
#include <unistd.h>

#include "common/pipe.h"

// Without pipe2 the ends are marked close-on-exec one step later; a child started
// by another thread in between may inherit them.
Result<Pipe> openPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe: " + lastError().message(), lastError());
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  for (int fd : fds)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail("pipe: " + lastError().message(), lastError());
  return pipe;
}

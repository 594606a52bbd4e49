/*
 * Makes the pipe with pipe(), then sets close-on-exec and non-blocking through fcntl().
 */
#include <fcntl.h>
#include <unistd.h>

#include "common/wake_pipe.h"

WakePipe::WakePipe() {
  if (pipe(fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  for (int fd : fds_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

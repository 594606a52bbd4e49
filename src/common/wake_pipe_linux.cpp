/*
 * Makes the pipe with both flags set atomically by pipe2().
 */
#include <fcntl.h>
#include <unistd.h>

#include "common/wake_pipe.h"

WakePipe::WakePipe() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

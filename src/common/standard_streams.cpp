#include "common/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/signal_context.h"
#include "common/text.h"

namespace {

// The first error seen on standard output, 0 while there was none.
int outputErrno = 0;
// Whether a write error was found (and handed to a caller to report).
bool lost = false;

}  // namespace

void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the ones below being open already.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignoreBrokenPipes() {
  struct sigaction previous {};
  if (::sigaction(SIGPIPE, nullptr, &previous) != 0) return;
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return;
  std::signal(SIGPIPE, SIG_IGN);
  noteSignalChanged(SIGPIPE);
}

void flushStandardOutput() {
  if (std::fflush(stdout) != 0 && outputErrno == 0) outputErrno = errno;
}

Result<> flushOutput() {
  flushStandardOutput();
  bool failed = std::ferror(stdout);
  if (!failed) return {};
  std::clearerr(stdout);
  lost = true;
  // When an earlier flush failed, its errno is gone; the stream remembers only that.
  if (outputErrno == 0) return fail("write error on standard output");
  return fail("write error on standard output: " + errnoCode(outputErrno).message(), errnoCode(outputErrno));
}

int statusAfterOutput(int status) {
  bool reportedBefore = lost;
  if (auto flushed = flushOutput(); !flushed && !reportedBefore) printError(flushed.error().message);
  return lost && status == 0 ? 1 : status;
}

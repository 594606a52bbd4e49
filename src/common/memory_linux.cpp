#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/memory.h"

namespace {

// Only the read-only load segments: their pages are unchanged copies of the file,
// so dropping them loses nothing (a debugger's breakpoint aside). The writable
// segment, relocated data included, stays as it is.
int dropReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    // Whole pages inside the segment only.
    uintptr_t start = (from + page - 1) & ~(page - 1);
    uintptr_t end = (from + segment.p_memsz) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 1;  // the first object reported is the executable; the libraries are not ours
}

// True when `child` ended within `grace`; false on a timeout, a signal or a kernel
// without pidfd_open (before Linux 5.3).
bool endsWithin(pid_t child, std::chrono::milliseconds grace) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) return false;
  pollfd watch{fd, POLLIN, 0};
  bool ended = ::poll(&watch, 1, static_cast<int>(grace.count())) == 1;
  ::close(fd);
  return ended;
}

}  // namespace

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void releaseCodePages() { ::dl_iterate_phdr(dropReadOnlySegments, nullptr); }

void releaseCodePagesUnlessEndsWithin(pid_t child, std::chrono::milliseconds grace) {
  if (!endsWithin(child, grace)) releaseCodePages();
}

#include <link.h>
#include <sys/mman.h>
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

}  // namespace

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void shareOneHeapArena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseCodePages() { ::dl_iterate_phdr(dropReadOnlySegments, nullptr); }

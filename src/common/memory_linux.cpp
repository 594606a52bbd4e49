#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc
#include <system_error>
#include <thread>
#include <vector>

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

#if defined(__GLIBC__)
namespace {

// glibc keeps up to 7 freed blocks of each size up to about 1 KiB in a cache of the
// thread that freed them, out of reach of malloc_trim; scattered over the heap, a few
// dozen of them hold hundreds of pages. Taking them out of the cache (by allocating
// their sizes) and freeing them on a thread that then ends hands them back to the
// heap: a thread's cache is emptied into the heap when it exits.
constexpr size_t kThreadCacheBlocks = 7;
constexpr size_t kThreadCacheLargest = 1032;
constexpr size_t kSizeStep = 16;

void emptyThreadCache() {
  std::vector<void*> blocks;
  blocks.reserve(kThreadCacheBlocks * (kThreadCacheLargest / kSizeStep + 1));
  for (size_t size = kSizeStep + 8; size <= kThreadCacheLargest; size += kSizeStep)
    for (size_t i = 0; i < kThreadCacheBlocks; ++i)
      if (void* p = ::malloc(size)) blocks.push_back(p);
  auto freeAll = [&blocks] {
    for (void* p : blocks) ::free(p);
  };
  try {
    std::thread(freeAll).join();
  } catch (const std::system_error&) {
    freeAll();  // no thread to be had: they go back to this thread's cache
  }
}

}  // namespace
#endif

void releaseFreeMemory() {
#if defined(__GLIBC__)
  emptyThreadCache();
  ::malloc_trim(0);
#endif
}

void shareOneHeapArena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseCodePages() { ::dl_iterate_phdr(dropReadOnlySegments, nullptr); }

// mimalloc's settings for the executables that allocate through it (linked
// only with mimalloc, see VANTREL_ALLOCATOR). Large OS pages: mimalloc asks
// the kernel for transparent huge pages, so walks over a large world (trie
// paths, records) miss the TLB far less; a commit into a million entities
// costs about a quarter less. The cost is memory committed in 2 MiB steps.
// MIMALLOC_LARGE_OS_PAGES in the environment still decides when it is set.
#include <mimalloc.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void allocatorOptions() {
  if (!std::getenv("MIMALLOC_LARGE_OS_PAGES")) mi_option_set_enabled(mi_option_large_os_pages, true);
}

}  // namespace

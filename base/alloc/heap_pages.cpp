// Linked, with mimalloc, into the program and the benchmarks (see
// VANTREL_ALLOCATOR in cmake/Vantrel.cmake).
#include <mimalloc.h>

namespace {

// The heap in large OS pages (2 MiB, where the kernel grants transparent
// huge pages): a commit into a world of a million entities spends most of
// its time on TLB misses with 4 KiB pages. Resident memory grows by a few
// MB in a small world and about a tenth in a large one. Set before main;
// memory taken from the system before that keeps its pages.
[[gnu::constructor]] void largePages() { mi_option_set_enabled(mi_option_large_os_pages, true); }

}  // namespace

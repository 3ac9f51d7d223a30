// The block hook of GCC's -fsanitize-coverage=trace-pc as libFuzzer's
// inline 8-bit counters: each calling address, hashed, bumps one counter.
#include <stdint.h>

enum { kCounters = 1 << 16 };
static uint8_t counters[kCounters];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((constructor)) static void registerCounters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  counters[(pc ^ (pc >> 15)) & (kCounters - 1)]++;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hook for.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}

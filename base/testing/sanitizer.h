#pragma once
// Which sanitizer this build runs under, for the tests whose expectations
// one defeats (its allocator's footprint, its slowdown): they skip under it
// and say why. VANTREL_TSAN stands in for __SANITIZE_THREAD__ where the
// build takes that away (cmake/Vantrel.cmake).
#if defined(__has_feature)
#define VANTREL_HAS_FEATURE(x) __has_feature(x)
#else
#define VANTREL_HAS_FEATURE(x) 0
#endif

namespace vantrel::base {

#if defined(__SANITIZE_ADDRESS__) || VANTREL_HAS_FEATURE(address_sanitizer)
inline constexpr bool kASan = true;
#else
inline constexpr bool kASan = false;
#endif

#if defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN) || VANTREL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kTSan = true;
#else
inline constexpr bool kTSan = false;
#endif

}  // namespace vantrel::base

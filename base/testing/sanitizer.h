#pragma once
// Which sanitizer this build runs under, for the tests whose expectations
// one defeats (its allocator's footprint, its slowdown): they skip under it
// and say why. VANTREL_TSAN stands in for __SANITIZE_THREAD__ where the
// build takes that away (cmake/Vantrel.cmake).
namespace vantrel::base {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kASan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kASan = true;
#else
inline constexpr bool kASan = false;
#endif
#else
inline constexpr bool kASan = false;
#endif

#if defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
inline constexpr bool kTSan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kTSan = true;
#else
inline constexpr bool kTSan = false;
#endif
#else
inline constexpr bool kTSan = false;
#endif

}  // namespace vantrel::base

/*
 * Finds the widest vector instruction set the CPU offers on x86, keeps that answer for later
 * calls, and lowers requests that exceed it.
 */
#include "tessel/graphics/simd.hpp"

namespace tessel::graphics {

namespace {

SimdLevel detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
  if (__builtin_cpu_supports("sse2")) return SimdLevel::Sse2;
#endif
  return SimdLevel::Scalar;
}

}  // namespace

SimdLevel detected_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel supported_simd_level(SimdLevel wanted) {
  const SimdLevel best = detected_simd_level();
  // Relies on the enumerators running from narrowest to widest: Avx2 requested on an SSE2-only CPU
  // comes back as Sse2.
  return static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::Sse2:
      return "sse2";
    case SimdLevel::Avx2:
      return "avx2";
  }
  return "unknown";
}

}  // namespace tessel::graphics

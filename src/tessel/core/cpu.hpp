// What the processor offers beyond the baseline the project is built for, for decoders that build
// their inner loop a second time for it and choose once at run time.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TESSEL_CORE_X86 1

namespace tessel::core {

// BMI, BMI2 and LZCNT: variable shifts that leave the flags alone and leading-zero counts without
// the zero test. LZCNT is its own CPUID bit (extended leaf, ECX bit 5); without it the instruction
// runs as BSR.
inline bool has_bit_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid_max(0x80000000, nullptr) < 0x80000001) return false;
  __cpuid_count(7, 0, a, b, c, d);
  const bool bmi = (b & (1u << 3)) != 0, bmi2 = (b & (1u << 8)) != 0;
  __cpuid(0x80000001, a, b, c, d);
  const bool lzcnt = (c & (1u << 5)) != 0;
  return bmi && bmi2 && lzcnt;
}

}  // namespace tessel::core
#endif

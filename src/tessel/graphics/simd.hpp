// Instruction-set levels of the vectorised pixel stages.
//
// Every vectorised stage keeps a scalar form that is the reference; the SSE2 and AVX2 forms must
// give bit-identical results. The best level the CPU supports is chosen once at run time; tests and
// benchmarks may ask for a lower one explicitly.
#pragma once

namespace tessel::graphics {

enum class SimdLevel { Scalar, Sse2, Avx2 };

// The best level this CPU runs (detected once).
SimdLevel detected_simd_level();

// `wanted`, lowered to what the CPU supports.
SimdLevel supported_simd_level(SimdLevel wanted);

const char* simd_level_name(SimdLevel level);

}  // namespace tessel::graphics

// AVX2/FMA build of the fast kernel bodies; used only where the processor
// reports both (fast_kernels_have_avx2).
#include <immintrin.h>

#include "tflite/fast_kernels.h"

namespace zeva {
namespace tfl {

#define FK_FN __attribute__((target("avx2,fma")))
#define FK_NAME(name) name##_avx2
#define FK_AVX2 1
#include "tflite/fast_kernels_body.inc"

}  // namespace tfl
}  // namespace zeva

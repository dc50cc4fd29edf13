// Plain build of the fast kernel bodies (processors without AVX2/FMA).
#include "tflite/fast_kernels.h"

namespace zeva {
namespace tfl {

#define FK_FN
#define FK_NAME(name) name##_plain
#include "tflite/fast_kernels_body.inc"

}  // namespace tfl
}  // namespace zeva

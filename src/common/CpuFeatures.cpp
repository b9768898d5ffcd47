/*
 * Caches the probe in a function-local static, so the first call decides and later ones reuse it.
 */
#include "CpuFeatures.h"

namespace cpu_features {

bool has_avx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
}

}  // namespace cpu_features

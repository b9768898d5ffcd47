#include "CacheSize.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define ARMOR_HAVE_CPUID 1
#endif

namespace cache_size {
namespace {

#ifdef ARMOR_HAVE_CPUID
// The largest cache of the highest level that a deterministic cache
// parameters leaf (Intel's 4, AMD's 0x8000001d, same layout) lists.
size_t largest_listed(unsigned leaf) {
    size_t bytes = 0;
    unsigned best_level = 0;
    for (unsigned index = 0; index < 16; ++index) {
        unsigned eax, ebx, ecx, edx;
        __cpuid_count(leaf, index, eax, ebx, ecx, edx);
        const unsigned type = eax & 0x1f;
        if (type == 0) break;  // no more caches
        if (type == 1 || type == 2) continue;  // 1: data-only, 2: instruction-only; want unified
        const unsigned level = (eax >> 5) & 0x7;
        const size_t ways = ((ebx >> 22) & 0x3ff) + 1;
        const size_t partitions = ((ebx >> 12) & 0x3ff) + 1;
        const size_t line = (ebx & 0xfff) + 1;
        const size_t sets = size_t{ecx} + 1;
        const size_t size = ways * partitions * line * sets;
        if (level > best_level || (level == best_level && size > bytes)) {
            best_level = level;
            bytes = size;
        }
    }
    return bytes;
}

size_t ask_cpu() {
    unsigned max_leaf, vendor_b, vendor_c, vendor_d;
    if (!__get_cpuid(0, &max_leaf, &vendor_b, &vendor_c, &vendor_d)) return 0;
    // "GenuineIntel" keeps its cache leaves at 4.
    const bool intel = vendor_b == 0x756e6547 && vendor_d == 0x49656e69 && vendor_c == 0x6c65746e;
    if (intel) return max_leaf >= 4 ? largest_listed(4) : 0;
    unsigned max_extended, unused_b, unused_c, unused_d;
    if (!__get_cpuid(0x80000000, &max_extended, &unused_b, &unused_c, &unused_d)) return 0;
    if (max_extended < 0x8000001d) return 0;
    unsigned eax, ebx, ecx, edx;
    __cpuid(0x80000001, eax, ebx, ecx, edx);
    const bool topology_extensions = (ecx >> 22) & 1u;  // the leaf exists only with them
    return topology_extensions ? largest_listed(0x8000001d) : 0;
}
#endif

}  // namespace

size_t last_level_bytes() {
#ifdef ARMOR_HAVE_CPUID
    static const size_t bytes = ask_cpu();
    return bytes;
#else
    return 0;
#endif
}

}  // namespace cache_size

#include "MaskRowScan.h"

#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

#include "CpuFeatures.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ARMOR_ROW_SCAN_AVX2 1
#include <immintrin.h>
#endif

namespace mask_rows {
namespace {

// True when any of the 64 bytes at `p` is non-zero.
bool any_set_64(const uchar* p) {
#if CV_SIMD128
    const cv::v_uint8x16 bits =
        (cv::v_load(p) | cv::v_load(p + 16)) | (cv::v_load(p + 32) | cv::v_load(p + 48));
    return cv::v_check_any(bits != cv::v_setzero_u8());
#else
    uint64_t bits = 0;
    for (int k = 0; k < 64; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, sizeof(word));  // an unaligned load, without UB
        bits |= word;
    }
    return bits != 0;
#endif
}

}  // namespace

RowExtent row_extent_portable(const uchar* row, int cols) {
    int x = 0;
    while (x + 64 <= cols && !any_set_64(row + x)) x += 64;
    while (x < cols && row[x] == 0) ++x;
    if (x == cols) return {};
    int e = cols;
    while (e - 64 >= x && !any_set_64(row + e - 64)) e -= 64;
    while (row[e - 1] == 0) --e;  // stops at row[x] at the latest
    return {x, e};
}

#ifdef ARMOR_ROW_SCAN_AVX2

namespace {

// Bit k set when byte k of the 32 at `p` is non-zero.
__attribute__((target("avx2"))) uint32_t nonzero_bits_32(const uchar* p) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i zero_bytes = _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256());
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(zero_bytes));
}

// True when any of the 128 bytes at `p` is non-zero: four loads, one test.
__attribute__((target("avx2"))) bool any_set_128(const uchar* p) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p);
    const __m256i bits =
        _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    return !_mm256_testz_si256(bits, bits);
}

}  // namespace

bool avx2_available() { return cpu_features::has_avx2(); }

// Empty stretches are skipped 128 bytes at a time; the first and last
// non-zero byte are then located 32 bytes at a time from their bit masks, and
// a tail shorter than 32 bytes byte by byte.
__attribute__((target("avx2"))) RowExtent row_extent_avx2(const uchar* row, int cols) {
    int x = 0;
    while (x + 128 <= cols && !any_set_128(row + x)) x += 128;
    bool found = false;
    for (; x + 32 <= cols; x += 32) {
        const uint32_t bits = nonzero_bits_32(row + x);
        if (bits != 0) {
            x += __builtin_ctz(bits);
            found = true;
            break;
        }
    }
    if (!found) {
        while (x < cols && row[x] == 0) ++x;
        if (x == cols) return {};
    }
    // row[x] is non-zero, so the backward scans stop at x + 1 at the latest.
    int e = cols;
    while (e - 128 >= x && !any_set_128(row + e - 128)) e -= 128;
    while (e - 32 >= x) {
        const uint32_t bits = nonzero_bits_32(row + e - 32);
        if (bits != 0) return {x, e - __builtin_clz(bits)};
        e -= 32;
    }
    while (row[e - 1] == 0) --e;
    return {x, e};
}

RowExtent row_extent(const uchar* row, int cols) {
    return avx2_available() ? row_extent_avx2(row, cols) : row_extent_portable(row, cols);
}

#else  // no AVX2 path in this build

bool avx2_available() { return false; }

RowExtent row_extent_avx2(const uchar* row, int cols) { return row_extent_portable(row, cols); }

RowExtent row_extent(const uchar* row, int cols) { return row_extent_portable(row, cols); }

#endif

}  // namespace mask_rows

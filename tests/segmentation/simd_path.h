#pragma once
// The fused mask pass has an AVX2 path and a portable SIMD one. Suites that
// derive from SimdPathTest run once on each (the AVX2 run is the portable one
// again on CPUs without AVX2); instantiate them with
//   INSTANTIATE_TEST_SUITE_P(SimdPath, Suite, kSimdPaths, simd_path_name);
#include <string>

#include <gtest/gtest.h>

#include "FastMask.h"

class SimdPathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { fast_mask::disable_avx2_for_testing(GetParam()); }
    void TearDown() override { fast_mask::disable_avx2_for_testing(false); }
};

// false: the path the CPU prefers; true: the portable path forced.
inline const auto kSimdPaths = ::testing::Values(false, true);

inline std::string simd_path_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Portable" : "Preferred";
}

#pragma once

// What the CPU running the program can do, asked once per process. The fast
// paths choose their AVX2 code by this; builds for other CPUs get false.
namespace cpu_features {

// True on an x86 CPU with AVX2 and POPCNT (every AVX2 CPU has both).
bool has_avx2();

}  // namespace cpu_features

#pragma once
// Whether OpenCV's own build can be trusted to compute without fused
// multiply-adds, so that our rectangle fits must equal its results bit for
// bit. The x86-64 baseline has no FMA instruction, so Debian's OpenCV never
// fuses there; GCC fuses by default on aarch64, and OpenCV's last bits then
// differ from ours (which are compiled with -ffp-contract=off).
#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kOpenCvUnfused = true;
#else
inline constexpr bool kOpenCvUnfused = false;
#endif

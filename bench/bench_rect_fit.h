#pragma once
#include <string>
#include <vector>

#include "ImagePreprocessor.h"
#include "fixtures/BenchFrames.h"

// Registers BM_RectFit/<frame>/cv1 for each frame: the rectangle fits of the
// contours of the frame's mask, without the rest of detection.
void register_rect_fit_cases(const std::vector<bench_frames::NamedFrame>& frames,
                             const MaskParams& mask_params, const std::string& target_color);

#pragma once
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "MaskParams.h"

// The mask pass (ImagePreprocessor::process_frame) on one frame for one
// target colour, its outputs kept from call to call as the program keeps them.
void run_mask_pass(benchmark::State& state, const cv::Mat& frame, const MaskParams& mask_params,
                   const std::string& target_color);

#pragma once
#include <string>

#include <opencv2/core.hpp>

#include "TargetStage.h"

// One frame's JSON record (one line, no newline) from the pipeline's state after
// the frame: `mask` is the target-colour mask, `annotated` the frame after the
// four overlays, `stage` the target stage after its output part. Floats are
// written with nine significant digits (plate confidence too), non-finite as null.
std::string frame_record_json(int frame, const cv::Mat& mask, const TargetStage& stage,
                              const cv::Mat& annotated);

// Pixels of the mask equal to 255.
int count_mask_pixels(const cv::Mat& mask);

#pragma once
#include <string>

#include <opencv2/core.hpp>

#include "TargetStage.h"
#include "reference/ReferenceVisualizer.h"

// The target stage's four overlays in its order, drawn the plain way from
// the stage's records.
inline void draw_reference_overlays(cv::Mat& frame, const TargetStage& stage,
                                    const std::string& color) {
    ReferenceVisualizer reference;
    reference.draw_light_bars(frame, stage.valid_light_bars(), color);
    if (!stage.armor_plates().empty()) {
        reference.draw_armor_plate(frame, stage.armor_plates().front());
    }
    reference.draw_offset_text(frame, stage.display_center(), color, stage.is_predicted());
    reference.draw_ballistic_point(frame, stage.ballistic_point());
}

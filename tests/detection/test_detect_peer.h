/*
 * Forwards each call to the given detector, in the order data passes through the stages: a mask
 * yields bars, merging turns bars into corner sets, validation turns those back into bars, and
 * pairing yields plates.
 */
#pragma once
#include <string>
#include <vector>

#include "ArmorDetector.h"

// Reaches the detector's private stages so each can be tested on its own inputs.
class ArmorDetectorTestPeer {
public:
    static std::vector<LightBar> extract(ArmorDetector& d, const cv::Mat& mask) {
        return d.extract_initial_light_bars(mask);
    }
    static std::vector<std::vector<cv::Point2f>> merge(ArmorDetector& d,
                                                       const std::vector<LightBar>& bars) {
        return d.merge_nearby_light_bars(bars);
    }
    static std::vector<LightBar> validate(ArmorDetector& d,
                                          const std::vector<std::vector<cv::Point2f>>& boxes) {
        return d.filter_valid_light_bars(boxes);
    }
    static std::vector<ArmorPlate> pair(ArmorDetector& d, const std::vector<LightBar>& bars,
                                        const std::string& color) {
        return d.pair_light_bars_to_armor(bars, color);
    }
    // Rectangles 10 and 11 wide, equally tall and sharing one column of 20, give 0.05f widened to
    // double.
    static double iou(ArmorDetector& d, const cv::Rect& b1, const cv::Rect& b2) {
        return d.calculate_iou(b1, b2);
    }
};

// The straightforward detector: the yardstick the optimised ArmorDetector is held to.
#include "reference/ReferenceDetector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "MinAreaRect.h"

ReferenceArmorDetector::ReferenceArmorDetector(const DetectorParams& params)
    : params_(params), angle_threshold_rad(params.light_bars.angle_threshold_rad) {}

// Runs the four stages in order, each fed by the one before. Both outputs are overwritten on every
// path, so nothing from an earlier frame survives. With exactly one valid bar, that bar is still
// reported while the plates come back empty.
void ReferenceArmorDetector::detect(const cv::Mat& mask, const std::string& target_color,
                                    std::vector<LightBar>& valid_light_bars,
                                    std::vector<ArmorPlate>& armor_plates) {
    const std::vector<LightBar> initial_light_bars = extract_initial_light_bars(mask);
    if (initial_light_bars.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    const std::vector<std::vector<cv::Point2f>> processed_boxes =
        merge_nearby_light_bars(initial_light_bars);
    if (processed_boxes.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    valid_light_bars = filter_valid_light_bars(processed_boxes);
    if (valid_light_bars.size() < 2) {
        armor_plates.clear();
        return;
    }
    armor_plates = pair_light_bars_to_armor(valid_light_bars, target_color);
}

namespace {

// Rectangle fits and corners as cv::minAreaRect and cv::RotatedRect::points
// give them, from the program's own versions: OpenCV's builds may fuse
// multiply-adds (GCC does by default on aarch64), which moves their last bits
// from one machine to another. test_min_area_rect holds these to OpenCV
// wherever OpenCV's build does not fuse.
template <typename Point>
cv::RotatedRect min_area_rect(const std::vector<Point>& points) {
    MinAreaRectFit fit;
    return fit.fit(points.data(), static_cast<int>(points.size()));
}

}  // namespace

// Turns each outer contour of the mask into a candidate bar when its fitted rectangle is large
// enough and well filled. Only the center and box of a candidate are read by the merge stage; the
// radian angle and center line are worked out later, in filter_valid_light_bars.
std::vector<LightBar> ReferenceArmorDetector::extract_initial_light_bars(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    // CHAIN_APPROX_SIMPLE keeps only the end points of straight runs, so the point count tested
    // below measures the outline's complexity, not its length: a filled upright rectangle has 4
    // points at any size.
    cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<LightBar> candidates;
    for (const std::vector<cv::Point>& contour : contours) {
        if (static_cast<int>(contour.size()) < params_.light_bars.min_contour_points) continue;
        const cv::RotatedRect rect = min_area_rect(contour);
        cv::Point2f vertices[4];
        rotated_rect_points(rect, vertices);
        const float contour_area = static_cast<float>(cv::contourArea(contour));
        const float rect_area = rect.size.width * rect.size.height;
        // The quotient is a float; widening it before the comparison with the fill limit is
        // deliberate.
        if (!(rect_area > params_.light_bars.min_candidate_area)) continue;
        const float fill_ratio = contour_area / rect_area;
        if (!(static_cast<double>(fill_ratio) > params_.light_bars.min_candidate_fill)) continue;

        LightBar candidate{};
        candidate.center = rect.center;
        candidate.size = rect.size;
        candidate.angle = rect.angle;
        candidate.area = rect_area;
        candidate.box.assign(vertices, vertices + 4);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// Groups candidates greedily around a seed, the first bar not yet taken, and refits one rectangle
// per group. Bars are compared with the seed only, never with members joined later: if A matches B
// and B matches C but A does not match C, A and B merge and C starts its own group. The result
// therefore depends on the input order.
std::vector<std::vector<cv::Point2f>> ReferenceArmorDetector::merge_nearby_light_bars(
    const std::vector<LightBar>& initial_light_bars) {
    std::vector<std::vector<cv::Point2f>> processed_boxes;
    const size_t count = initial_light_bars.size();
    std::vector<bool> visited(count, false);

    for (size_t i = 0; i < count; ++i) {
        if (visited[i]) continue;
        visited[i] = true;
        std::vector<int> nearby_indices{static_cast<int>(i)};
        const cv::Point2f center1 = initial_light_bars[i].center;
        const cv::Rect b1 = cv::boundingRect(initial_light_bars[i].box);

        // Starting after i is enough, since every earlier bar has already been taken by a group.
        for (size_t j = i + 1; j < count; ++j) {
            if (visited[j]) continue;
            const cv::Point2f center2 = initial_light_bars[j].center;
            const float dx = center2.x - center1.x;
            const float dy = center2.y - center1.y;
            const float distance = static_cast<float>(
                std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
            if (!(distance < params_.light_bars.merge_distance)) continue;
            // The overlap is measured on upright integer bounding rectangles, not on the tilted
            // boxes, so two slanted bars can overlap here without touching each other.
            const cv::Rect b2 = cv::boundingRect(initial_light_bars[j].box);
            if (calculate_iou(b1, b2) > params_.light_bars.merge_iou) {
                nearby_indices.push_back(static_cast<int>(j));
                visited[j] = true;
            }
        }

        std::vector<cv::Point2f> all_points;
        all_points.reserve(nearby_indices.size() * 4);
        for (int index : nearby_indices) {
            const std::vector<cv::Point2f>& box = initial_light_bars[index].box;
            all_points.insert(all_points.end(), box.begin(), box.end());
        }
        // A bar that found no partner is refitted from its own four corners like any group, so
        // every box leaving this stage comes from the same calculation.
        const cv::RotatedRect merged_rect = min_area_rect(all_points);
        cv::Point2f merged_box[4];
        rotated_rect_points(merged_rect, merged_box);
        processed_boxes.emplace_back(merged_box, merged_box + 4);
    }
    return processed_boxes;
}

// Intersection over union of two upright rectangles. Two 10x10 squares shifted by 5 along x share
// 50 of 150, giving about 0.333; rectangles that merely touch at an edge give 0.
double ReferenceArmorDetector::calculate_iou(const cv::Rect& b1, const cv::Rect& b2) {
    const cv::Point2f inter_tl(static_cast<float>(std::max(b1.x, b2.x)),
                               static_cast<float>(std::max(b1.y, b2.y)));
    const cv::Point2f inter_br(static_cast<float>(std::min(b1.x + b1.width, b2.x + b2.width)),
                               static_cast<float>(std::min(b1.y + b1.height, b2.y + b2.height)));
    if (inter_tl.x >= inter_br.x || inter_tl.y >= inter_br.y) return 0.0;

    const float inter_area = (inter_br.x - inter_tl.x) * (inter_br.y - inter_tl.y);
    const float b1_area = static_cast<float>(b1.width * b1.height);
    const float b2_area = static_cast<float>(b2.width * b2.height);
    const float union_area = b1_area + b2_area - inter_area;
    if (!(union_area > 0.0f)) return 0.0;
    return static_cast<double>(inter_area / union_area);
}

// Refits each box, derives the bar's axis from its long side and keeps the bars that pass the
// area, fill and tilt limits. Output order follows input order, which the greedy pairing depends
// on.
std::vector<LightBar> ReferenceArmorDetector::filter_valid_light_bars(
    const std::vector<std::vector<cv::Point2f>>& processed_boxes) {
    std::vector<LightBar> valid_light_bars;
    for (const std::vector<cv::Point2f>& box : processed_boxes) {
        if (static_cast<int>(box.size()) < params_.light_bars.min_box_points) continue;
        const cv::RotatedRect rect = min_area_rect(box);
        const cv::Point2f center = rect.center;
        const float width = rect.size.width;
        const float height = rect.size.height;
        const float length = std::max(width, height);
        const float bar_width = std::min(width, height);

        // The long side's direction: size.width measures the side at rect.angle.
        float main_angle = width > height ? rect.angle : rect.angle + 90.0f;
        // Folds the angle into -90 to 90 degrees, where opposite directions of one axis agree. A
        // rectangle 4 wide and 20 high at 80 degrees gives 170 and then -10; fmod keeps the sign,
        // so one correction by 180 is enough.
        main_angle = static_cast<float>(std::fmod(static_cast<double>(main_angle), 180.0));
        if (main_angle > 90.0f) main_angle -= 180.0f;
        if (main_angle < -90.0f) main_angle += 180.0f;
        const float main_angle_rad =
            static_cast<float>(static_cast<double>(main_angle) * 3.141592653589793 / 180.0);

        // The ends of the center line lie half a length from the center on either side, along the
        // long axis.
        const float half_length = length * 0.5f;
        const float cos_angle = std::cos(main_angle_rad);
        const float sin_angle = std::sin(main_angle_rad);
        const cv::Point2f end1(center.x + half_length * cos_angle,
                               center.y + half_length * sin_angle);
        const cv::Point2f end2(center.x - half_length * cos_angle,
                               center.y - half_length * sin_angle);

        const float rect_area = width * height;
        const float contour_area = static_cast<float>(cv::contourArea(box));
        const float area_ratio = rect_area > 0.0f ? contour_area / rect_area : 0.0f;

        if (!(rect_area > params_.light_bars.min_bar_area)) continue;
        if (!(static_cast<double>(area_ratio) > params_.light_bars.min_bar_fill)) continue;
        // Zero is horizontal, so this keeps bars steeper than the threshold whichever way they
        // lean: 60 and -60 degrees both give about 1.047.
        if (!(std::fabs(main_angle_rad) > angle_threshold_rad)) continue;

        LightBar bar{};
        bar.center = center;
        // Length comes first here, unlike in the candidates, whose size keeps the width and height
        // order of the fit.
        bar.size = cv::Size2f(length, bar_width);
        bar.angle = main_angle;
        bar.angle_rad = main_angle_rad;
        bar.area = rect_area;
        bar.center_line = {end1, end2};
        bar.center_line_length = length;
        bar.box = box;
        valid_light_bars.push_back(std::move(bar));
    }
    return valid_light_bars;
}

// Pairs each free bar with the first later bar that passes every test, not with the best one, and
// uses each bar in at most one plate. Changing the order of the bars can therefore change the
// plates.
std::vector<ArmorPlate> ReferenceArmorDetector::pair_light_bars_to_armor(
    const std::vector<LightBar>& light_bars, const std::string& target_color) {
    std::vector<ArmorPlate> armor_plates;
    const size_t count = light_bars.size();
    if (count < 2) return armor_plates;
    std::vector<bool> used(count, false);
    constexpr float kPi = static_cast<float>(CV_PI);

    for (size_t i = 0; i < count; ++i) {
        if (used[i]) continue;
        const LightBar& lb1 = light_bars[i];
        for (size_t j = i + 1; j < count; ++j) {
            if (used[j]) continue;
            const LightBar& lb2 = light_bars[j];

            // A bar is an axis, not a direction: compare the angles modulo pi.
            const float raw_diff = std::fabs(lb1.angle_rad - lb2.angle_rad);
            // Bars at 85 and -85 degrees differ by 170 but are only 10 apart as axes. This relies
            // on the folding in filter_valid_light_bars: a difference well above pi would make the
            // second term negative and pass the test.
            const float angle_diff = std::min(raw_diff, kPi - raw_diff);
            if (angle_diff > params_.pairing.angle_diff_threshold) continue;

            const float dx = lb2.center.x - lb1.center.x;
            const float dy = lb2.center.y - lb1.center.y;
            const float distance = std::sqrt(dx * dx + dy * dy);
            const float avg_length = (lb1.center_line_length + lb2.center_line_length) * 0.5f;
            // Spacing is measured in bar lengths, so the limits hold at any scale: lengths 40 and
            // 60 with centers 100 apart give 100 / 50 = 2. Both limits are themselves excluded.
            const float distance_ratio = avg_length > 0.0f ? distance / avg_length : 0.0f;
            if (distance_ratio <= params_.pairing.distance_ratio_min ||
                distance_ratio >= params_.pairing.distance_ratio_max)
                continue;

            const float length_diff_ratio =
                avg_length > 0.0f
                    ? std::fabs(lb1.center_line_length - lb2.center_line_length) / avg_length
                    : 0.0f;
            if (length_diff_ratio > params_.pairing.length_diff_ratio) continue;

            ArmorPlate armor_plate{};
            armor_plate.color = target_color;
            armor_plate.center = cv::Point2f((lb1.center.x + lb2.center.x) * 0.5f,
                                             (lb1.center.y + lb2.center.y) * 0.5f);
            // Large bars close together score highest, and the added 1 keeps the divisor above
            // zero. Areas 100 and 120 at distance 54 give 220 / 55 = 4, so this is a ranking
            // score, not a probability.
            armor_plate.confidence = static_cast<double>((lb1.area + lb2.area) / (distance + 1.0f));
            armor_plate.pair = std::make_pair(lb1, lb2);
            armor_plates.push_back(std::move(armor_plate));
            used[i] = true;
            used[j] = true;
            break;
        }
    }

    // Strongest plate first. std::sort is not stable, so plates of equal confidence have no
    // guaranteed order.
    std::sort(armor_plates.begin(), armor_plates.end(),
              [](const ArmorPlate& a, const ArmorPlate& b) { return a.confidence > b.confidence; });
    return armor_plates;
}

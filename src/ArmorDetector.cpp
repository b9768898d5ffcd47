#include "ArmorDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "DetectionGrid.h"
#include "config.h"

namespace {

// Centre distance for merging: float differences, double squares and root,
// narrowed to float.
float merge_distance(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    return static_cast<float>(
        std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// The four corners of the rotated rectangle around the boxes of one group.
std::vector<cv::Point2f> merged_box_of(const std::vector<LightBar>& candidates,
                                       const std::vector<int>& group,
                                       std::vector<cv::Point2f>& all_points) {
    cv::RotatedRect merged_rect;
    if (group.size() == 1) {
        // A lone candidate is refitted from its own corners, read in place.
        merged_rect = cv::minAreaRect(cv::Mat(candidates[static_cast<size_t>(group[0])].box));
    } else {
        all_points.clear();
        for (int index : group) {
            const std::vector<cv::Point2f>& box = candidates[static_cast<size_t>(index)].box;
            all_points.insert(all_points.end(), box.begin(), box.end());
        }
        merged_rect = cv::minAreaRect(all_points);
    }
    cv::Point2f corners[4];
    merged_rect.points(corners);
    return std::vector<cv::Point2f>(corners, corners + 4);
}

// What pairing reads of a validated bar, packed so the neighbour scan stays
// in cache.
struct PairingView {
    cv::Point2f center;
    float angle_rad;
    float length;
};

PairingView pairing_view(const LightBar& bar) {
    return {bar.center, bar.angle_rad, bar.center_line_length};
}

// Parallelism, spacing and length tests of one pair, in that order. On
// acceptance `distance` holds the centre distance used by the score.
bool bars_form_plate(const PairingView& lb1, const PairingView& lb2, float& distance) {
    // A bar is an axis, not a direction: compare the angles modulo pi.
    constexpr float kPi = static_cast<float>(CV_PI);
    const float raw_diff = std::fabs(lb1.angle_rad - lb2.angle_rad);
    const float angle_diff = std::min(raw_diff, kPi - raw_diff);
    if (angle_diff > ARMOR_ANGLE_DIFF_THRESHOLD) return false;

    const float dx = lb2.center.x - lb1.center.x;
    const float dy = lb2.center.y - lb1.center.y;
    distance = std::sqrt(dx * dx + dy * dy);
    const float avg_length = (lb1.length + lb2.length) * 0.5f;
    const float distance_ratio = avg_length > 0.0f ? distance / avg_length : 0.0f;
    if (distance_ratio <= ARMOR_DISTANCE_RATIO_MIN || distance_ratio >= ARMOR_DISTANCE_RATIO_MAX)
        return false;

    const float length_diff_ratio =
        avg_length > 0.0f ? std::fabs(lb1.length - lb2.length) / avg_length : 0.0f;
    return !(length_diff_ratio > ARMOR_LENGTH_DIFF_RATIO);
}

// An accepted pair before it becomes a plate: ranking moves these small
// records instead of whole plates.
struct FoundPair {
    int first, second;
    double confidence;
};

ArmorPlate make_plate(const LightBar& lb1, const LightBar& lb2, double confidence,
                      const std::string& target_color) {
    ArmorPlate armor_plate{};
    armor_plate.color = target_color;
    armor_plate.center =
        cv::Point2f((lb1.center.x + lb2.center.x) * 0.5f, (lb1.center.y + lb2.center.y) * 0.5f);
    armor_plate.confidence = confidence;
    armor_plate.pair = std::make_pair(lb1, lb2);
    return armor_plate;
}

// Beyond this many pixels from the origin a grid cell index could overflow;
// such coordinates never come from a camera mask, and fall back to all pairs.
constexpr float kMaxGridCoordinate = 1.0e7f;

bool bar_fits_grid(const PairingView& bar) {
    const float length = bar.length;
    return std::fabs(bar.center.x) < kMaxGridCoordinate &&
           std::fabs(bar.center.y) < kMaxGridCoordinate && length > 0.0f &&
           length < kMaxGridCoordinate;
}

// A partner must lie within this distance of a bar of length `length`: the
// length test keeps the partner's length below 5/3 of it (and no bar is longer
// than `longest`), and the spacing test keeps the distance below 3 mean
// lengths. The extra margin covers float rounding; the exact tests still decide.
int64_t partner_radius(float length, float longest) {
    const double partner_length = std::min(static_cast<double>(length) * 5.0 / 3.0,
                                           static_cast<double>(longest));
    const double reach = 1.5 * (static_cast<double>(length) + partner_length);
    return static_cast<int64_t>(std::ceil(reach * 1.0125)) + 2;
}

// A contour that provably fails the extraction tests, decided without fitting
// its rotated rectangle. Its upright bounding box encloses it, so the rotated
// rectangle's area is at most the box's; and a fill above 0.4 of an area above
// 30 needs a contour area above 12. Both bounds keep a margin for rounding.
bool cannot_be_candidate(const std::vector<cv::Point>& contour, float contour_area) {
    if (contour_area < 11.9f) return true;
    const cv::Rect bounds = cv::boundingRect(contour);
    // The corners are pixel centres, so the box spans one pixel less each way.
    const double box_area = static_cast<double>(bounds.width - 1) * (bounds.height - 1);
    return box_area < 29.9;
}

// Appends the candidates among `contours`, in their order: contours that pass
// the point-count, area and fill tests become candidate bars.
void add_candidates(const std::vector<std::vector<cv::Point>>& contours,
                    std::vector<LightBar>& candidates) {
    for (const std::vector<cv::Point>& contour : contours) {
        if (contour.size() < 5) continue;
        const float contour_area = static_cast<float>(cv::contourArea(contour));
        if (cannot_be_candidate(contour, contour_area)) continue;
        const cv::RotatedRect rect = cv::minAreaRect(contour);
        const float rect_area = rect.size.width * rect.size.height;
        // The quotient is a float; widening it before the comparison with 0.4 is deliberate.
        if (!(rect_area > 30.0f)) continue;
        const float fill_ratio = contour_area / rect_area;
        if (!(static_cast<double>(fill_ratio) > 0.4)) continue;
        cv::Point2f vertices[4];
        rect.points(vertices);

        LightBar candidate{};
        candidate.center = rect.center;
        candidate.size = rect.size;
        candidate.angle = rect.angle;
        candidate.area = rect_area;
        candidate.box.assign(vertices, vertices + 4);
        candidates.push_back(std::move(candidate));
    }
}

// True when any of the 64 bytes at `p` is non-zero.
bool any_set_64(const uchar* p) {
#if CV_SIMD128
    const cv::v_uint8x16 bits = (cv::v_load(p) | cv::v_load(p + 16)) |
                                (cv::v_load(p + 32) | cv::v_load(p + 48));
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

// The columns [first, end) of a row that hold its non-zero bytes; first ==
// end == 0 when the row is all zero. Most rows are empty, so they are
// skipped 64 bytes at a time.
void row_extent(const uchar* row, int cols, int& first, int& end) {
    int x = 0;
    while (x + 64 <= cols && !any_set_64(row + x)) x += 64;
    while (x < cols && row[x] == 0) ++x;
    if (x == cols) {
        first = end = 0;
        return;
    }
    int e = cols;
    while (e - 64 >= x && !any_set_64(row + e - 64)) e -= 64;
    while (row[e - 1] == 0) --e;  // stops at row[x] at the latest
    first = x;
    end = e;
}

// The fixed cost of one cv::findContours call, in pixels of its own scan
// (about 2.5 us): two bands are traced as one while the zero pixels that
// joining adds cost less than the extra call.
constexpr int64_t kContourCallPixels = 16000;

// Rectangles, top to bottom, that hold every non-zero pixel of a single-channel
// 8-bit mask, each bordered by all-zero rows above and below and all-zero
// columns to the sides within its rows. No contour crosses a band's edge, and
// tracing a band on its own sees the same zero surround as the whole mask.
std::vector<cv::Rect> foreground_bands(const cv::Mat& mask) {
    std::vector<cv::Rect> bands;
    int top = -1, bottom = 0, left = 0, right = 0;  // the open band, rows [top, bottom)
    auto close_band = [&] {
        if (top >= 0) bands.emplace_back(left, top, right - left, bottom - top);
    };
    for (int y = 0; y < mask.rows; ++y) {
        int first = 0, end = 0;
        row_extent(mask.ptr<uchar>(y), mask.cols, first, end);
        if (first == end) continue;
        if (top >= 0) {
            const int joined_left = std::min(left, first), joined_right = std::max(right, end);
            const int64_t joined_area =
                static_cast<int64_t>(joined_right - joined_left) * (y + 1 - top);
            const int64_t split_area = static_cast<int64_t>(right - left) * (bottom - top) +
                                       static_cast<int64_t>(end - first);
            // A band may only end at an all-zero row.
            if (y == bottom || joined_area - split_area < kContourCallPixels) {
                left = joined_left;
                right = joined_right;
                bottom = y + 1;
                continue;
            }
        }
        close_band();
        top = y;
        bottom = y + 1;
        left = first;
        right = end;
    }
    close_band();
    return bands;
}

// True when at least half of every eighth row holds foreground. The bands of
// such a mask cover nearly all of it, so it is traced whole and the row scan
// is saved; either way the contours are the same.
bool mostly_foreground_rows(const cv::Mat& mask) {
    int sampled = 0, occupied = 0;
    for (int y = 0; y < mask.rows; y += 8) {
        int first = 0, end = 0;
        row_extent(mask.ptr<uchar>(y), mask.cols, first, end);
        ++sampled;
        occupied += first != end ? 1 : 0;
    }
    return 2 * occupied >= sampled;
}

}  // namespace

ArmorDetector::ArmorDetector() : angle_threshold_rad(HORIZONTAL_ANGLE_THRESHOLD_RAD) {}

void ArmorDetector::detect(const cv::Mat& mask, const std::string& target_color,
                           std::vector<LightBar>& valid_light_bars,
                           std::vector<ArmorPlate>& armor_plates) {
    const std::vector<LightBar> initial_light_bars = extract_initial_light_bars(mask);
    if (initial_light_bars.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    std::vector<std::vector<cv::Point2f>> processed_boxes =
        merge_nearby_light_bars(initial_light_bars);
    if (processed_boxes.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    valid_light_bars = filter_valid_light_bars(std::move(processed_boxes));
    if (valid_light_bars.size() < 2) {
        armor_plates.clear();
        return;
    }
    armor_plates = pair_light_bars_to_armor(valid_light_bars, target_color);
}

std::vector<LightBar> ArmorDetector::extract_initial_light_bars(const cv::Mat& mask) {
    std::vector<LightBar> candidates;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    const bool plain_mask = mask.dims == 2 && mask.type() == CV_8UC1 && !mask.empty();
    if (!plain_mask || mostly_foreground_rows(mask)) {
        // Traced whole; any other kind of mask goes to cv::findContours as it
        // is, which throws for most.
        cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        add_candidates(contours, candidates);
        return candidates;
    }
    // cv::findContours lists contours bottom-most first, so tracing the bands
    // from the bottom up gives the whole mask's order; no band, no call.
    const std::vector<cv::Rect> bands = foreground_bands(mask);
    for (auto band = bands.rbegin(); band != bands.rend(); ++band) {
        cv::findContours(mask(*band), contours, hierarchy, cv::RETR_EXTERNAL,
                         cv::CHAIN_APPROX_SIMPLE, band->tl());
        add_candidates(contours, candidates);
    }
    return candidates;
}

std::vector<std::vector<cv::Point2f>> ArmorDetector::merge_nearby_light_bars(
    const std::vector<LightBar>& initial_light_bars) {
    const size_t count = initial_light_bars.size();
    std::vector<cv::Rect> rects;
    rects.reserve(count);
    int64_t size_sum = 0;
    for (const LightBar& candidate : initial_light_bars) {
        rects.push_back(cv::boundingRect(candidate.box));
        size_sum += std::max(std::max(rects.back().width, rects.back().height), 1);
    }

    // Only candidates whose upright rectangles overlap can pass the IoU test,
    // so the grid narrows each seed's search to rectangles sharing a cell.
    DetectionGrid grid;
    const int64_t cell_size = count > 0 ? size_sum / static_cast<int64_t>(count) : 1;
    const bool indexed = grid.build(rects, cell_size);

    std::vector<std::vector<cv::Point2f>> processed_boxes;
    processed_boxes.reserve(count);
    std::vector<char> visited(count, 0);
    std::vector<int> nearby_indices, neighbours;
    std::vector<cv::Point2f> all_points;

    for (size_t i = 0; i < count; ++i) {
        if (visited[i]) continue;
        nearby_indices.assign(1, static_cast<int>(i));
        const cv::Point2f center1 = initial_light_bars[i].center;
        const cv::Rect& b1 = rects[i];

        // Each candidate is tested against the seed alone, so the tests may run
        // in any order; the group lists its members ascending.
        auto joins_seed = [&](size_t j) {
            return !visited[j] &&
                   merge_distance(center1, initial_light_bars[j].center) <
                       NEARBY_LIGHT_BAR_THRESHOLD &&
                   calculate_iou(b1, rects[j]) > LIGHT_BAR_IOU_THRESHOLD;
        };
        if (indexed) {
            grid.query(b1, neighbours);
            for (int j : neighbours)
                if (static_cast<size_t>(j) > i && joins_seed(static_cast<size_t>(j)))
                    nearby_indices.push_back(j);
            std::sort(nearby_indices.begin() + 1, nearby_indices.end());
        } else {
            for (size_t j = i + 1; j < count; ++j)
                if (joins_seed(j)) nearby_indices.push_back(static_cast<int>(j));
        }
        for (size_t k = 1; k < nearby_indices.size(); ++k)
            visited[static_cast<size_t>(nearby_indices[k])] = 1;

        processed_boxes.push_back(merged_box_of(initial_light_bars, nearby_indices, all_points));
    }
    return processed_boxes;
}

double ArmorDetector::calculate_iou(const cv::Rect& b1, const cv::Rect& b2) {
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

std::vector<LightBar> ArmorDetector::filter_valid_light_bars(
    const std::vector<std::vector<cv::Point2f>>& processed_boxes) {
    return filter_valid_light_bars(std::vector<std::vector<cv::Point2f>>(processed_boxes));
}

std::vector<LightBar> ArmorDetector::filter_valid_light_bars(
    std::vector<std::vector<cv::Point2f>>&& processed_boxes) {
    std::vector<LightBar> valid_light_bars;
    valid_light_bars.reserve(processed_boxes.size());
    for (std::vector<cv::Point2f>& box : processed_boxes) {
        if (box.size() < 4) continue;
        const cv::Mat box_points(box);  // a header over the points, cheaper to pass twice
        const cv::RotatedRect rect = cv::minAreaRect(box_points);
        const cv::Point2f center = rect.center;
        const float width = rect.size.width;
        const float height = rect.size.height;
        const float length = std::max(width, height);
        const float bar_width = std::min(width, height);

        // The long side's direction: size.width measures the side at rect.angle.
        float main_angle = width > height ? rect.angle : rect.angle + 90.0f;
        main_angle = static_cast<float>(std::fmod(static_cast<double>(main_angle), 180.0));
        if (main_angle > 90.0f) main_angle -= 180.0f;
        if (main_angle < -90.0f) main_angle += 180.0f;
        const float main_angle_rad =
            static_cast<float>(static_cast<double>(main_angle) * 3.141592653589793 / 180.0);

        const float half_length = length * 0.5f;
        const float cos_angle = std::cos(main_angle_rad);
        const float sin_angle = std::sin(main_angle_rad);
        const cv::Point2f end1(center.x + half_length * cos_angle,
                               center.y + half_length * sin_angle);
        const cv::Point2f end2(center.x - half_length * cos_angle,
                               center.y - half_length * sin_angle);

        const float rect_area = width * height;
        const float contour_area = static_cast<float>(cv::contourArea(box_points));
        const float area_ratio = rect_area > 0.0f ? contour_area / rect_area : 0.0f;

        if (!(rect_area > 40.0f)) continue;
        if (!(static_cast<double>(area_ratio) > 0.4)) continue;
        if (!(std::fabs(main_angle_rad) > angle_threshold_rad)) continue;

        LightBar bar{};
        bar.center = center;
        bar.size = cv::Size2f(length, bar_width);
        bar.angle = main_angle;
        bar.angle_rad = main_angle_rad;
        bar.area = rect_area;
        bar.center_line = {end1, end2};
        bar.center_line_length = length;
        bar.box = std::move(box);  // last use: box_points is not read again
        valid_light_bars.push_back(std::move(bar));
    }
    return valid_light_bars;
}

std::vector<ArmorPlate> ArmorDetector::pair_light_bars_to_armor(
    const std::vector<LightBar>& light_bars, const std::string& target_color) {
    std::vector<ArmorPlate> armor_plates;
    const size_t count = light_bars.size();
    if (count < 2) return armor_plates;

    std::vector<PairingView> views;
    views.reserve(count);
    for (const LightBar& bar : light_bars) views.push_back(pairing_view(bar));

    // Index bar centres so each bar looks only at bars within its partner radius.
    bool indexed = std::all_of(views.begin(), views.end(), bar_fits_grid);
    DetectionGrid grid;
    float longest = 0.0f;
    if (indexed) {
        for (const PairingView& bar : views) longest = std::max(longest, bar.length);
        std::vector<cv::Rect> points;
        points.reserve(count);
        int64_t radius_sum = 0;
        for (const PairingView& bar : views) {
            points.emplace_back(static_cast<int>(std::floor(bar.center.x)),
                                static_cast<int>(std::floor(bar.center.y)), 1, 1);
            radius_sum += partner_radius(bar.length, longest);
        }
        // Cells of half a typical radius keep the scanned square close to the reach.
        indexed = grid.build(points, radius_sum / static_cast<int64_t>(2 * count));
    }

    std::vector<FoundPair> found;
    std::vector<char> used(count, 0);
    std::vector<int> neighbours;
    for (size_t i = 0; i < count; ++i) {
        if (used[i]) continue;
        const PairingView& lb1 = views[i];

        // The first acceptable partner in index order wins. The tests have no
        // side effects, so the grid's neighbours may be tested in any order.
        size_t partner = count;
        float partner_distance = 0.0f;
        auto consider = [&](size_t j) {
            float distance = 0.0f;
            if (j < partner && !used[j] && bars_form_plate(lb1, views[j], distance)) {
                partner = j;
                partner_distance = distance;
            }
        };
        if (indexed) {
            const int64_t radius = partner_radius(lb1.length, longest);
            const int64_t x0 = static_cast<int64_t>(std::floor(lb1.center.x)) - radius;
            const int64_t y0 = static_cast<int64_t>(std::floor(lb1.center.y)) - radius;
            const cv::Rect reach(static_cast<int>(x0), static_cast<int>(y0),
                                 static_cast<int>(2 * radius + 2),
                                 static_cast<int>(2 * radius + 2));
            grid.query(reach, neighbours);
            for (int j : neighbours)
                if (static_cast<size_t>(j) > i) consider(static_cast<size_t>(j));
        } else {
            for (size_t j = i + 1; j < count && partner == count; ++j) consider(j);
        }
        if (partner == count) continue;
        const float confidence =
            (light_bars[i].area + light_bars[partner].area) / (partner_distance + 1.0f);
        found.push_back(
            {static_cast<int>(i), static_cast<int>(partner), static_cast<double>(confidence)});
        used[i] = 1;
        used[partner] = 1;
    }

    // Best first. std::sort's moves depend only on the comparisons, so sorting
    // these records in the order the pairs were found puts plates of equal
    // confidence exactly where sorting the plates themselves would.
    std::sort(found.begin(), found.end(),
              [](const FoundPair& a, const FoundPair& b) { return a.confidence > b.confidence; });
    armor_plates.reserve(found.size());
    for (const FoundPair& f : found)
        armor_plates.push_back(make_plate(light_bars[static_cast<size_t>(f.first)],
                                          light_bars[static_cast<size_t>(f.second)], f.confidence,
                                          target_color));
    return armor_plates;
}

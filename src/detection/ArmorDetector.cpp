#include "ArmorDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "DetectionGrid.h"
#include "MaskRowScan.h"
#include "MinAreaRect.h"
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

// Bit-for-bit equality: rectangles equal so have the same corners.
bool same_bits(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    return std::memcmp(&a.center, &b.center, sizeof a.center) == 0 &&
           std::memcmp(&a.size, &b.size, sizeof a.size) == 0 &&
           std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0;
}

ArmorDetector::PairingView pairing_view(const LightBar& bar) {
    return {bar.center, bar.angle_rad, bar.center_line_length};
}

// Parallelism, spacing and length tests of one pair, in that order. On
// acceptance `distance` holds the centre distance used by the score.
bool bars_form_plate(const ArmorDetector::PairingView& lb1, const ArmorDetector::PairingView& lb2,
                     const PairingParams& limits, float& distance) {
    // A bar is an axis, not a direction: compare the angles modulo pi.
    constexpr float kPi = static_cast<float>(CV_PI);
    const float raw_diff = std::fabs(lb1.angle_rad - lb2.angle_rad);
    const float angle_diff = std::min(raw_diff, kPi - raw_diff);
    if (angle_diff > limits.angle_diff_threshold) return false;

    const float dx = lb2.center.x - lb1.center.x;
    const float dy = lb2.center.y - lb1.center.y;
    distance = std::sqrt(dx * dx + dy * dy);
    const float avg_length = (lb1.length + lb2.length) * 0.5f;
    const float distance_ratio = avg_length > 0.0f ? distance / avg_length : 0.0f;
    if (distance_ratio <= limits.distance_ratio_min || distance_ratio >= limits.distance_ratio_max)
        return false;

    const float length_diff_ratio =
        avg_length > 0.0f ? std::fabs(lb1.length - lb2.length) / avg_length : 0.0f;
    return !(length_diff_ratio > limits.length_diff_ratio);
}

// Beyond this many pixels from the origin a grid cell index could overflow;
// such coordinates never come from a camera mask, and fall back to all pairs.
constexpr float kMaxGridCoordinate = 1.0e7f;

bool bar_fits_grid(const ArmorDetector::PairingView& bar) {
    const float length = bar.length;
    return std::fabs(bar.center.x) < kMaxGridCoordinate &&
           std::fabs(bar.center.y) < kMaxGridCoordinate && length > 0.0f &&
           length < kMaxGridCoordinate;
}

}  // namespace

// How far pairing has to look for a bar's partner, from the pairing limits.
// The length test keeps a partner's length L2 within (2 + r) / (2 - r) of the
// bar's length L1 for a length ratio r below 2 (|L2 - L1| <= r (L1 + L2) / 2);
// for larger r any bar up to the longest may pair. The spacing test keeps the
// centre distance below distance_ratio_max / 2 times (L1 + L2).
ArmorDetector::PairingReach ArmorDetector::pairing_reach(const PairingParams& limits) {
    PairingReach reach;
    const double ratio = limits.length_diff_ratio;
    reach.bounded_length = ratio >= 0.0 && ratio < 2.0;
    reach.length_factor = reach.bounded_length ? (2.0 + ratio) / (2.0 - ratio) : 0.0;
    reach.spacing_factor = std::max(static_cast<double>(limits.distance_ratio_max), 0.0) * 0.5;
    reach.usable = std::isfinite(reach.spacing_factor) && std::isfinite(reach.length_factor);
    return reach;
}

// A partner must lie within this distance of a bar of length `length` (no bar
// is longer than `longest`). The extra margin covers float rounding; the
// exact tests still decide. Infinite or beyond the grid's range when the
// limits reach that far; the caller then compares all pairs.
double ArmorDetector::partner_radius(float length, float longest) const {
    const double partner_length = reach_.bounded_length
                                      ? std::min(static_cast<double>(length) * reach_.length_factor,
                                                 static_cast<double>(longest))
                                      : static_cast<double>(longest);
    const double reach = reach_.spacing_factor * (static_cast<double>(length) + partner_length);
    return std::ceil(reach * 1.0125) + 2.0;
}

// Bounds for a contour that provably fails the extraction tests, decided
// without fitting its rotated rectangle. Its upright bounding box encloses
// it, so the rotated rectangle's area is at most the box's; and a fill above
// f of an area above A needs a contour area above f * A. Both bounds keep a
// margin for rounding. Only sound for non-negative limits; otherwise no
// contour is rejected early.
ArmorDetector::CandidateBounds ArmorDetector::candidate_bounds(const LightBarParams& limits) {
    constexpr double kRoundingMargin = 0.99;
    const double area = limits.min_candidate_area;
    const double fill = limits.min_candidate_fill;
    CandidateBounds bounds;
    bounds.usable = area >= 0.0 && fill >= 0.0 && std::isfinite(area) && std::isfinite(fill);
    if (bounds.usable) {
        bounds.min_contour_area = fill * area * kRoundingMargin;
        bounds.min_box_area = area * kRoundingMargin;
        // A traced border lies within its upright box, so its area (rounded
        // to float, hence the slack) is no larger than the box's.
        bounds.box_passed_by_area = bounds.min_box_area * (1.0 + 0x1p-20);
    }
    return bounds;
}

bool ArmorDetector::cannot_be_candidate(const cv::Point* contour, int count,
                                        float contour_area) const {
    if (!bounds_.usable) return false;
    if (contour_area < bounds_.min_contour_area) return true;
    // Then the box is large enough without a look at every point; saying
    // "may be a candidate" is always safe, as the exact tests still decide.
    if (contour_area >= bounds_.box_passed_by_area) return false;
    // The corners are pixel centres, so the box spans max - min each way.
    int x_min = contour[0].x, x_max = x_min, y_min = contour[0].y, y_max = y_min;
    for (const cv::Point* p = contour; p != contour + count; ++p) {
        x_min = std::min(x_min, p->x);
        x_max = std::max(x_max, p->x);
        y_min = std::min(y_min, p->y);
        y_max = std::max(y_max, p->y);
    }
    const double box_area =
        (static_cast<double>(x_max) - x_min) * (static_cast<double>(y_max) - y_min);
    return box_area < bounds_.min_box_area;
}

namespace {

// Bands are stacked into one image for a single contour trace, where
// each extra band costs one zero row between bands; two bands are joined
// while the zero pixels that joining adds are about that few.
constexpr int64_t kBandJoinPixels = 512;

// Replaces `bands` with rectangles, top to bottom, that hold every non-zero
// pixel of a single-channel 8-bit mask, each bordered by all-zero rows above
// and below and all-zero columns to the sides within its rows. No contour
// crosses a band's edge, and tracing a band on its own sees the same zero
// surround as the whole mask.
// `rows` holds each of the `row_count` rows' extent.
void foreground_bands(const mask_rows::RowExtent* rows, int row_count,
                      std::vector<cv::Rect>& bands) {
    bands.clear();
    int top = -1, bottom = 0, left = 0, right = 0;  // the open band, rows [top, bottom)
    auto close_band = [&] {
        if (top >= 0) bands.emplace_back(left, top, right - left, bottom - top);
    };
    for (int y = 0; y < row_count; ++y) {
        const mask_rows::RowExtent row = rows[y];
        if (row.empty()) continue;
        if (top >= 0) {
            const int joined_left = std::min(left, row.first);
            const int joined_right = std::max(right, row.end);
            const int64_t joined_area =
                static_cast<int64_t>(joined_right - joined_left) * (y + 1 - top);
            const int64_t split_area = static_cast<int64_t>(right - left) * (bottom - top) +
                                       static_cast<int64_t>(row.end - row.first);
            // A band may only end at an all-zero row.
            if (y == bottom || joined_area - split_area < kBandJoinPixels) {
                left = joined_left;
                right = joined_right;
                bottom = y + 1;
                continue;
            }
        }
        close_band();
        top = y;
        bottom = y + 1;
        left = row.first;
        right = row.end;
    }
    close_band();
}

// What one more trace call costs, in pixels of its scan. Traced with
// cv::findContours, a call cost about 2.5 us more; ContourTracer's calls are
// cheaper, but lowering this measured no faster on the benchmark frames.
constexpr int64_t kContourCallPixels = 16000;

// Splits the bands into runs of consecutive bands, each traced by one call:
// `groups` gets the index of each run's first band. A run is as wide as its
// widest band, so a band joins the run above it only while the zero pixels
// that adds cost less than a call of its own.
void group_bands(const std::vector<cv::Rect>& bands, std::vector<size_t>& groups) {
    groups.clear();
    int64_t width = 0, height = 0;  // of the open run
    for (size_t k = 0; k < bands.size(); ++k) {
        const int64_t w = bands[k].width, h = bands[k].height;
        const int64_t joined = std::max(width, w) * (height + 1 + h);
        if (!groups.empty() && joined < width * height + kContourCallPixels + w * h) {
            width = std::max(width, w);
            height += 1 + h;
            continue;
        }
        groups.push_back(k);
        width = w;
        height = h;
    }
}

// True when at least half of every eighth row holds foreground. The bands of
// such a mask cover nearly all of it, so it is traced whole and the row scan
// is saved; either way the contours are the same.
bool mostly_foreground_rows(const cv::Mat& mask, const mask_rows::RowExtent* known_rows) {
    int sampled = 0, occupied = 0;
    for (int y = 0; y < mask.rows; y += 8) {
        const mask_rows::RowExtent row =
            known_rows ? known_rows[y] : mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
        ++sampled;
        occupied += row.empty() ? 0 : 1;
    }
    return 2 * occupied >= sampled;
}

}  // namespace

ArmorDetector::ArmorDetector(const DetectorParams& params)
    : params_(params),
      angle_threshold_rad(params.light_bars.angle_threshold_rad),
      bounds_(candidate_bounds(params.light_bars)),
      reach_(pairing_reach(params.pairing)),
      // Only overlapping rectangles have an IoU above a non-negative bound.
      merge_by_grid_(params.light_bars.merge_iou >= 0.0f) {}

void ArmorDetector::detect(const cv::Mat& mask, const std::string& target_color,
                           std::vector<LightBar>& valid_light_bars,
                           std::vector<ArmorPlate>& armor_plates) {
    find_candidates(mask, nullptr);
    run_stages(target_color, valid_light_bars, armor_plates);
}

namespace {

// The extents steer which bytes or bits are copied, so they must fit the mask.
void check_row_extents(const cv::Mat& mask, const std::vector<mask_rows::RowExtent>& row_extents) {
    if (mask.dims != 2 || mask.type() != CV_8UC1 || mask.empty())
        CV_Error(cv::Error::StsBadArg, "row extents need a non-empty single-channel 8-bit mask");
    if (row_extents.size() != static_cast<size_t>(mask.rows))
        CV_Error(cv::Error::StsBadSize, "one row extent per mask row is needed");
    for (const mask_rows::RowExtent& row : row_extents)
        if (row.first < 0 || row.first > row.end || row.end > mask.cols)
            CV_Error(cv::Error::StsOutOfRange, "a row extent lies outside the mask");
}

}  // namespace

void ArmorDetector::detect(const cv::Mat& mask,
                           const std::vector<mask_rows::RowExtent>& row_extents,
                           const std::string& target_color, std::vector<LightBar>& valid_light_bars,
                           std::vector<ArmorPlate>& armor_plates) {
    check_row_extents(mask, row_extents);
    find_candidates(mask, row_extents.data());
    run_stages(target_color, valid_light_bars, armor_plates);
}

void ArmorDetector::detect(const cv::Mat& mask, const MaskBits& rows,
                           const std::string& target_color, std::vector<LightBar>& valid_light_bars,
                           std::vector<ArmorPlate>& armor_plates) {
    check_row_extents(mask, rows.extents());
    if (rows.has_bits() && (rows.rows() != mask.rows || rows.cols() != mask.cols))
        CV_Error(cv::Error::StsBadSize, "the mask's bits need the mask's size");
    find_candidates(mask, rows.extents().data(), rows.has_bits() ? &rows : nullptr);
    run_stages(target_color, valid_light_bars, armor_plates);
}

void ArmorDetector::run_stages(const std::string& target_color,
                               std::vector<LightBar>& valid_light_bars,
                               std::vector<ArmorPlate>& armor_plates) {
    if (candidates_.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    merge_candidates();
    if (merged_.empty()) {
        valid_light_bars.clear();
        armor_plates.clear();
        return;
    }
    validate_merged(valid_light_bars);
    if (valid_light_bars.size() < 2) {
        armor_plates.clear();
        return;
    }
    pair_bars(valid_light_bars, target_color, armor_plates);
}

// ---------------------------------------------------------------- extraction

void ArmorDetector::find_candidates(const cv::Mat& mask, const mask_rows::RowExtent* known_rows,
                                    const MaskBits* bits) {
    candidates_.clear();
    const bool plain_mask = mask.dims == 2 && mask.type() == CV_8UC1 && !mask.empty();
    if (!plain_mask) {
        // Any other kind of mask goes to cv::findContours as it is, which
        // throws for most.
        cv::findContours(mask, contours_, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        for (const std::vector<cv::Point>& contour : contours_)
            add_candidate(contour.data(), static_cast<int>(contour.size()));
        return;
    }
    if (mostly_foreground_rows(mask, known_rows)) {
        const cv::Rect whole(0, 0, mask.cols, mask.rows);
        trace_candidates(mask, known_rows, bits, &whole, 1);
        return;
    }
    if (!known_rows) {  // the bands need every row's extent, and so does the tracer
        row_extents_.resize(static_cast<size_t>(mask.rows));
        for (int y = 0; y < mask.rows; ++y)
            row_extents_[static_cast<size_t>(y)] =
                mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
        known_rows = row_extents_.data();
    }
    // Contours come out bottom-most first, so tracing groups of
    // bands from the bottom up gives the whole mask's order; no band, no call.
    foreground_bands(known_rows, mask.rows, bands_);
    group_bands(bands_, band_groups_);
    for (size_t g = band_groups_.size(); g-- > 0;) {
        const size_t first = band_groups_[g];
        const size_t last = g + 1 < band_groups_.size() ? band_groups_[g + 1] : bands_.size();
        trace_candidates(mask, known_rows, bits, bands_.data() + first, last - first);
    }
}

// One trace over the bands stacked top to bottom, each starting at column 0,
// one all-zero row apart. Every band keeps an all-zero surround there as in
// the mask, so each contour is traced exactly as in the whole mask, only
// moved (and the tracer moves it back); and the stacking keeps the raster
// order in which contours are found, so they come out in the mask's order.
// Contours of components traced from their runs whose upright box already
// fails the box bound are left out by the tracer: cannot_be_candidate would
// reject them.
void ArmorDetector::trace_candidates(const cv::Mat& mask, const mask_rows::RowExtent* rows,
                                     const MaskBits* bits, const cv::Rect* bands,
                                     size_t band_count) {
    const double min_run_box_area = bounds_.usable ? bounds_.min_box_area : 0.0;
    if (bits)
        tracer_.trace_in_place(*bits, bands, band_count, min_run_box_area);
    else
        tracer_.trace_in_place(mask, bands, band_count, rows, min_run_box_area);
    for (size_t k = 0; k < tracer_.contour_count(); ++k) {
        const ContourTracer::ContourView contour = tracer_.contour(k);
        add_candidate(contour.points, contour.size);
    }
}

// Contours that pass the point-count, area and fill tests become candidates.
// The fits and areas are cv::minAreaRect's and cv::contourArea's own
// results, from MinAreaRectFit and contour_area.
void ArmorDetector::add_candidate(const cv::Point* contour, int count) {
    if (count < std::max(params_.light_bars.min_contour_points, 0)) return;
    const float contour_area = static_cast<float>(::contour_area(contour, count));
    if (cannot_be_candidate(contour, count, contour_area)) return;
    cv::RotatedRect rect = fit_.fit(contour, count);
    const float rect_area = rect.size.width * rect.size.height;
    // The quotient is a float; widening it before the comparison with the
    // (double) fill limit is deliberate.
    if (!(rect_area > params_.light_bars.min_candidate_area)) return;
    const float fill_ratio = contour_area / rect_area;
    if (!(static_cast<double>(fill_ratio) > params_.light_bars.min_candidate_fill)) return;
    Candidate candidate;
    candidate.rect = rect;
    candidate.area = rect_area;
    rotated_rect_points(rect, candidate.box.data());
    candidate.box_from_rect = true;
    candidates_.push_back(candidate);
}

std::vector<LightBar> ArmorDetector::extract_initial_light_bars(const cv::Mat& mask) {
    find_candidates(mask, nullptr);
    std::vector<LightBar> bars(candidates_.size());
    for (size_t k = 0; k < bars.size(); ++k) {
        const Candidate& candidate = candidates_[k];
        bars[k].center = candidate.rect.center;
        bars[k].size = candidate.rect.size;
        bars[k].angle = candidate.rect.angle;
        bars[k].area = candidate.area;
        bars[k].box.assign(candidate.box.begin(), candidate.box.end());
    }
    return bars;
}

// ---------------------------------------------------------------- merging

// Indexes the candidates' upright rectangles; false when every pair must be compared.
bool ArmorDetector::index_candidates() {
    rects_.clear();
    int64_t size_sum = 0;
    for (const Candidate& candidate : candidates_) {
        rects_.push_back(bounding_rect(candidate.box.data(), 4));
        size_sum += std::max(std::max(rects_.back().width, rects_.back().height), 1);
    }
    if (!merge_by_grid_) return false;
    // Only candidates whose upright rectangles overlap can pass the IoU test,
    // so the grid narrows each seed's search to rectangles sharing a cell.
    const int64_t count = static_cast<int64_t>(candidates_.size());
    return grid_.build(rects_, count > 0 ? size_sum / count : 1);
}

// group_ = seed i and, ascending, the unvisited candidates that join it.
void ArmorDetector::gather_group(size_t i, bool indexed) {
    const std::vector<char>& visited = flags_;
    group_.assign(1, static_cast<int>(i));
    const cv::Point2f center1 = candidates_[i].rect.center;
    const cv::Rect& b1 = rects_[i];

    // Each candidate is tested against the seed alone, so the tests may run
    // in any order; the group lists its members ascending.
    auto joins_seed = [&](size_t j) {
        return !visited[j] &&
               merge_distance(center1, candidates_[j].rect.center) <
                   params_.light_bars.merge_distance &&
               calculate_iou(b1, rects_[j]) > params_.light_bars.merge_iou;
    };
    if (indexed) {
        // A candidate spanning several cells comes once per cell.
        grid_.for_each_row_upwards(b1, [&](const int* first, const int* last) {
            for (const int* j = first; j != last; ++j)
                if (static_cast<size_t>(*j) > i && joins_seed(static_cast<size_t>(*j)))
                    group_.push_back(*j);
        });
        std::sort(group_.begin() + 1, group_.end());
        group_.erase(std::unique(group_.begin() + 1, group_.end()), group_.end());
    } else {
        for (size_t j = i + 1; j < candidates_.size(); ++j)
            if (joins_seed(j)) group_.push_back(static_cast<int>(j));
    }
}

// The box around group_'s corners. A lone candidate is refitted from its
// own corners, read in place; when that fit's corners come out as the very
// same bits, validation's fit of them is this fit again. A refit that gives
// back the rectangle a candidate's corners were made from has those corners.
void ArmorDetector::add_group_box() {
    merged_.emplace_back();
    MergedBox& merged = merged_.back();
    if (group_.size() == 1) {
        const Candidate& candidate = candidates_[static_cast<size_t>(group_[0])];
        const Corners& own = candidate.box;
        const cv::RotatedRect rect = fit_.fit(own.data(), 4);
        if (candidate.box_from_rect && same_bits(rect, candidate.rect))
            merged.box = own;
        else
            rotated_rect_points(rect, merged.box.data());
        merged.fit_known = std::memcmp(merged.box.data(), own.data(), sizeof own) == 0;
        merged.fit = rect;
        return;
    }
    all_points_.clear();
    for (int index : group_) {
        const Corners& box = candidates_[static_cast<size_t>(index)].box;
        all_points_.insert(all_points_.end(), box.begin(), box.end());
    }
    rotated_rect_points(fit_.fit(all_points_.data(), static_cast<int>(all_points_.size())),
                        merged.box.data());
    merged.fit_known = false;
}

void ArmorDetector::merge_candidates() {
    const bool indexed = index_candidates();
    merged_.clear();
    std::vector<char>& visited = flags_;
    visited.assign(candidates_.size(), 0);
    for (size_t i = 0; i < candidates_.size(); ++i) {
        if (visited[i]) continue;
        gather_group(i, indexed);
        for (size_t k = 1; k < group_.size(); ++k) visited[static_cast<size_t>(group_[k])] = 1;
        add_group_box();
    }
}

std::vector<std::vector<cv::Point2f>> ArmorDetector::merge_nearby_light_bars(
    const std::vector<LightBar>& initial_light_bars) {
    candidates_.clear();
    for (const LightBar& bar : initial_light_bars) {
        CV_Assert(bar.box.size() == 4);  // every candidate carries its rectangle's four corners
        Candidate candidate;
        candidate.rect = cv::RotatedRect(bar.center, bar.size, bar.angle);
        candidate.area = bar.area;
        std::copy(bar.box.begin(), bar.box.end(), candidate.box.begin());
        candidate.box_from_rect = false;
        candidates_.push_back(candidate);
    }
    merge_candidates();
    std::vector<std::vector<cv::Point2f>> boxes;
    boxes.reserve(merged_.size());
    for (const MergedBox& merged : merged_)
        boxes.emplace_back(merged.box.begin(), merged.box.end());
    return boxes;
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

// ---------------------------------------------------------------- validation

bool ArmorDetector::validate_box(const cv::Point2f* points, int count, const cv::RotatedRect& rect,
                                 LightBar& bar) {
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

    const float rect_area = width * height;
    const float contour_area = static_cast<float>(::contour_area(points, count));
    const float area_ratio = rect_area > 0.0f ? contour_area / rect_area : 0.0f;

    if (!(rect_area > params_.light_bars.min_bar_area)) return false;
    if (!(static_cast<double>(area_ratio) > params_.light_bars.min_bar_fill)) return false;
    if (!(std::fabs(main_angle_rad) > angle_threshold_rad)) return false;

    // The ends are only needed for kept bars; they depend on nothing the tests read.
    const float half_length = length * 0.5f;
    const float cos_angle = std::cos(main_angle_rad);
    const float sin_angle = std::sin(main_angle_rad);
    const cv::Point2f ends[2] = {
        {center.x + half_length * cos_angle, center.y + half_length * sin_angle},
        {center.x - half_length * cos_angle, center.y - half_length * sin_angle}};

    // Every field is assigned, so a record reused from an earlier frame reads
    // exactly like a fresh one; assign keeps the vectors' storage.
    bar.center = center;
    bar.size = cv::Size2f(length, bar_width);
    bar.angle = main_angle;
    bar.angle_rad = main_angle_rad;
    bar.area = rect_area;
    bar.center_line.assign(ends, ends + 2);
    bar.center_line_length = length;
    bar.box.assign(points, points + count);
    return true;
}

// Fills the caller's vector in place: its records (and their point storage)
// are reused, so a steady scene validates without allocating.
void ArmorDetector::validate_merged(std::vector<LightBar>& valid_light_bars) {
    size_t kept = 0;
    for (const MergedBox& merged : merged_) {
        if (kept == valid_light_bars.size()) valid_light_bars.emplace_back();
        const Corners& box = merged.box;
        const int count = static_cast<int>(box.size());
        const cv::RotatedRect rect = merged.fit_known ? merged.fit : fit_.fit(box.data(), count);
        if (validate_box(box.data(), count, rect, valid_light_bars[kept])) ++kept;
    }
    valid_light_bars.resize(kept);
}

std::vector<LightBar> ArmorDetector::filter_valid_light_bars(
    const std::vector<std::vector<cv::Point2f>>& processed_boxes) {
    std::vector<LightBar> valid_light_bars;
    LightBar bar{};
    for (const std::vector<cv::Point2f>& box : processed_boxes) {
        if (box.size() < static_cast<size_t>(std::max(params_.light_bars.min_box_points, 0)))
            continue;
        const int count = static_cast<int>(box.size());
        if (validate_box(box.data(), count, fit_.fit(box.data(), count), bar))
            valid_light_bars.push_back(bar);
    }
    return valid_light_bars;
}

// ---------------------------------------------------------------- pairing

// Indexes the bar centres so each bar looks only at bars within its partner
// radius; false when every pair must be compared. `longest` gets the longest bar.
bool ArmorDetector::index_bars(const std::vector<PairingView>& views, float& longest) {
    longest = 0.0f;
    if (!reach_.usable || !std::all_of(views.begin(), views.end(), bar_fits_grid)) return false;
    for (const PairingView& bar : views) longest = std::max(longest, bar.length);
    rects_.clear();
    double radius_sum = 0.0;
    for (const PairingView& bar : views) {
        const double radius = partner_radius(bar.length, longest);
        if (!(radius < kMaxGridCoordinate)) return false;
        rects_.emplace_back(static_cast<int>(std::floor(bar.center.x)),
                            static_cast<int>(std::floor(bar.center.y)), 1, 1);
        radius_sum += radius;
    }
    // Cells of half a typical radius keep the scanned square close to the reach.
    const double count = static_cast<double>(views.size());
    return grid_.build(rects_, static_cast<int64_t>(radius_sum / (2.0 * count)));
}

// The first acceptable unused partner j > i in index order, or views.size().
// The tests have no side effects, so the grid's neighbours may be tested in
// any order, each only while it could still beat the best partner so far.
// Bars come in contour order, bottom-most first, so the bars just after i
// mostly lie beside or above it: searching the grid's rows from the bottom
// up finds a small partner early, and the later rows hold few bars below it.
size_t ArmorDetector::find_partner(const std::vector<PairingView>& views, size_t i, bool indexed,
                                   float longest, float& partner_distance) {
    const std::vector<char>& used = flags_;
    const size_t count = views.size();
    const PairingView& lb1 = views[i];
    size_t partner = count;
    auto accepts = [&](size_t j) {
        float distance = 0.0f;
        if (used[j] || !bars_form_plate(lb1, views[j], params_.pairing, distance)) return false;
        partner = j;
        partner_distance = distance;
        return true;
    };
    if (indexed) {
        const int64_t radius = static_cast<int64_t>(partner_radius(lb1.length, longest));
        const int64_t x0 = static_cast<int64_t>(std::floor(lb1.center.x)) - radius;
        const int64_t y0 = static_cast<int64_t>(std::floor(lb1.center.y)) - radius;
        const cv::Rect reach(static_cast<int>(x0), static_cast<int>(y0),
                             static_cast<int>(2 * radius + 2), static_cast<int>(2 * radius + 2));
        grid_.for_each_row_upwards(reach, [&](const int* first, const int* last) {
            for (const int* j = first; j != last; ++j) {
                const size_t k = static_cast<size_t>(*j);
                if (k > i && k < partner) accepts(k);
            }
        });
    } else {
        for (size_t j = i + 1; j < count; ++j)
            if (accepts(j)) break;
    }
    return partner;
}

// Overwrites the caller's plates in place, every field assigned, so their
// strings and bar copies keep their storage from frame to frame.
void ArmorDetector::write_plates(const std::vector<LightBar>& light_bars,
                                 const std::string& target_color,
                                 std::vector<ArmorPlate>& armor_plates) const {
    // The colour is copied first: it may name a plate's own string.
    const std::string color = target_color;
    armor_plates.resize(found_.size());
    for (size_t k = 0; k < found_.size(); ++k) {
        const LightBar& lb1 = light_bars[static_cast<size_t>(found_[k].first)];
        const LightBar& lb2 = light_bars[static_cast<size_t>(found_[k].second)];
        ArmorPlate& plate = armor_plates[k];
        plate.color = color;
        plate.center =
            cv::Point2f((lb1.center.x + lb2.center.x) * 0.5f, (lb1.center.y + lb2.center.y) * 0.5f);
        plate.confidence = found_[k].confidence;
        plate.pair.first = lb1;
        plate.pair.second = lb2;
        plate.corners_2d.clear();
    }
}

void ArmorDetector::pair_bars(const std::vector<LightBar>& light_bars,
                              const std::string& target_color,
                              std::vector<ArmorPlate>& armor_plates) {
    const size_t count = light_bars.size();
    if (count < 2) {
        armor_plates.clear();
        return;
    }
    views_.clear();
    for (const LightBar& bar : light_bars) views_.push_back(pairing_view(bar));
    float longest = 0.0f;
    const bool indexed = index_bars(views_, longest);

    found_.clear();
    std::vector<char>& used = flags_;
    used.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        if (used[i]) continue;
        float partner_distance = 0.0f;
        const size_t partner = find_partner(views_, i, indexed, longest, partner_distance);
        if (partner == count) continue;
        const float confidence =
            (light_bars[i].area + light_bars[partner].area) / (partner_distance + 1.0f);
        found_.push_back(
            {static_cast<int>(i), static_cast<int>(partner), static_cast<double>(confidence)});
        used[i] = 1;
        used[partner] = 1;
    }

    // Best first. std::sort's moves depend only on the comparisons, so sorting
    // these records in the order the pairs were found puts plates of equal
    // confidence exactly where sorting the plates themselves would.
    std::sort(found_.begin(), found_.end(),
              [](const FoundPair& a, const FoundPair& b) { return a.confidence > b.confidence; });
    write_plates(light_bars, target_color, armor_plates);
}

std::vector<ArmorPlate> ArmorDetector::pair_light_bars_to_armor(
    const std::vector<LightBar>& light_bars, const std::string& target_color) {
    std::vector<ArmorPlate> armor_plates;
    pair_bars(light_bars, target_color, armor_plates);
    return armor_plates;
}

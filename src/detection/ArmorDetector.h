#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ContourTracer.h"
#include "DetectionRecords.h"
#include "DetectorParams.h"
#include "DetectionGrid.h"
#include "MaskBits.h"
#include "MaskRowScan.h"
#include "MinAreaRect.h"

class ArmorDetector {
public:
    explicit ArmorDetector(const DetectorParams& params = DetectorParams());

    const DetectorParams& params() const { return params_; }

    // Overwrites both outputs: validated bars in box order, plates best first.
    void detect(const cv::Mat& mask, const std::string& target_color,
                std::vector<LightBar>& valid_light_bars, std::vector<ArmorPlate>& armor_plates);

    // The same, for a producer that already knows where each mask row holds
    // non-zero bytes, so the mask is not scanned for them: row_extents[y]
    // must contain every non-zero column of row y (as mask_rows::row_extent
    // reports them, or wider, e.g. rounded out to whole words; an empty
    // extent for an all-zero row). Then the result is exactly that of the
    // overload above; an extent that misses a non-zero byte loses or changes
    // contours. Throws cv::Exception when the mask is not 8-bit
    // single-channel, or the extents do not fit it.
    void detect(const cv::Mat& mask, const std::vector<mask_rows::RowExtent>& row_extents,
                const std::string& target_color, std::vector<LightBar>& valid_light_bars,
                std::vector<ArmorPlate>& armor_plates);

    // The same with the rows as ImagePreprocessor::process_frame gives them
    // in a MaskBits: their extents, as above, and when it has them the rows'
    // bits, which the contours are then traced from without reading the
    // mask; the bits must be exactly the mask's within each extent. Throws
    // cv::Exception as above, and when the bits are not the mask's size.
    void detect(const cv::Mat& mask, const MaskBits& rows, const std::string& target_color,
                std::vector<LightBar>& valid_light_bars, std::vector<ArmorPlate>& armor_plates);

private:
    friend class ArmorDetectorTestPeer;  // tests reach the stages one by one

    std::vector<LightBar> extract_initial_light_bars(const cv::Mat& mask);
    std::vector<std::vector<cv::Point2f>> merge_nearby_light_bars(
        const std::vector<LightBar>& initial_light_bars);
    std::vector<LightBar> filter_valid_light_bars(
        const std::vector<std::vector<cv::Point2f>>& processed_boxes);
    std::vector<ArmorPlate> pair_light_bars_to_armor(const std::vector<LightBar>& light_bars,
                                                     const std::string& target_color);
    double calculate_iou(const cv::Rect& b1, const cv::Rect& b2);

    // The stages as detect runs them: each reads and fills the scratch
    // buffers below (or the caller's vectors) so that a steady stream of
    // frames reuses their storage instead of allocating per frame. The
    // functions above wrap these for the tests.
    using Corners = std::array<cv::Point2f, 4>;
    // A candidate bar without heap storage: its rotated rectangle, area and corners.
    struct Candidate {
        cv::RotatedRect rect;
        float area;
        Corners box;
        // True when box is rotated_rect_points(rect), as for candidates made
        // from contours; a caller's bars may carry any four corners.
        bool box_from_rect;
    };
    // A merged box and, when known, the rotated rectangle a fit of its own
    // corners gives: a lone candidate refitted to the very corners it came
    // from needs no second fit of the same points.
    struct MergedBox {
        Corners box;
        bool fit_known;
        cv::RotatedRect fit;
    };
    // The stages after extraction, from candidates_ to the caller's vectors.
    void run_stages(const std::string& target_color, std::vector<LightBar>& valid_light_bars,
                    std::vector<ArmorPlate>& armor_plates);
    // Fills candidates_; `known_rows` (may be null) holds every row's
    // extent, and `bits` (may be null) the rows' bits to trace instead of
    // the mask.
    void find_candidates(const cv::Mat& mask, const mask_rows::RowExtent* known_rows,
                         const MaskBits* bits = nullptr);
    // Traces `bands` stacked into one image, the contours left in tracer_
    // in the mask's coordinates, from `bits` when not null, else from the
    // mask's bytes within the extents `rows`; then adds their candidates.
    void trace_candidates(const cv::Mat& mask, const mask_rows::RowExtent* rows,
                          const MaskBits* bits, const cv::Rect* bands, size_t band_count);
    // Appends the contour's candidate, if it is one.
    void add_candidate(const cv::Point* contour, int count);
    void merge_candidates();  // candidates_ -> merged_
    bool index_candidates();
    void gather_group(size_t seed, bool indexed);
    void add_group_box();  // merged_ += the box around group_
    void validate_merged(std::vector<LightBar>& valid_light_bars);  // merged_ -> bars
    // Validates one box of `count` points, whose fit is `rect`, into `bar`;
    // false, leaving `bar` untouched, when the box fails a test.
    bool validate_box(const cv::Point2f* points, int count, const cv::RotatedRect& rect,
                      LightBar& bar);
    void pair_bars(const std::vector<LightBar>& light_bars, const std::string& target_color,
                   std::vector<ArmorPlate>& armor_plates);

public:
    // What pairing reads of a validated bar, packed so the neighbour scan
    // stays in cache.
    struct PairingView {
        cv::Point2f center;
        float angle_rad;
        float length;
    };

private:
    // An accepted pair before it becomes a plate: ranking moves these small
    // records instead of whole plates.
    struct FoundPair {
        int first, second;
        double confidence;
    };
    bool index_bars(const std::vector<PairingView>& views, float& longest);
    size_t find_partner(const std::vector<PairingView>& views, size_t i, bool indexed,
                        float longest, float& partner_distance);
    void write_plates(const std::vector<LightBar>& light_bars, const std::string& target_color,
                      std::vector<ArmorPlate>& armor_plates) const;

    // Numbers the fast paths derive from the parameters at construction.
    struct CandidateBounds {
        bool usable = false;  // false: no contour is rejected before its fit
        double min_contour_area = 0.0;
        double min_box_area = 0.0;
        double box_passed_by_area = 0.0;  // a contour area from which the box test passes
    };
    struct PairingReach {
        bool usable = false;  // false: pairing compares all pairs
        bool bounded_length = false;
        double length_factor = 0.0;   // partner length / bar length, at most
        double spacing_factor = 0.0;  // centre distance / (sum of lengths), below
    };
    static CandidateBounds candidate_bounds(const LightBarParams& limits);
    static PairingReach pairing_reach(const PairingParams& limits);
    bool cannot_be_candidate(const cv::Point* contour, int count, float contour_area) const;
    double partner_radius(float length, float longest) const;

    DetectorParams params_;
    float angle_threshold_rad;
    CandidateBounds bounds_;
    PairingReach reach_;
    bool merge_by_grid_;

    // Scratch, overwritten by every call; no result carries over between frames.
    ContourTracer tracer_;
    std::vector<std::vector<cv::Point>> contours_;
    MinAreaRectFit fit_;
    std::vector<mask_rows::RowExtent> row_extents_;  // when the caller has none
    std::vector<cv::Rect> bands_;
    std::vector<size_t> band_groups_;  // first band of each run traced by one call
    std::vector<Candidate> candidates_;
    std::vector<MergedBox> merged_;
    std::vector<cv::Rect> rects_;
    std::vector<char> flags_;
    std::vector<int> group_;
    std::vector<cv::Point2f> all_points_;
    DetectionGrid grid_;
    std::vector<PairingView> views_;
    std::vector<FoundPair> found_;
};

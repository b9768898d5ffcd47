#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "MaskBits.h"
#include "MaskRowScan.h"

// The outer contours of a single-channel 8-bit image, the same points in the
// same order as cv::findContours(image, contours, cv::RETR_EXTERNAL,
// cv::CHAIN_APPROX_SIMPLE) gives them: any non-zero pixel is foreground,
// borders are followed 8-connected, straight runs keep only their ends, and
// anything inside a hole of an outer contour is left out.
//
// It is the same border following, without the call's fixed costs (a padded
// copy, a thresholding pass, sequence storage and its conversion), which
// outweigh the tracing itself on the small images detection hands it. The
// working copy is one bit per pixel, so loading and scanning it take 64
// pixels a step. Most components are one run per row (lamps, bars, specks);
// their borders follow from the runs' ends, a few steps per row instead of
// one per border pixel, and only the other components are followed pixel by
// pixel. The working copy and the point storage are kept between calls, so
// one tracer must not be shared between threads.
class ContourTracer {
public:
    // With `from_runs` false every border is followed pixel by pixel: the
    // plain form the run path is checked against.
    explicit ContourTracer(bool from_runs = true) : from_runs_(from_runs) {}

    // Replaces `contours`, reusing its storage. Throws cv::Exception unless
    // `image` is a 2-D CV_8UC1 image.
    void trace(const cv::Mat& image, std::vector<std::vector<cv::Point>>& contours);

    // The contours of an image that is never built: `bands` (rectangles
    // inside `image`, none empty) stacked in the order given, each at column
    // 0, the stack as wide as the widest band, zero to the right of narrower
    // ones and one all-zero row between two bands. Points are in that stacked
    // image's coordinates. `row_extents`, when not null, holds for each row
    // of `image` an extent that contains every non-zero byte of the row (as
    // mask_rows::row_extent reports them, or wider); the bytes outside are
    // then taken as zero without being read. Throws cv::Exception for a band
    // outside `image`.
    void trace_stacked(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                       std::vector<std::vector<cv::Point>>& contours,
                       const mask_rows::RowExtent* row_extents = nullptr);

    // The same for a mask given by its rows' bits and extents (`rows` must
    // have them: MaskBits::has_bits), bands inside the mask; the same
    // contours as tracing the mask's bytes with the extents. The bits are
    // copied word by word, never a pixel at a time. Throws cv::Exception
    // for a band outside the mask or rows without bits.
    void trace_stacked(const MaskBits& rows, const cv::Rect* bands, size_t band_count,
                       std::vector<std::vector<cv::Point>>& contours);

    // The two trace_stacked forms with the contours left in the tracer's own
    // store, read in place through contour_count and contour, and with
    // their points in the coordinates of `image` (or of the mask `rows`),
    // each moved back by its band's place in the stack. A component that is
    // traced from its runs and whose pixel centres' upright box has an area
    // below `min_run_box_area` leaves no contour: it is still traced, so
    // nothing else changes. Throws as trace_stacked.
    void trace_in_place(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                        const mask_rows::RowExtent* row_extents, double min_run_box_area = 0.0);
    void trace_in_place(const MaskBits& rows, const cv::Rect* bands, size_t band_count,
                        double min_run_box_area = 0.0);

    // The last in-place call's contours, in the order trace_stacked lists
    // them; valid until the next call.
    struct ContourView {
        const cv::Point* points;
        int size;
    };
    size_t contour_count() const { return ends_.size(); }
    ContourView contour(size_t k) const {
        const size_t found = ends_.size() - 1 - k;  // listed last found first
        const size_t first = found == 0 ? 0 : ends_[found - 1];
        return {points_.data() + first, static_cast<int>(ends_[found] - first)};
    }

    // How many of the last call's contours came from runs.
    size_t contours_from_runs() const { return contours_from_runs_; }

private:
    // The working copy is three bit planes over the image with one
    // background pixel around it (padded rows and columns), each padded row
    // words_ words, bit x of a row's words standing for padded column x:
    // foreground (any non-zero pixel); marked (a pixel on a traced border);
    // and right (a marked pixel whose right neighbour is background, as
    // following finds it). Marks are only set on foreground pixels.
    static constexpr int kBlock = 64;  // pixels per word

    // Both sources, into the store: `in_place` puts the points in the
    // source's coordinates, else in the stack's.
    void trace_image(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                     const mask_rows::RowExtent* row_extents, bool in_place);
    void trace_rows(const MaskBits& rows, const cv::Rect* bands, size_t band_count, bool in_place);
    // The copy is written band by band, each band just before the scan of
    // its rows.
    void size_up(const cv::Rect* bands, size_t band_count);
    // Both trace_stacked forms: `load_band(band, y)` writes a band's rows
    // from padded row y on, as load_band does.
    template <typename LoadBand>
    void trace_loaded(const cv::Rect* bands, size_t band_count, bool in_place,
                      LoadBand load_band);
    // Copies the contours of the store out, listed last found first.
    void copy_out(std::vector<std::vector<cv::Point>>& contours) const;
    // Clears what loading and tracing the band from padded row y wrote.
    void clear_band(const cv::Rect& band, size_t y);
    void load_band(const cv::Mat& image, const cv::Rect& band,
                   const mask_rows::RowExtent* row_extents, size_t y);
    void load_band_bits(const MaskBits& rows, const cv::Rect& band, size_t y);
    // Starts a contour at each pixel of padded row y that begins one.
    void scan_row(int y);
    // Traces the outer border starting at padded column x of row y: from the
    // runs when the component is one run per row, else by following.
    void trace_from(int y, int x);
    // The border of the component whose top-left pixel is at padded (x, y),
    // when each of its rows is one run (no contour when its box is below
    // min_run_box_area_): returns false, having written nothing, for any
    // other component.
    bool trace_runs(int y, int x);
    // Follows the outer border starting at padded (x, y), marking it and
    // appending its points to points_.
    void follow(int y, int x);
    // Room for `count` more points in points_.
    void reserve_points(size_t count);
    // The kBlock foreground bits of padded row y from column x on.
    uint64_t foreground_from(int y, int x) const;
    void mark(size_t bit, bool right) {
        marked_[bit / kBlock] |= uint64_t{1} << (bit % kBlock);
        right_[bit / kBlock] |= uint64_t{right} << (bit % kBlock);
    }

    bool from_runs_ = true;
    // Padded pixel (x, y) of the band being scanned is point origin_ + (x, y).
    cv::Point origin_{-1, -1};
    double min_run_box_area_ = 0.0;  // see trace_in_place
    int width_ = 0;  // of the padded copy: one background pixel around the image
    int height_ = 0;
    size_t words_ = 0;  // per padded row, one more than its pixels need
    std::vector<uint64_t> foreground_, marked_, right_;
    // True when the planes are all zero, as every call leaves them: each band
    // is cleared after its scan, so the next load needs no clearing of its
    // own. False after a call ended early, by an exception while tracing.
    bool planes_clear_ = true;
    // One component's runs, top row first: padded columns, both ends inside;
    // at least one slot per padded row.
    struct Run {
        int first = 0, last = 0;
    };
    std::vector<Run> runs_;
    size_t contours_from_runs_ = 0;
    // Per padded row, the columns [first, end) that may hold foreground.
    struct Span {
        int first = 0, end = 0;
    };
    std::vector<Span> spans_;
    // Every contour's points, one after another, in the first used_ slots;
    // the rest is room to grow, kept between calls.
    std::vector<cv::Point> points_;
    size_t used_ = 0;
    std::vector<size_t> ends_;  // one past each contour's last point in points_
    std::vector<cv::Point> back_points_;  // the follower's second walk, last point first
};

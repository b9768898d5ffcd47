#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "PixelStamp.h"
#include "StampCache.h"

// Draws circle outlines and straight lines pixel-identical to
//   cv::circle(frame, center, radius, color, thickness, cv::LINE_8, 0)
//   cv::line(frame, from, to, color, thickness, cv::LINE_8, 0)
// from cached stamps. With whole-pixel positions these calls paint the same
// pixels relative to the centre (circle) or the start point (line) wherever
// they are drawn, as long as nothing is clipped: a circle's pixels depend
// only on radius and thickness, a line's on its extent (to - from) and
// thickness. Each stamp is drawn once by OpenCV itself on a scratch canvas.
// Shapes near or past the frame border, large shapes, thicknesses beyond
// kMaxThickness and frames that are not 8-bit with 1 or 3 channels go to
// OpenCV unchanged.
//
// Thread-safe: one mutex guards the cache for the whole of a stamped draw.
class ShapeStamper {
public:
    static constexpr size_t kDefaultCapacity = 4096;
    static constexpr int kMaxExtent = 255;  // radius, or |dx| and |dy| of a line
    static constexpr int kMaxThickness = 16;

    explicit ShapeStamper(size_t capacity = kDefaultCapacity);
    ShapeStamper(const ShapeStamper&) = delete;
    ShapeStamper& operator=(const ShapeStamper&) = delete;

    // Each returns true when the shape was painted from a stamp, false when
    // it was handed to OpenCV (whose exceptions pass through unchanged).
    bool circle(cv::Mat& frame, cv::Point center, int radius, const cv::Scalar& color,
                int thickness);
    bool line(cv::Mat& frame, cv::Point from, cv::Point to, const cv::Scalar& color, int thickness);
    // Closed outlines, one after another: `vertices` holds them back to back,
    // outline k taking the next `outline_sizes[k]` points. Each gets lines
    // from each vertex to the next and from the last back to the first, as
    // line() draws them and in that order, all under one lock.
    void closed_outlines(cv::Mat& frame, const std::vector<cv::Point>& vertices,
                         const std::vector<size_t>& outline_sizes, const cv::Scalar& color,
                         int thickness);

    size_t cached_stamps() const;
    // Drops every cached stamp, so a run (a fuzz input) can start from none
    // and leave none behind; drawing renders them again as needed.
    void clear_cache();

    // The process-wide instance the overlays draw with.
    static ShapeStamper& shared();

private:
    enum class Shape : uint64_t { kCircle = 1, kLine = 2, kClippedLine = 3 };

    // These two leave the locking to their callers.
    // The stamp for `key`, rendered by `render` on first use; valid until
    // the next call, which may empty the cache.
    template <typename Render>
    const PixelStamp& cached(uint64_t key, Render render);
    // Paints the stamp for `key`, rendered by `render` on first use, at the
    // anchor; false (frame untouched) when it cannot be used there.
    template <typename Render>
    bool paint_cached(cv::Mat& frame, uint64_t key, cv::Point anchor,
                      const PixelStamp::Colour& colour, Render render);
    // `colour` is `color` converted, made once by the caller for many lines;
    // `stampable` tells whether the frame and thickness allow stamps at all.
    bool draw_line(cv::Mat& frame, cv::Point from, cv::Point to, const cv::Scalar& color,
                   const PixelStamp::Colour& colour, int thickness, bool stampable);

    // A line whose pixels (`box`, relative to `from`) cross the frame's
    // border: painted from a stamp of the line drawn against the same
    // borders; false (frame untouched) when it crosses both borders of an
    // axis. `box` is a copy: making room may drop the stamp it came from.
    bool draw_clipped_line(cv::Mat& frame, cv::Point from, cv::Point extent, int thickness,
                           cv::Rect box, const PixelStamp::Colour& colour);

    // `clip` (at most 24 bits) tells apart stamps of one shape drawn against different borders.
    static uint64_t key_of(Shape shape, int a, int b, int thickness, uint64_t clip = 0);

    mutable std::mutex mutex_;
    StampCache stamps_;
};

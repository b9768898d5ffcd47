#include "ShapeStamper.h"

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "BorderAxis.h"

namespace {

bool stampable(const cv::Mat& frame, int thickness) {
    return PixelStamp::paintable(frame) && thickness >= 1 &&
           thickness <= ShapeStamper::kMaxThickness;
}

// A line needs no margin from the frame's borders. OpenCV draws a thick line
// as a filled quadrilateral whose corners lie at most the cap radius from the
// ends, then fills a cap circle of that radius at each end (a thin line is a
// single Bresenham run between its ends). Every corner and end thus lies within
// the box of the pixels the line paints: when those pixels all lie inside the
// frame no primitive is clipped, and when they all lie beyond one border
// nothing reaches the frame.
constexpr int kLineMargin = 0;

// Room around a shape of this extent on the scratch canvas: half the
// thickness (rounded up) plus the cap circles, and the margin.
int canvas_pad(int thickness) { return thickness + PixelStamp::kBorderMargin + 2; }

}  // namespace

ShapeStamper::ShapeStamper(size_t capacity) : stamps_(capacity) {}

ShapeStamper& ShapeStamper::shared() {
    static ShapeStamper instance;
    return instance;
}

size_t ShapeStamper::cached_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size();
}

void ShapeStamper::clear_cache() {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.clear();
}

uint64_t ShapeStamper::key_of(Shape shape, int a, int b, int thickness, uint64_t clip) {
    // a and b lie in [-kMaxExtent, kMaxExtent]: 10 bits each once offset;
    // the thickness takes 5 bits, the clip 24.
    const uint64_t ua = static_cast<uint64_t>(a + kMaxExtent);
    const uint64_t ub = static_cast<uint64_t>(b + kMaxExtent);
    return (static_cast<uint64_t>(shape) << 56) | (clip << 25) |
           (static_cast<uint64_t>(thickness) << 20) | (ua << 10) | ub;
}

template <typename Render>
const PixelStamp& ShapeStamper::cached(uint64_t key, Render render) {
    if (const PixelStamp* stamp = stamps_.find(key)) return *stamp;
    stamps_.make_room(1);
    return stamps_.get(key, render);
}

template <typename Render>
bool ShapeStamper::paint_cached(cv::Mat& frame, uint64_t key, cv::Point anchor,
                                const PixelStamp::Colour& colour, Render render) {
    const PixelStamp& stamp = cached(key, render);
    if (!stamp.usable() || !stamp.fits(frame, anchor.x, anchor.y)) return false;
    stamp.paint(frame, anchor.x, anchor.y, colour);
    return true;
}

bool ShapeStamper::circle(cv::Mat& frame, cv::Point center, int radius, const cv::Scalar& color,
                          int thickness) {
    if (stampable(frame, thickness) && radius >= 0 && radius <= kMaxExtent) {
        auto render = [radius, thickness] {
            const int half = radius + canvas_pad(thickness);
            cv::Mat canvas = cv::Mat::zeros(2 * half + 1, 2 * half + 1, CV_8UC1);
            const cv::Point canvas_center(half, half);
            cv::circle(canvas, canvas_center, radius, cv::Scalar::all(255), thickness, cv::LINE_8,
                       0);
            return PixelStamp::from_canvas(canvas, canvas_center);
        };
        std::lock_guard<std::mutex> lock(mutex_);
        if (paint_cached(frame, key_of(Shape::kCircle, radius, 0, thickness), center,
                         PixelStamp::Colour(color), render)) {
            return true;
        }
    }
    cv::circle(frame, center, radius, color, thickness, cv::LINE_8, 0);
    return false;
}

bool ShapeStamper::line(cv::Mat& frame, cv::Point from, cv::Point to, const cv::Scalar& color,
                        int thickness) {
    const PixelStamp::Colour colour(color);
    std::lock_guard<std::mutex> lock(mutex_);
    return draw_line(frame, from, to, color, colour, thickness, stampable(frame, thickness));
}

void ShapeStamper::closed_outlines(cv::Mat& frame, const std::vector<cv::Point>& vertices,
                                   const std::vector<size_t>& outline_sizes,
                                   const cv::Scalar& color, int thickness) {
    const PixelStamp::Colour colour(color);
    const bool stamps = stampable(frame, thickness);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t first = 0;
    for (const size_t size : outline_sizes) {
        // A short list ends the outlines early rather than reading past it.
        if (size > vertices.size() - first) break;
        const cv::Point* outline = vertices.data() + first;
        for (size_t i = 1; i < size; ++i) {
            draw_line(frame, outline[i - 1], outline[i], color, colour, thickness, stamps);
        }
        if (size > 0) {
            draw_line(frame, outline[size - 1], outline[0], color, colour, thickness, stamps);
        }
        first += size;
    }
}

bool ShapeStamper::draw_line(cv::Mat& frame, cv::Point from, cv::Point to, const cv::Scalar& color,
                             const PixelStamp::Colour& colour, int thickness, bool stampable) {
    // 64-bit differences: the points may be anywhere in the int range.
    const int64_t dx = static_cast<int64_t>(to.x) - from.x;
    const int64_t dy = static_cast<int64_t>(to.y) - from.y;
    if (stampable && std::llabs(dx) <= kMaxExtent && std::llabs(dy) <= kMaxExtent) {
        const int extent_x = static_cast<int>(dx);
        const int extent_y = static_cast<int>(dy);
        auto render = [extent_x, extent_y, thickness] {
            const int pad = canvas_pad(thickness);
            const cv::Point start(pad + std::max(-extent_x, 0), pad + std::max(-extent_y, 0));
            cv::Mat canvas = cv::Mat::zeros(std::abs(extent_y) + 2 * pad + 1,
                                            std::abs(extent_x) + 2 * pad + 1, CV_8UC1);
            cv::line(canvas, start, start + cv::Point(extent_x, extent_y), cv::Scalar::all(255),
                     thickness, cv::LINE_8, 0);
            return PixelStamp::from_canvas(canvas, start);
        };
        const PixelStamp& stamp =
            cached(key_of(Shape::kLine, extent_x, extent_y, thickness), render);
        if (stamp.usable()) {
            switch (stamp.placement(frame, from.x, from.y, kLineMargin)) {
                case PixelStamp::Placement::kInside:
                    stamp.paint(frame, from.x, from.y, colour);
                    return true;
                case PixelStamp::Placement::kOutside:
                    return true;  // OpenCV would clip every pixel away
                case PixelStamp::Placement::kAcross:
                    if (draw_clipped_line(frame, from, {extent_x, extent_y}, thickness,
                                          stamp.bounds(), colour)) {
                        return true;
                    }
                    break;
            }
        }
    }
    cv::line(frame, from, to, color, thickness, cv::LINE_8, 0);
    return false;
}

namespace {

// How a line's pixels [low, high) along one axis of the frame's [0, size)
// cross its borders (a line needs no margin), its start on that axis the
// anchor. Distances lie within the box's reach of the border.
struct AxisClip : BorderAxis<512> {
    AxisClip(int64_t start, int64_t low, int64_t high, int size)
        : BorderAxis(start, low, high, size, kLineMargin) {}

    // The canvas's span on this axis, relative to the start: from the
    // crossed border itself, else `pad` beyond the pixels.
    int64_t canvas_low(int64_t low, int pad) const {
        return border == kLow ? -distance : low - pad;
    }
    int64_t canvas_high(int64_t high, int pad) const {
        return border == kHigh ? distance : high + pad;
    }
};

}  // namespace

// OpenCV clips a line's primitives against the borders they cross, which
// moves the ends of the polygon's edges and so the edge pixels: what it
// paints depends on the line's extent and on how far its start lies from
// each crossed border, and on nothing else. Such a line is drawn once by
// OpenCV on a canvas whose crossed borders lie at the same distances from
// the start and whose other borders are beyond the line's reach, and stamped
// from then on.
bool ShapeStamper::draw_clipped_line(cv::Mat& frame, cv::Point from, cv::Point extent,
                                     int thickness, cv::Rect box,
                                     const PixelStamp::Colour& colour) {
    const int64_t left = int64_t{from.x} + box.x;
    const int64_t top = int64_t{from.y} + box.y;
    const AxisClip x(from.x, left, left + box.width, frame.cols);
    const AxisClip y(from.y, top, top + box.height, frame.rows);
    if (!x.encodable() || !y.encodable()) return false;
    auto render = [x, y, extent, thickness, box] {
        const int pad = canvas_pad(thickness);
        const int64_t x_low = x.canvas_low(box.x, pad);
        const int64_t y_low = y.canvas_low(box.y, pad);
        const cv::Point start(static_cast<int>(-x_low), static_cast<int>(-y_low));
        cv::Mat canvas = cv::Mat::zeros(static_cast<int>(y.canvas_high(box.br().y, pad) - y_low),
                                        static_cast<int>(x.canvas_high(box.br().x, pad) - x_low),
                                        CV_8UC1);
        cv::line(canvas, start, start + extent, cv::Scalar::all(255), thickness, cv::LINE_8, 0);
        return PixelStamp::from_canvas(canvas, start);
    };
    const uint64_t clip = x.bits() << AxisClip::kBits | y.bits();
    // The canvas's crossed borders clip the stamp as the frame's do, so its
    // pixels touch them: it is painted whatever from_canvas thinks of that.
    const PixelStamp& stamp =
        cached(key_of(Shape::kClippedLine, extent.x, extent.y, thickness, clip), render);
    if (stamp.placement(frame, from.x, from.y, kLineMargin) != PixelStamp::Placement::kInside) {
        return false;
    }
    stamp.paint(frame, from.x, from.y, colour);
    return true;
}

#pragma once
#include <vector>

#include <opencv2/core.hpp>

// The pixels one OpenCV drawing call set on a blank canvas, kept as row runs
// relative to an anchor, so the same drawing can be repeated elsewhere by
// painting them. OpenCV's LINE_8 drawing sets pixels to one colour, so a
// stamp reproduces a call exactly wherever the call's result only moves with
// its anchor, which holds as long as nothing gets clipped.
class PixelStamp {
public:
    // Pixels this close to a border may come from clipped primitives: a stamp
    // touching the canvas's margin is unusable, and one is painted only where
    // it keeps the margin from the frame's borders. Every primitive's end
    // points lie within a pixel of what it paints.
    static constexpr int kBorderMargin = 2;

    // Columns x_begin..x_end-1 of row dy, relative to the anchor.
    struct Run {
        int dy;
        int x_begin;
        int x_end;
    };

    PixelStamp() = default;

    // The non-zero pixels of a single-channel canvas, relative to `anchor`.
    static PixelStamp from_canvas(const cv::Mat& canvas, cv::Point anchor);

    // False when a painted pixel lay within the margin of the canvas border.
    bool usable() const { return usable_; }
    bool empty() const { return runs_.empty(); }
    // The box of the painted pixels, relative to the anchor (empty for an empty stamp).
    const cv::Rect& bounds() const { return bounds_; }

    // True when the stamp, anchored at (x, y), keeps the margin inside `frame`.
    bool fits(const cv::Mat& frame, int64_t x, int64_t y) const {
        return placement(frame, x, y, kBorderMargin) == Placement::kInside;
    }

    // Where the stamp, anchored at (x, y), lies against `frame`: every
    // pixel at least `margin` inside its borders, every pixel beyond them
    // (an empty stamp is inside), or neither.
    enum class Placement { kInside, kOutside, kAcross };
    Placement placement(const cv::Mat& frame, int64_t x, int64_t y, int margin) const {
        if (runs_.empty()) return Placement::kInside;
        const int64_t left = x + bounds_.x;
        const int64_t right = left + bounds_.width;
        const int64_t top = y + bounds_.y;
        const int64_t bottom = top + bounds_.height;
        if (left >= margin && right <= frame.cols - margin && top >= margin &&
            bottom <= frame.rows - margin) {
            return Placement::kInside;
        }
        if (right <= 0 || left >= frame.cols || bottom <= 0 || top >= frame.rows) {
            return Placement::kOutside;
        }
        return Placement::kAcross;
    }

    // Frames a stamp can be painted into: 8-bit, one or three channels, 2-D.
    static bool paintable(const cv::Mat& frame);

    // A drawing colour converted as OpenCV converts one for 8-bit images,
    // with the byte blocks three-channel runs are filled from: made once for
    // many stamps of one colour.
    class Colour {
    public:
        explicit Colour(const cv::Scalar& color);

    private:
        friend class PixelStamp;
        static constexpr size_t kLong = 96;  // whole pixels and whole 32-byte blocks
        // `size` bytes starting on channel `phase`.
        template <size_t size>
        void store(uchar* dst, size_t phase) const;
        void fill(uchar* dst, size_t count) const;
        // Fills the runs [begin, end), all of class `kClass`, with its blocks held in locals.
        template <int kClass>
        void fill_runs(uchar* data, ptrdiff_t step, int x, int y, const Run* begin,
                       const Run* end) const;

        uchar value_;  // the one-channel value
        // The pixel repeated: kLong bytes and the two more that blocks
        // starting on channel 1 or 2 read, filled in whole 24-byte steps.
        uchar bytes_[kLong + 24];
    };

    // Paints the stamp anchored at (x, y); it must fit.
    void paint(cv::Mat& frame, int x, int y, const Colour& colour) const;
    void paint(cv::Mat& frame, int x, int y, const cv::Scalar& color) const {
        paint(frame, x, y, Colour(color));
    }
    // The same, one channel of one pixel at a time: the plain twin paint() must equal.
    void paint_pixelwise(cv::Mat& frame, int x, int y, const cv::Scalar& color) const;

private:
    // Runs fall into classes by the blocks that fill them in a three-channel
    // frame: 1 pixel (3 bytes); then 4, 8, 16 or 32-byte blocks, a head and an
    // overlapping tail, for up to twice the block; three 32-byte blocks up
    // to kLong bytes; longer runs. All pixels of a stamp take one colour, so
    // its runs are kept grouped by class and each class is painted by a loop
    // of its own, free of length tests.
    static constexpr int kClasses = 7;
    // Stamps of this few runs (short lines) are painted in one loop that
    // tests each run's length: there the class loops' set-up costs more than
    // the tests, which a stamp painted again and again predicts well.
    static constexpr size_t kFewRuns = 8;
    static constexpr int run_class(int count) {
        const size_t bytes = 3 * static_cast<size_t>(count);
        return bytes > Colour::kLong ? 6
               : bytes >= 64         ? 5
               : bytes >= 32         ? 4
               : bytes >= 16         ? 3
               : bytes >= 8          ? 2
               : bytes >= 4          ? 1
                                     : 0;
    }

    bool usable_ = true;
    cv::Rect bounds_;  // of the painted pixels, relative to the anchor
    std::vector<Run> runs_;
    int class_end_[kClasses] = {};  // runs_[class_end_[c - 1], class_end_[c]) are of class c
};

#include "TextStamper.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "BorderAxis.h"

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// putText positions glyphs in 16.16 fixed point.
constexpr int kFixedShift = 16;
constexpr int64_t kFixedOne = int64_t{1} << kFixedShift;
constexpr int64_t kFixedFraction = kFixedOne - 1;

// Characters putText draws as themselves; it turns every other byte into '?'.
constexpr int kFirstPrintable = ' ';
constexpr int kLastPrintable = '~';

// The scratch canvas is laid out for these; other styles go to putText. The
// lower scale bound keeps the canvas text's prefix thousands of pixels away
// from the glyph being rendered.
constexpr double kMinScale = 1.0 / 16;
constexpr double kMaxScale = 8.0;
constexpr int kMaxThickness = 64;

// Room on the scratch canvas around a glyph's pen position, in font units
// (generous: simplex glyphs stay well inside), before scale and thickness.
constexpr int kGlyphLeft = 32;
constexpr int kGlyphRight = 48;
constexpr int kGlyphAbove = 40;
constexpr int kGlyphBelow = 24;

struct FontMetrics {
    std::array<int, kLastPrintable + 1> advance{};  // per character, in font units
    int spaces_per_turn = 0;  // spaces advancing exactly kFixedOne font units; 0 when none do
};

// The advances putText moves the pen by: getTextSize at scale 1 and
// thickness 0 adds exactly these integers.
const FontMetrics& font_metrics() {
    static const FontMetrics metrics = [] {
        FontMetrics m;
        for (int c = kFirstPrintable; c <= kLastPrintable; ++c) {
            int baseline = 0;
            m.advance[c] =
                cv::getTextSize(std::string(1, static_cast<char>(c)), kFont, 1.0, 0, &baseline)
                    .width;
        }
        const int space = m.advance[' '];
        if (space > 0 && kFixedOne % space == 0) {
            m.spaces_per_turn = static_cast<int>(kFixedOne / space);
        }
        return m;
    }();
    return metrics;
}

// Appends the fewest spaces that move the pen at `hscale` by a whole number
// of pixels, at least `pixels`, and returns that number; at most one whole
// turn of the fixed-point fraction, which moves it by `hscale` pixels.
int64_t append_whole_pixel_spaces(std::string& text, int hscale, int64_t pixels) {
    const FontMetrics& metrics = font_metrics();
    const int64_t per_space = int64_t{metrics.advance[' ']} * hscale;  // fixed point
    const int64_t spaces_per_pixel_step = kFixedOne / std::gcd(kFixedOne, per_space);
    const int64_t pixel_step = spaces_per_pixel_step * per_space / kFixedOne;
    int64_t spaces = spaces_per_pixel_step * ((pixels + pixel_step - 1) / pixel_step);
    if (spaces >= metrics.spaces_per_turn) spaces = metrics.spaces_per_turn;
    text.append(static_cast<size_t>(spaces), ' ');
    return spaces * per_space / kFixedOne;
}

bool is_printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const int code = static_cast<unsigned char>(c);
        return code >= kFirstPrintable && code <= kLastPrintable;
    });
}

// A NaN scale fails the comparisons too.
bool is_stampable_style(double scale, int thickness) {
    return scale >= kMinScale && scale <= kMaxScale && thickness >= 1 && thickness <= kMaxThickness;
}

// Up to a whole-pixel shift, a glyph's pixels depend on its pen position only
// through the fraction.
uint64_t stamp_key(char c, int64_t pen_x, int hscale, int thickness) {
    return (static_cast<uint64_t>(hscale) << 32) | (static_cast<uint64_t>(thickness) << 24) |
           (static_cast<uint64_t>(static_cast<unsigned char>(c)) << 16) |
           static_cast<uint64_t>(pen_x & kFixedFraction);
}

}  // namespace

// How a glyph's pixels, anchored in a frame, meet the frame's borders.
struct TextStamper::GlyphClip {
    // On one axis: the pixels [low, high) of a frame's [0, size), near a
    // border within the stamps' margin. Distances lie within a glyph's reach.
    struct Axis : BorderAxis<128> {
        bool beyond = false;  // every pixel at least the margin beyond a border

        Axis() = default;
        Axis(int64_t anchor, int64_t low, int64_t high, int size)
            : BorderAxis(anchor, low, high, size, PixelStamp::kBorderMargin),
              beyond(high <= -PixelStamp::kBorderMargin ||
                     low >= static_cast<int64_t>(size) + PixelStamp::kBorderMargin) {}

        // The canvas's room before and after the anchor on this axis: the
        // near border where the frame has it, at least one pixel in all.
        void place(int& before, int& after) const {
            if (border == kLow) {
                before = static_cast<int>(distance);
                after = std::max(after, -before);
            } else if (border == kHigh) {
                after = static_cast<int>(distance) - 1;
                before = std::max(before, -after);
            }
        }
    };

    Axis x;
    Axis y;

    GlyphClip() = default;
    // `bounds` is the glyph's unclipped pixel box relative to the anchor (x, y).
    GlyphClip(const cv::Rect& bounds, int64_t anchor_x, int64_t anchor_y, cv::Size frame)
        : x(anchor_x, anchor_x + bounds.x, anchor_x + bounds.x + bounds.width, frame.width),
          y(anchor_y, anchor_y + bounds.y, anchor_y + bounds.y + bounds.height, frame.height) {}

    bool beyond() const { return x.beyond || y.beyond; }

    // The cache key of the glyph drawn against these borders; false for
    // borders too near or too far, and for styles whose fields do not fit.
    bool key_of(char c, int64_t pen_x, int hscale, int thickness, uint64_t& key) const {
        if (!x.encodable() || !y.encodable() || hscale >= (1 << 16) || thickness >= 32) {
            return false;
        }
        const uint64_t code =
            static_cast<uint64_t>(static_cast<unsigned char>(c) - kFirstPrintable);
        key = static_cast<uint64_t>(hscale) << 48 | static_cast<uint64_t>(thickness) << 43 |
              code << 36 | static_cast<uint64_t>(pen_x & kFixedFraction) << 20 |
              x.bits() << Axis::kBits | y.bits();
        return true;
    }
};

TextStamper::TextStamper(size_t capacity) : stamps_(capacity), clipped_(capacity) {}

TextStamper& TextStamper::shared() {
    static TextStamper instance;
    return instance;
}

size_t TextStamper::cached_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size() + clipped_.size();
}

size_t TextStamper::cached_border_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clipped_.size();
}

void TextStamper::clear_cache() {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.clear();
    clipped_.clear();
}

bool TextStamper::put_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale,
                           const cv::Scalar& color, int thickness) {
    const bool stampable = PixelStamp::paintable(frame) && is_stampable_style(scale, thickness) &&
                           text.size() <= stamps_.capacity() && is_printable(text) &&
                           font_metrics().spaces_per_turn > 0;
    if (stampable && stamp_text(frame, text, origin, scale, color, thickness)) {
        return true;
    }
    cv::putText(frame, text, origin, kFont, scale, color, thickness, cv::LINE_8, false);
    return false;
}

bool TextStamper::stamp_text(cv::Mat& frame, const std::string& text, cv::Point origin,
                             double scale, const cv::Scalar& color, int thickness) {
    const int hscale = cvRound(scale * kFixedOne);
    const FontMetrics& metrics = font_metrics();

    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied only here, so the stamps this call looks up stay valid until it returns.
    // Each glyph adds at most one stamp to one of the caches, which share the capacity.
    if (stamps_.size() + clipped_.size() + text.size() > stamps_.capacity()) {
        stamps_.clear();
        clipped_.clear();
    }

    placements_.clear();
    int64_t advance_sum = 0;  // font units before the current glyph
    for (size_t i = 0; i < text.size(); ++i) {
        const int64_t pen_x = advance_sum * hscale;
        advance_sum += metrics.advance[static_cast<unsigned char>(text[i])];
        const PixelStamp& stamp = stamp_for(text, i, pen_x, hscale, scale, thickness);
        if (!stamp.usable()) return false;
        if (stamp.empty()) continue;  // a space

        const int64_t x = static_cast<int64_t>(origin.x) + (pen_x >> kFixedShift);
        const int64_t y = origin.y;
        const PixelStamp* placed = &stamp;
        if (!stamp.fits(frame, x, y)) {
            // Near or past the border: a glyph whose pixels all lie the
            // margin beyond it draws nothing, one near a single border of
            // each axis is stamped from a drawing against the same borders,
            // and otherwise only putText clips exactly.
            const GlyphClip clip(stamp.bounds(), x, y, frame.size());
            if (clip.beyond()) continue;
            uint64_t key = 0;
            if (!clip.key_of(text[i], pen_x, hscale, thickness, key)) return false;
            placed = &clipped_.get(
                key, [&] { return render_stamp(text, i, pen_x, hscale, scale, thickness, clip); });
            if (placed->empty()) continue;
            // The canvas's borders clip the stamp as the frame's do, so its
            // pixels may touch them: it is painted whatever from_canvas
            // thinks of that, as long as it lies inside the frame.
            if (placed->placement(frame, x, y, 0) != PixelStamp::Placement::kInside) return false;
        }
        placements_.push_back({placed, static_cast<int>(x), static_cast<int>(y)});
    }

    // Painting sets pixels, so the text is the union of its glyphs in any order.
    const PixelStamp::Colour colour(color);
    for (const Placement& p : placements_) p.stamp->paint(frame, p.x, p.y, colour);
    return true;
}

const PixelStamp& TextStamper::stamp_for(const std::string& text, size_t index, int64_t pen_x,
                                         int hscale, double scale, int thickness) {
    const uint64_t key = stamp_key(text[index], pen_x, hscale, thickness);
    return stamps_.get(key, [&] {
        return render_stamp(text, index, pen_x, hscale, scale, thickness, GlyphClip());
    });
}

// Renders glyph text[index] with putText itself, at its true sub-pixel pen
// position, and records its pixels relative to the whole-pixel anchor. The
// canvas leaves room for the glyph on every side but the borders `clip`
// names, which it places at the frame's distances from the anchor.
PixelStamp TextStamper::render_stamp(const std::string& text, size_t index, int64_t pen_x,
                                     int hscale, double scale, int thickness,
                                     const GlyphClip& clip) {
    int left = cvCeil(kGlyphLeft * scale) + thickness + PixelStamp::kBorderMargin;
    int right = cvCeil(kGlyphRight * scale) + thickness + PixelStamp::kBorderMargin;
    int above = cvCeil(kGlyphAbove * scale) + thickness + PixelStamp::kBorderMargin;
    int below = cvCeil(kGlyphBelow * scale) + thickness + PixelStamp::kBorderMargin;
    clip.x.place(left, right);
    clip.y.place(above, below);
    cv::Mat canvas = cv::Mat::zeros(above + below + 1, left + right + 1, CV_8UC1);

    // The real prefix, then spaces moving the pen by a whole number of
    // pixels: the glyph keeps its sub-pixel position while the prefix lands
    // left of the canvas, clipped away.
    std::string shifted = text.substr(0, index);
    const int64_t room =
        left + cvCeil(kGlyphRight * scale) + 2 * (thickness + PixelStamp::kBorderMargin) + 1;
    const int64_t shift = append_whole_pixel_spaces(shifted, hscale, room);
    shifted.push_back(text[index]);
    const int64_t anchor_offset = shift + (pen_x >> kFixedShift);
    const cv::Point canvas_origin(static_cast<int>(left - anchor_offset), above);
    cv::putText(canvas, shifted, canvas_origin, kFont, scale, cv::Scalar::all(255), thickness,
                cv::LINE_8, false);

    return PixelStamp::from_canvas(canvas, cv::Point(left, above));
}

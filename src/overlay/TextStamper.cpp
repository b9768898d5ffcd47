#include "TextStamper.h"

#include <algorithm>
#include <array>

#include <opencv2/imgproc.hpp>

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

TextStamper::TextStamper(size_t capacity) : stamps_(capacity) {}

TextStamper& TextStamper::shared() {
    static TextStamper instance;
    return instance;
}

size_t TextStamper::cached_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size();
}

void TextStamper::clear_cache() {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.clear();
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
    stamps_.make_room(text.size());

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
        if (!stamp.fits(frame, x, y)) {
            return false;  // near or past the border: only putText clips exactly
        }
        placements_.push_back({&stamp, static_cast<int>(x), static_cast<int>(y)});
    }

    // Painting sets pixels, so the text is the union of its glyphs in any order.
    const PixelStamp::Colour colour(color);
    for (const Placement& p : placements_) p.stamp->paint(frame, p.x, p.y, colour);
    return true;
}

const PixelStamp& TextStamper::stamp_for(const std::string& text, size_t index, int64_t pen_x,
                                         int hscale, double scale, int thickness) {
    const uint64_t key = stamp_key(text[index], pen_x, hscale, thickness);
    return stamps_.get(key,
                       [&] { return render_stamp(text, index, pen_x, hscale, scale, thickness); });
}

// Renders glyph text[index] with putText itself, at its true sub-pixel pen
// position, and records its pixels relative to the whole-pixel anchor.
PixelStamp TextStamper::render_stamp(const std::string& text, size_t index, int64_t pen_x,
                                     int hscale, double scale, int thickness) {
    const int left = cvCeil(kGlyphLeft * scale) + thickness + PixelStamp::kBorderMargin;
    const int right = cvCeil(kGlyphRight * scale) + thickness + PixelStamp::kBorderMargin;
    const int above = cvCeil(kGlyphAbove * scale) + thickness + PixelStamp::kBorderMargin;
    const int below = cvCeil(kGlyphBelow * scale) + thickness + PixelStamp::kBorderMargin;
    cv::Mat canvas = cv::Mat::zeros(above + below + 1, left + right + 1, CV_8UC1);

    // The real prefix, then spaces adding exactly one whole turn of the
    // fixed-point fraction: the glyph keeps its sub-pixel position while the
    // prefix lands `hscale` pixels (thousands) to the left, clipped away.
    std::string shifted = text.substr(0, index);
    shifted.append(static_cast<size_t>(font_metrics().spaces_per_turn), ' ');
    shifted.push_back(text[index]);
    const int64_t anchor_offset = hscale + (pen_x >> kFixedShift);
    const cv::Point canvas_origin(static_cast<int>(left - anchor_offset), above);
    cv::putText(canvas, shifted, canvas_origin, kFont, scale, cv::Scalar::all(255), thickness,
                cv::LINE_8, false);

    return PixelStamp::from_canvas(canvas, cv::Point(left, above));
}

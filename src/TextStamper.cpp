#include "TextStamper.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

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

// putText's pixels are translation-exact only while no line or polygon is
// clipped; the end points of its primitives lie within a pixel of what they
// paint, so painted pixels this far from every border guarantee no clipping.
constexpr int kBorderMargin = 2;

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

bool is_stampable_frame(const cv::Mat& frame) {
    return frame.dims == 2 && !frame.empty() && frame.depth() == CV_8U &&
           (frame.channels() == 1 || frame.channels() == 3);
}

// A NaN scale fails the comparisons too.
bool is_stampable_style(double scale, int thickness) {
    return scale >= kMinScale && scale <= kMaxScale && thickness >= 1 &&
           thickness <= kMaxThickness;
}

// Up to a whole-pixel shift, a glyph's pixels depend on its pen position only
// through the fraction.
uint64_t stamp_key(char c, int64_t pen_x, int hscale, int thickness) {
    return (static_cast<uint64_t>(hscale) << 32) | (static_cast<uint64_t>(thickness) << 24) |
           (static_cast<uint64_t>(static_cast<unsigned char>(c)) << 16) |
           static_cast<uint64_t>(pen_x & kFixedFraction);
}

// Whether [begin, end) lies inside [0, size) with the margin on both sides.
bool within(int64_t begin, int64_t end, int size) {
    return begin >= kBorderMargin && end <= static_cast<int64_t>(size) - kBorderMargin;
}

}  // namespace

TextStamper::TextStamper(size_t capacity) : capacity_(capacity) {}

TextStamper& TextStamper::shared() {
    static TextStamper instance;
    return instance;
}

size_t TextStamper::cached_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size();
}

bool TextStamper::put_text(cv::Mat& frame, const std::string& text, cv::Point origin,
                           double scale, const cv::Scalar& color, int thickness) {
    const bool stampable = is_stampable_frame(frame) && is_stampable_style(scale, thickness) &&
                           text.size() <= capacity_ && is_printable(text) &&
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
    if (stamps_.size() + text.size() > capacity_) {
        stamps_.clear();
    }

    placements_.clear();
    int64_t advance_sum = 0;  // font units before the current glyph
    for (size_t i = 0; i < text.size(); ++i) {
        const int64_t pen_x = advance_sum * hscale;
        advance_sum += metrics.advance[static_cast<unsigned char>(text[i])];
        const GlyphStamp& stamp = stamp_for(text, i, pen_x, hscale, scale, thickness);
        if (!stamp.usable) return false;
        if (stamp.runs.empty()) continue;  // a space

        const int64_t x = static_cast<int64_t>(origin.x) + (pen_x >> kFixedShift);
        const int64_t y = origin.y;
        const cv::Rect& b = stamp.bounds;
        if (!within(x + b.x, x + b.x + b.width, frame.cols) ||
            !within(y + b.y, y + b.y + b.height, frame.rows)) {
            return false;  // near or past the border: only putText clips exactly
        }
        placements_.push_back({&stamp, static_cast<int>(x), static_cast<int>(y)});
    }

    // Painting sets pixels, so the text is the union of its glyphs in any order.
    if (frame.channels() == 1) {
        const uchar value = cv::saturate_cast<uchar>(color[0]);
        for (const Placement& p : placements_) paint_gray(frame, p.x, p.y, p.stamp->runs, value);
    } else {
        const uchar bgr[3] = {cv::saturate_cast<uchar>(color[0]),
                              cv::saturate_cast<uchar>(color[1]),
                              cv::saturate_cast<uchar>(color[2])};
        for (const Placement& p : placements_) paint_bgr(frame, p.x, p.y, p.stamp->runs, bgr);
    }
    return true;
}

void TextStamper::paint_gray(cv::Mat& frame, int x, int y, const std::vector<Run>& runs,
                             uchar value) {
    for (const auto& run : runs) {
        uchar* row = frame.ptr<uchar>(y + run.dy);
        std::memset(row + x + run.x_begin, value, static_cast<size_t>(run.x_end - run.x_begin));
    }
}

void TextStamper::paint_bgr(cv::Mat& frame, int x, int y, const std::vector<Run>& runs,
                            const uchar (&bgr)[3]) {
    for (const auto& run : runs) {
        uchar* p = frame.ptr<uchar>(y + run.dy) + 3 * (x + run.x_begin);
        for (int i = run.x_begin; i < run.x_end; ++i, p += 3) {
            p[0] = bgr[0];
            p[1] = bgr[1];
            p[2] = bgr[2];
        }
    }
}

const TextStamper::GlyphStamp& TextStamper::stamp_for(const std::string& text, size_t index,
                                                      int64_t pen_x, int hscale, double scale,
                                                      int thickness) {
    const uint64_t key = stamp_key(text[index], pen_x, hscale, thickness);
    auto found = stamps_.find(key);
    if (found == stamps_.end()) {
        found =
            stamps_.emplace(key, render_stamp(text, index, pen_x, hscale, scale, thickness)).first;
    }
    return found->second;
}

// Renders glyph text[index] with putText itself, at its true sub-pixel pen
// position, and records its pixels relative to the whole-pixel anchor.
TextStamper::GlyphStamp TextStamper::render_stamp(const std::string& text, size_t index,
                                                  int64_t pen_x, int hscale, double scale,
                                                  int thickness) {
    const int left = cvCeil(kGlyphLeft * scale) + thickness + kBorderMargin;
    const int right = cvCeil(kGlyphRight * scale) + thickness + kBorderMargin;
    const int above = cvCeil(kGlyphAbove * scale) + thickness + kBorderMargin;
    const int below = cvCeil(kGlyphBelow * scale) + thickness + kBorderMargin;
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

    GlyphStamp stamp;
    int min_x = INT_MAX, max_x = INT_MIN, min_y = INT_MAX, max_y = INT_MIN;
    for (int y = 0; y < canvas.rows; ++y) {
        const uchar* row = canvas.ptr<uchar>(y);
        for (int x = 0; x < canvas.cols;) {
            if (row[x] == 0) {
                ++x;
                continue;
            }
            const int begin = x;
            while (x < canvas.cols && row[x] != 0) ++x;
            stamp.runs.push_back({y - above, begin - left, x - left});
            min_x = std::min(min_x, begin);
            max_x = std::max(max_x, x - 1);
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    }
    if (stamp.runs.empty()) {
        stamp.usable = true;
        return stamp;
    }
    stamp.bounds = cv::Rect(min_x - left, min_y - above, max_x - min_x + 1, max_y - min_y + 1);
    stamp.usable = within(min_x, max_x + 1, canvas.cols) && within(min_y, max_y + 1, canvas.rows);
    return stamp;
}

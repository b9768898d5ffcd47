#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PixelStamp.h"
#include "StampCache.h"

// Draws text pixel-identical to
//   cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness,
//               cv::LINE_8, false)
// in a fraction of its time.
//
// putText strokes every glyph as its own polylines in 16.16 fixed point, so a
// glyph's pixels depend only on the character, the fractional part of its pen
// position, the scale and the thickness, up to a whole-pixel translation, as
// long as nothing is clipped. Each such pixel set (a "stamp") is rendered once
// by putText itself on a small scratch canvas and cached; drawing then paints
// the cached row runs. A glyph near the frame border is clipped by putText
// against it, which depends only on its distance from the border: such
// glyphs are rendered against a canvas border at the same distance and
// cached under it. Whatever the stamps cannot reproduce exactly (glyphs near
// both borders of an axis, frames that are not 8-bit with 1 or 3
// channels, characters outside printable ASCII, unusual scales or thicknesses)
// is handed to cv::putText unchanged.
//
// Thread-safe: one mutex guards the cache for the whole of a stamped draw.
class TextStamper {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    // `capacity` bounds the number of cached stamps; the cache is emptied
    // before it would grow past it.
    explicit TextStamper(size_t capacity = kDefaultCapacity);
    TextStamper(const TextStamper&) = delete;
    TextStamper& operator=(const TextStamper&) = delete;

    // Draws like the putText call above. Returns true when the text was drawn
    // from stamps, false when it was handed to cv::putText (whose exceptions
    // pass through unchanged).
    bool put_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale,
                  const cv::Scalar& color, int thickness);

    size_t cached_stamps() const;
    // Of those, the glyphs drawn against a frame's borders: they depend on
    // the distance from the border, which no preparation can foresee.
    size_t cached_border_stamps() const;
    // Drops every cached stamp, so a run (a fuzz input) can start from none
    // and leave none behind; drawing renders them again as needed.
    void clear_cache();
    size_t capacity() const { return stamps_.capacity(); }

    // The process-wide instance the overlays draw with.
    static TextStamper& shared();

private:
    // Where one glyph's stamp lands in the frame.
    struct Placement {
        const PixelStamp* stamp;
        int x;
        int y;
    };

    // Paints `text` from stamps; false (frame untouched) when any glyph cannot be stamped.
    bool stamp_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale,
                    const cv::Scalar& color, int thickness);
    const PixelStamp& stamp_for(const std::string& text, size_t index, int64_t pen_x, int hscale,
                                double scale, int thickness);
    struct GlyphClip;
    static PixelStamp render_stamp(const std::string& text, size_t index, int64_t pen_x, int hscale,
                                   double scale, int thickness, const GlyphClip& clip);

    mutable std::mutex mutex_;
    StampCache stamps_;
    StampCache clipped_;                 // glyphs near the frame's borders, drawn against them
    std::vector<Placement> placements_;  // scratch of stamp_text, kept to spare allocations
};

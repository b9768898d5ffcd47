#pragma once
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "ColourTable.h"
#include "MaskBits.h"
#include "MaskParams.h"
#include "MaskRowScan.h"
#include "RowThreshold.h"

// The colour mask of ImagePreprocessor computed in one sweep down the frame:
// each row is thresholded into one bit per pixel (RowThreshold), opened and
// closed (3x3, BitMorphology) a few rows behind, and written out as mask and
// colour-only row while the frame rows around it are still in cache. Output
// identical to cvtColor(BGR2HSV) + inRange over the colour's ranges + 3x3
// opening and closing + masked copy.
//
// Only 8-bit three-channel frames take this path; ImagePreprocessor sends
// anything else through OpenCV so that it converts or throws exactly as
// cvtColor does.
namespace fast_mask {

// The rule for `ranges`: built on first use (the 2 MB table and the proof of
// its prefilter take tens of milliseconds), then shared by every caller that
// asks for the same ranges, and kept until exit.
std::shared_ptr<const ColourRule> colour_rule(const std::vector<HsvRange>& ranges);

// The thresholded mask before morphology (0/255); a null rule selects nothing.
cv::Mat threshold(const cv::Mat& frame, const ColourRule* rule);

// The cleaned mask: threshold, then 3x3 opening and closing with OpenCV's
// border semantics.
cv::Mat clean_mask(const cv::Mat& frame, const ColourRule* rule);

// The cleaned mask and the colour-only image (the frame's pixels where the
// mask is set, 0 elsewhere), both assigned fresh images. With `row_extents`
// set it also receives, per mask row, the columns from its first to one past
// its last non-zero byte (empty for an all-zero row), as mask_rows::row_extent
// would find them, at no extra pass.
void clean_mask_and_color_only(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                               cv::Mat& color_only,
                               std::vector<mask_rows::RowExtent>* row_extents = nullptr);
// The same, `rows` also receiving each cleaned mask row's bits, copied from
// the pass's own bit rows (the words of the row's extent only) as it writes
// the row's bytes.
void clean_mask_and_color_only(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                               cv::Mat& color_only, MaskBits& rows);

// How the pass stores its output rows: by the frame's size against the
// last-level cache, or forced, so tests can check both kinds write the same
// outputs. Streaming needs the AVX2 path. Not thread-safe.
enum class OutputStores { kBySize, kCached, kStreaming };
void set_output_stores_for_testing(OutputStores stores);

}  // namespace fast_mask

#pragma once
// The program's colour mask against the straightforward one on one frame:
// every entry point of ImagePreprocessor must give the reference's images.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImagePreprocessor.h"
#include "MaskRowScan.h"
#include "reference/ReferencePreprocessor.h"
#include "support/SameImage.h"

// The row extents process_frame hands out are exactly each row's span of
// non-zero bytes, as a scan of the mask finds it.
inline void expect_row_extents_of(const cv::Mat& mask,
                                  const std::vector<mask_rows::RowExtent>& rows) {
    ASSERT_EQ(rows.size(), static_cast<size_t>(mask.rows));
    int wrong = 0;
    for (int y = 0; y < mask.rows; ++y) {
        const mask_rows::RowExtent scanned = mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
        const bool same = rows[y].empty()
                              ? scanned.empty()
                              : rows[y].first == scanned.first && rows[y].end == scanned.end;
        if (!same && wrong++ < 3) {
            ADD_FAILURE() << "row " << y << ": given [" << rows[y].first << ", " << rows[y].end
                          << "), mask [" << scanned.first << ", " << scanned.end << ")";
        }
    }
}

// The outputs of both preprocessors for one frame, for callers that go on with them.
struct MaskOutputs {
    cv::Mat mask;
    cv::Mat color_only;
    std::vector<mask_rows::RowExtent> rows;
    cv::Mat ref_mask;
    cv::Mat ref_color_only;
};

// Runs every entry point of `fast` on the frame and expects the reference's
// mask and colour-only image from each, and the mask's row extents.
inline MaskOutputs expect_mask_outputs_agree(ImagePreprocessor& fast,
                                             ReferencePreprocessor& reference, const cv::Mat& frame,
                                             const std::string& color) {
    MaskOutputs out;
    fast.process_frame(frame, color, out.mask, out.color_only, out.rows);
    reference.process_frame(frame, color, out.ref_mask, out.ref_color_only);
    EXPECT_TRUE(identical(out.mask, out.ref_mask)) << "mask differs";
    EXPECT_TRUE(identical(out.color_only, out.ref_color_only)) << "colour-only image differs";
    expect_row_extents_of(out.ref_mask, out.rows);
    cv::Mat plain_mask;
    cv::Mat plain_color_only;
    fast.process_frame(frame, color, plain_mask, plain_color_only);
    EXPECT_TRUE(identical(plain_mask, out.ref_mask) &&
                identical(plain_color_only, out.ref_color_only))
        << "process_frame without row extents differs";
    EXPECT_TRUE(identical(fast.get_mask(frame, color), out.ref_mask)) << "get_mask differs";
    EXPECT_TRUE(identical(fast.get_color_only_frame(frame, color), out.ref_color_only))
        << "get_color_only_frame differs";
    return out;
}

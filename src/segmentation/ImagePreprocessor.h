#pragma once
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "MaskBits.h"
#include "MaskParams.h"
#include "MaskRowScan.h"

namespace fast_mask {
class ColourRule;
}

// Target-colour segmentation: HSV ranges per colour, then a 3x3 opening and closing.
class ImagePreprocessor {
public:
    explicit ImagePreprocessor(const MaskParams& params = MaskParams());

    const MaskParams& params() const { return params_; }

    // Builds what process_frame needs for this colour ahead of the first
    // frame (its lookup table, tens of milliseconds), so that frame costs what
    // any other does; the results never depend on whether it was called.
    void prepare(const std::string& target_color);

    cv::Mat get_mask(const cv::Mat& frame, const std::string& target_color);
    cv::Mat get_color_only_frame(const cv::Mat& frame, const std::string& target_color);
    // Replaces both outputs with fresh images; the mask is computed once.
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame);
    // The same, also giving each mask row's extent of non-zero bytes (as
    // mask_rows::row_extent finds them) for ArmorDetector's detect overload,
    // which then need not scan the mask for them.
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame, std::vector<mask_rows::RowExtent>& row_extents);
    // The same, giving the extents in `rows` and, from the fused pass, each
    // row's bits as well, for ArmorDetector's detect overload that traces
    // from them instead of reading the mask.
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame, MaskBits& rows);

private:
    bool takes_fused_pass(const cv::Mat& frame) const;
    // The fused pass's rule for the colour, built on first use; null for a
    // colour other than "red" and "blue".
    const fast_mask::ColourRule* rule_for(const std::string& target_color);
    void mask_and_color_only(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                             cv::Mat& color_only_frame,
                             std::vector<mask_rows::RowExtent>* row_extents = nullptr,
                             MaskBits* rows = nullptr);
    void replace_outputs(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                         cv::Mat& color_only_frame, std::vector<mask_rows::RowExtent>* row_extents,
                         MaskBits* rows = nullptr);

    MaskParams params_;
    std::shared_ptr<const fast_mask::ColourRule> red_rule_;
    std::shared_ptr<const fast_mask::ColourRule> blue_rule_;
};

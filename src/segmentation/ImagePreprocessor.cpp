#include "ImagePreprocessor.h"

#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "FastMask.h"

namespace {

// The pixels whose HSV lies in any of `ranges`.
cv::Mat in_any_range(const cv::Mat& hsv_frame, const std::vector<HsvRange>& ranges) {
    cv::Mat mask = cv::Mat::zeros(hsv_frame.size(), CV_8UC1);
    cv::Mat in_range;
    for (const HsvRange& r : ranges) {
        cv::inRange(hsv_frame, cv::Scalar(r.h_min, r.s_min, r.v_min),
                    cv::Scalar(r.h_max, r.s_max, r.v_max), in_range);
        mask |= in_range;
    }
    return mask;
}

const std::vector<HsvRange>* ranges_of(const MaskParams& params, const std::string& target_color) {
    if (target_color == "red") return &params.red;
    if (target_color == "blue") return &params.blue;
    return nullptr;
}

// The mask as OpenCV's own calls build it. Used for every frame the fused
// pass does not handle (anything but 8-bit three-channel, or a kernel other
// than 3x3), so such frames convert, or throw, exactly as cvtColor does.
cv::Mat opencv_mask(const cv::Mat& frame, const std::string& target_color,
                    const MaskParams& params) {
    cv::Mat hsv_frame;
    cv::cvtColor(frame, hsv_frame, cv::COLOR_BGR2HSV);
    const std::vector<HsvRange>* ranges = ranges_of(params, target_color);
    cv::Mat mask =
        ranges ? in_any_range(hsv_frame, *ranges) : cv::Mat::zeros(frame.size(), CV_8UC1);
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(params.kernel_size, params.kernel_size));
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    return mask;
}

}  // namespace

ImagePreprocessor::ImagePreprocessor(const MaskParams& params) : params_(params) {}

// The fused pass's morphology is the 3x3 one.
bool ImagePreprocessor::takes_fused_pass(const cv::Mat& frame) const {
    return !frame.empty() && frame.type() == CV_8UC3 && params_.kernel_size == 3;
}

const fast_mask::ColourRule* ImagePreprocessor::rule_for(const std::string& target_color) {
    std::shared_ptr<const fast_mask::ColourRule>* rule = nullptr;
    if (target_color == "red") rule = &red_rule_;
    if (target_color == "blue") rule = &blue_rule_;
    if (rule == nullptr) return nullptr;
    if (!*rule) *rule = fast_mask::colour_rule(*ranges_of(params_, target_color));
    return rule->get();
}

void ImagePreprocessor::prepare(const std::string& target_color) { rule_for(target_color); }

// Mask and colour-only image together; the mask is computed once. Row
// extents, when asked for (in `row_extents` or `rows`), come from the fused
// pass or from scanning the mask; only the fused pass has the rows' bits.
void ImagePreprocessor::mask_and_color_only(const cv::Mat& frame, const std::string& target_color,
                                            cv::Mat& mask, cv::Mat& color_only_frame,
                                            std::vector<mask_rows::RowExtent>* row_extents,
                                            MaskBits* rows) {
    if (takes_fused_pass(frame)) {
        if (rows != nullptr) {
            fast_mask::clean_mask_and_color_only(frame, rule_for(target_color), mask,
                                                 color_only_frame, *rows);
            return;
        }
        fast_mask::clean_mask_and_color_only(frame, rule_for(target_color), mask, color_only_frame,
                                             row_extents);
        return;
    }
    mask = opencv_mask(frame, target_color, params_);
    color_only_frame = cv::Mat();
    frame.copyTo(color_only_frame, mask);
    if (rows != nullptr) {
        rows->reset(mask.rows, mask.cols, false);
        row_extents = &rows->extents();
    }
    if (row_extents != nullptr) {
        row_extents->resize(static_cast<size_t>(mask.rows));
        for (int y = 0; y < mask.rows; ++y) {
            (*row_extents)[y] = mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
        }
    }
}

namespace {

// True when the frame's pixels lie in `image`'s buffer (the frame may be a
// header over an output's memory, which holds no reference to it).
bool frame_lies_in(const cv::Mat& frame, const cv::Mat& image) {
    const auto begin = [](const cv::Mat& m) { return reinterpret_cast<uintptr_t>(m.datastart); };
    const auto end = [](const cv::Mat& m) { return reinterpret_cast<uintptr_t>(m.dataend); };
    return begin(frame) < end(image) && begin(image) < end(frame);
}

// Lets go of the outputs' old images before the new ones are built, so a
// caller that passes the same outputs every frame hands its old buffers back
// to the allocator, which mostly returns them as the new ones, instead of
// keeping two sets alive and out of cache. Images someone else still holds
// are not touched; an output that is the frame object itself, or holds the
// frame's pixels, is kept, as it is also the input.
void let_go_of_outputs(const cv::Mat& frame, cv::Mat& mask, cv::Mat& color_only_frame) {
    if (&mask != &frame && !frame_lies_in(frame, mask)) mask.release();
    if (&color_only_frame != &frame && !frame_lies_in(frame, color_only_frame)) {
        color_only_frame.release();
    }
}

// Both process_frame overloads. The new images are built into locals: the
// outputs are replaced, never written into, even when the caller passed the
// frame itself as an output.
}  // namespace

void ImagePreprocessor::replace_outputs(const cv::Mat& frame, const std::string& target_color,
                                        cv::Mat& mask, cv::Mat& color_only_frame,
                                        std::vector<mask_rows::RowExtent>* row_extents,
                                        MaskBits* rows) {
    let_go_of_outputs(frame, mask, color_only_frame);
    cv::Mat fresh_mask;
    cv::Mat fresh_color_only;
    mask_and_color_only(frame, target_color, fresh_mask, fresh_color_only, row_extents, rows);
    mask = fresh_mask;
    color_only_frame = fresh_color_only;
}

cv::Mat ImagePreprocessor::get_mask(const cv::Mat& frame, const std::string& target_color) {
    if (takes_fused_pass(frame)) {
        return fast_mask::clean_mask(frame, rule_for(target_color));
    }
    return opencv_mask(frame, target_color, params_);
}

cv::Mat ImagePreprocessor::get_color_only_frame(const cv::Mat& frame,
                                                const std::string& target_color) {
    cv::Mat mask;
    cv::Mat color_only_frame;
    mask_and_color_only(frame, target_color, mask, color_only_frame);
    return color_only_frame;
}

void ImagePreprocessor::process_frame(const cv::Mat& frame, const std::string& target_color,
                                      cv::Mat& mask, cv::Mat& color_only_frame) {
    replace_outputs(frame, target_color, mask, color_only_frame, nullptr);
}

void ImagePreprocessor::process_frame(const cv::Mat& frame, const std::string& target_color,
                                      cv::Mat& mask, cv::Mat& color_only_frame,
                                      std::vector<mask_rows::RowExtent>& row_extents) {
    replace_outputs(frame, target_color, mask, color_only_frame, &row_extents);
}

void ImagePreprocessor::process_frame(const cv::Mat& frame, const std::string& target_color,
                                      cv::Mat& mask, cv::Mat& color_only_frame, MaskBits& rows) {
    replace_outputs(frame, target_color, mask, color_only_frame, nullptr, &rows);
}

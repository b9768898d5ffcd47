#pragma once
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "ReplayPipeline.h"

// What --write-images and --write-video write for each frame.
enum class ImageKind {
    annotated,   // the frame with every overlay, as the program shows it
    mask,        // the target-colour mask
    color_only,  // the frame's pixels under the mask
    bars,        // the frame with only the validated light bars drawn
    plates,      // the frame with only the ranked plates drawn, best on top
    frame,       // the frame as read from the source, nothing drawn
};

// "annotated", "mask", "color-only", "bars", "plates" or "frame"; nothing for any other text.
std::optional<ImageKind> parse_image_kind(const std::string& text);

// A region of the written images: x, y, width, height in pixels.
// "X,Y,W,H" of whole numbers, W and H at least 1; nothing when malformed.
std::optional<cv::Rect> parse_crop(const std::string& text);

// True for the kinds made from the frame before the overlays touch it.
bool needs_raw_frame(ImageKind kind);

// The picture of one processed frame. `raw` is the frame before the overlays
// (used only when needs_raw_frame(kind)), `annotated` the frame after them.
cv::Mat replay_image(ImageKind kind, const cv::Mat& raw, const cv::Mat& annotated,
                     const ReplayPipeline& pipeline);

// `image` cut to `crop`, or the whole image when there is none. Fails with
// `error` when the region does not lie inside the image.
std::optional<cv::Mat> crop_image(const cv::Mat& image, const std::optional<cv::Rect>& crop,
                                  std::string& error);

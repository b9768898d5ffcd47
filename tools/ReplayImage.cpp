/*
 * Turns the text of two command-line options into an image kind and a crop region, then makes the
 * picture to write for one processed frame. parse_image_kind and parse_crop judge the text alone;
 * replay_image picks or draws the picture from the pipeline's results, and crop_image cuts it, as
 * only then is the frame size known.
 */
#include "ReplayImage.h"

#include <vector>

#include "ReplayOptions.h"
#include "Visualizer.h"

namespace {

// The result has one part more than there are commas, so "1,,2" gives "1", "" and "2", and empty
// text gives one empty part.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

std::optional<ImageKind> parse_image_kind(const std::string& text) {
    if (text == "annotated") return ImageKind::annotated;
    if (text == "mask") return ImageKind::mask;
    if (text == "color-only") return ImageKind::color_only;
    if (text == "bars") return ImageKind::bars;
    if (text == "plates") return ImageKind::plates;
    if (text == "frame") return ImageKind::frame;
    return std::nullopt;
}

std::optional<cv::Rect> parse_crop(const std::string& text) {
    const std::vector<std::string> parts = split_commas(text);
    // "1,2,3," also has four parts; its empty last one is refused by parse_whole_number below.
    if (parts.size() != 4) return std::nullopt;
    int values[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
        if (!parse_whole_number(parts[i], 0, values[i])) return std::nullopt;
    if (values[2] < 1 || values[3] < 1) return std::nullopt;
    return cv::Rect(values[0], values[1], values[2], values[3]);
}

bool needs_raw_frame(ImageKind kind) {
    return kind == ImageKind::bars || kind == ImageKind::plates || kind == ImageKind::frame;
}

cv::Mat replay_image(ImageKind kind, const cv::Mat& raw, const cv::Mat& annotated,
                     const ReplayPipeline& pipeline) {
    Visualizer visualizer;
    cv::Mat picture;
    switch (kind) {
        case ImageKind::annotated:
            return annotated;
        case ImageKind::mask:
            return pipeline.mask();
        case ImageKind::color_only:
            return pipeline.color_only();
        case ImageKind::bars:
            // Copies of a cv::Mat share their pixels, so drawing without clone() would change the
            // caller's raw frame.
            picture = raw.clone();
            visualizer.draw_light_bars(picture, pipeline.stage().valid_light_bars(),
                                       pipeline.target_color());
            return picture;
        case ImageKind::plates: {
            picture = raw.clone();
            // Drawn worst first, so the best plate's outline ends on top.
            const auto& plates = pipeline.stage().armor_plates();
            for (auto plate = plates.rbegin(); plate != plates.rend(); ++plate)
                visualizer.draw_armor_plate(picture, *plate);
            return picture;
        }
        case ImageKind::frame:
            return raw;
    }
    // Reached only if kind holds a value outside the enum.
    return annotated;
}

std::optional<cv::Mat> crop_image(const cv::Mat& image, const std::optional<cv::Rect>& crop,
                                  std::string& error) {
    if (!crop) return image;
    // Compared in 64 bits: x + width may pass INT_MAX.
    const long long right = static_cast<long long>(crop->x) + crop->width;
    const long long bottom = static_cast<long long>(crop->y) + crop->height;
    // Only the right and bottom edges are tested, since parse_crop lets no negative x or y
    // through. With 600,0,100,50 on a 640x480 image, right is 700 and the crop is refused.
    if (right > image.cols || bottom > image.rows) {
        error = "--crop " + std::to_string(crop->x) + "," + std::to_string(crop->y) + "," +
                std::to_string(crop->width) + "," + std::to_string(crop->height) +
                " does not fit the " + std::to_string(image.cols) + "x" +
                std::to_string(image.rows) + " frame";
        return std::nullopt;
    }
    return image(*crop).clone();
}

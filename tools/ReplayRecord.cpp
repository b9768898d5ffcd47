/*
 * Builds one frame's JSON object by appending text to a single string, with small helpers for
 * points, light bars and plates. Field order and punctuation are fixed in the literals, so each
 * literal closes the value before it and opens the next key. The mask and the annotated image go
 * in as sizes, a pixel count and hashes, not as pixels.
 */
#include "ReplayRecord.h"

#include "ReplayJson.h"

namespace {

void append_int(std::string& out, long long value) { out += std::to_string(value); }

// The comma goes before every element but the first, so an empty vector yields [] and no trailing
// comma appears.
void append_points(std::string& out, const std::vector<cv::Point2f>& points) {
    out += '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) out += ',';
        append_json_point(out, points[i]);
    }
    out += ']';
}

void append_light_bar(std::string& out, const LightBar& bar) {
    out += "{\"center\":";
    append_json_point(out, bar.center);
    out += ",\"size\":[";
    append_json_number(out, bar.size.width);
    out += ',';
    append_json_number(out, bar.size.height);
    out += "],\"angle\":";
    append_json_number(out, bar.angle);
    out += ",\"angle_rad\":";
    append_json_number(out, bar.angle_rad);
    out += ",\"area\":";
    append_json_number(out, bar.area);
    out += ",\"center_line\":";
    append_points(out, bar.center_line);
    out += ",\"center_line_length\":";
    append_json_number(out, bar.center_line_length);
    out += ",\"box\":";
    append_points(out, bar.box);
    out += '}';
}

// Of the two paired light bars only the centres are written, in first, second order.
void append_plate(std::string& out, const ArmorPlate& plate) {
    out += "{\"center\":";
    append_json_point(out, plate.center);
    out += ",\"confidence\":";
    append_json_number(out, plate.confidence);
    out += ",\"pair\":[";
    append_json_point(out, plate.pair.first.center);
    out += ',';
    append_json_point(out, plate.pair.second.center);
    out += "]}";
}

}  // namespace

// The comparison gives an image that is 255 where the mask is exactly 255 and 0 elsewhere, so
// other nonzero values are not counted. An empty mask returns 0 before any comparison is made.
int count_mask_pixels(const cv::Mat& mask) {
    if (mask.empty()) return 0;
    return cv::countNonZero(mask == 255);
}

std::string frame_record_json(int frame, const cv::Mat& mask, const TargetStage& stage,
                              const cv::Mat& annotated) {
    std::string out;
    out.reserve(1024);
    out += "{\"frame\":";
    append_int(out, frame);
    out += ",\"width\":";
    append_int(out, annotated.cols);
    out += ",\"height\":";
    append_int(out, annotated.rows);
    out += ",\"mask_nonzero\":";
    append_int(out, count_mask_pixels(mask));
    out += ",\"mask_fnv1a64\":\"";
    // Hashes are written as quoted hex, since a 64-bit number can exceed what JSON readers that
    // use doubles hold exactly.
    out += hex64(fnv1a64(mask));
    out += "\",\"light_bars\":[";
    const auto& bars = stage.valid_light_bars();
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (i > 0) out += ',';
        append_light_bar(out, bars[i]);
    }
    out += "],\"plates\":[";
    const auto& plates = stage.armor_plates();
    for (std::size_t i = 0; i < plates.size(); ++i) {
        if (i > 0) out += ',';
        append_plate(out, plates[i]);
    }
    out += "],\"current_center\":";
    append_json_point(out, stage.current_center());
    out += ",\"predicted_center\":";
    append_json_point(out, stage.predicted_center());
    out += ",\"display_center\":";
    append_json_point(out, stage.display_center());
    out += ",\"ballistic_point\":";
    append_json_point(out, stage.ballistic_point());
    out += ",\"is_predicted\":";
    out += stage.is_predicted() ? "true" : "false";
    out += ",\"consecutive_predicts\":";
    append_int(out, stage.consecutive_predicts());
    out += ",\"control\":";
    // The key is present even without a message, with null as its value, so every record has the
    // same fields.
    if (stage.control_message()) {
        append_json_string(out, *stage.control_message());
    } else {
        out += "null";
    }
    out += ",\"overlay_fnv1a64\":\"";
    // This hash covers the frame with its overlays, so a change in drawing alone shows here while
    // the mask hash stays the same.
    out += hex64(fnv1a64(annotated));
    out += "\"}";
    return out;
}

/*
 * Converts ground truth between memory and its JSON form, and makes it for the synthetic scene.
 * write_ground_truth formats the text and passes its bytes to the atomic file writer;
 * read_ground_truth checks the size and loads the bytes before parse_ground_truth sees them. A
 * frame's position in the array is its only number, so a frame without a target stays in place as
 * an empty entry or null. Failures come back as a message in error, and the file reader puts the
 * path in front of it.
 */
#include "ReplayTruth.h"

#include <cmath>
#include <cstdint>

#include "ImageFile.h"
#include "RegularFile.h"
#include "ReplayJson.h"
#include "ReplayOutput.h"
#include "SyntheticScene.h"

std::string ground_truth_json(const GroundTruth& truth, const std::string& color) {
    std::string out = "{\"color\":";
    append_json_string(out, color);
    out += ",\"frames\":[";
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // The comma goes before each entry but the first, since JSON allows none after the last.
        if (i > 0) out += ',';
        out += '\n';
        if (truth[i]) {
            append_json_point(out, *truth[i]);
        } else {
            out += "null";
        }
    }
    out += "\n]}\n";
    return out;
}

std::optional<GroundTruth> parse_ground_truth(const std::string& text, std::string& error,
                                              std::string* color) {
    std::string parse_error;
    const auto document = parse_json(text, parse_error);
    if (!document) {
        error = "not valid JSON: " + parse_error;
        return std::nullopt;
    }
    const JsonValue* frames = document->find("frames");
    if (frames == nullptr || frames->type != JsonValue::Type::Array) {
        error = "expected an object with a \"frames\" array";
        return std::nullopt;
    }
    if (color != nullptr) {
        const JsonValue* member = document->find("color");
        *color = member != nullptr && member->type == JsonValue::Type::String ? member->string
                                                                              : std::string();
    }
    if (color != nullptr) {
        const JsonValue* member = document->find("color");
        *color = member != nullptr && member->type == JsonValue::Type::String ? member->string
                                                                              : std::string();
    }
    GroundTruth truth;
    truth.reserve(frames->array.size());
    for (std::size_t i = 0; i < frames->array.size(); ++i) {
        const JsonValue& entry = frames->array[i];
        if (entry.is_null()) {
            // The empty optional holds the place: in [null,[3,4]] the point still belongs to frame
            // 1.
            truth.emplace_back();
            continue;
        }
        // The size test comes before the element tests, so array[0] and array[1] are read only
        // when both exist.
        const bool is_pair = entry.type == JsonValue::Type::Array && entry.array.size() == 2 &&
                             entry.array[0].type == JsonValue::Type::Number &&
                             entry.array[1].type == JsonValue::Type::Number;
        const auto x = is_pair ? static_cast<float>(entry.array[0].number) : 0.0f;
        const auto y = is_pair ? static_cast<float>(entry.array[1].number) : 0.0f;
        // Finiteness is tested after the narrowing to float: 1e39 is a finite double but lies
        // beyond float's range of about 3.4e38, and is refused.
        if (!is_pair || !std::isfinite(x) || !std::isfinite(y)) {
            error = "frame " + std::to_string(i) + ": expected [x,y] or null";
            return std::nullopt;
        }
        truth.emplace_back(cv::Point2f(x, y));
    }
    return truth;
}

bool write_ground_truth(const std::string& path, const GroundTruth& truth, const std::string& color,
                        std::string& error) {
    const std::string text = ground_truth_json(truth, color);
    return write_file_atomically(path, std::vector<unsigned char>(text.begin(), text.end()), error);
}

std::optional<GroundTruth> read_ground_truth(const std::string& path, std::string& error,
                                             std::string* color) {
    const std::string name = media::printable(path);
    const auto file = media::RegularFile::open(path, error);
    if (!file) {
        error = name + ": " + error;
        return std::nullopt;
    }
    // Far above any real truth file (a few dozen bytes a frame).
    constexpr std::uint64_t kMaxTruthBytes = 1ull << 30;
    std::vector<unsigned char> bytes;
    // Tested before read_all, so an oversized file is refused without loading its content.
    if (file->size() > kMaxTruthBytes) {
        error = name + ": file too large";
        return std::nullopt;
    }
    if (!file->read_all(bytes, error)) {
        error = name + ": " + error;
        return std::nullopt;
    }
    std::string parse_error;
    auto truth = parse_ground_truth(std::string(bytes.begin(), bytes.end()), parse_error, color);
    if (!truth) error = name + ": " + parse_error;
    return truth;
}

GroundTruth synthetic_ground_truth(int frames, const std::string& color) {
    GroundTruth truth;
    // A negative count would become a huge std::size_t and make reserve throw, so it is clamped to
    // 0; the loop then adds nothing and the result is empty.
    truth.reserve(static_cast<std::size_t>(frames > 0 ? frames : 0));
    for (int i = 0; i < frames; ++i)
        truth.push_back(mvsim::synthetic_truth(i, color, cv::Size(640, 480)));
    return truth;
}

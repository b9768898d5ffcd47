// Sequences of frames through ImagePreprocessor and TargetStage (compute, then
// output with no serial link), the gap counter and the tracker included. The
// frames are scenes, blank gaps of any length, occlusions and jumps, at any
// size, drawn cheaply from the scene's plate positions.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FrameLoop.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "FuzzWarmUp.h"
#include "ImagePreprocessor.h"
#include "ShapeStamper.h"
#include "SyntheticScene.h"
#include "TargetStage.h"
#include "TextStamper.h"

namespace {

constexpr int kMaxFrames = 48;
constexpr int kMaxConsecutivePredicts = 20;

enum FrameOp : uint8_t { kScene = 0, kGap = 1, kOccluded = 2, kShifted = 3, kOps = 4 };

bool same_point(const cv::Point2f& a, const cv::Point2f& b) {
    auto same = [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return same(a.x, b.x) && same(a.y, b.y);
}

// Colours well inside the segmentation's red and blue ranges.
const cv::Scalar kLampRed(40, 30, 230);
const cv::Scalar kLampBlue(230, 60, 10);

// The arena scene drawn from its description: a black frame, and each plate
// that is not hidden in frame `index` as its two lamps, filled bars that lean
// and grow slowly. Where the plates are comes from the scene itself
// (mvsim::synthetic_truth); the sensor model is left out, since the mask
// fuzzer covers the pixels and this target is after the frame sequence.
void draw_scene(cv::Mat& frame, int index, cv::Point2f shift) {
    frame.setTo(cv::Scalar::all(0));
    const float scale = frame.rows / 480.0f;
    for (const auto& [color, lamp] : {std::pair{"red", kLampRed}, std::pair{"blue", kLampBlue}}) {
        const std::optional<cv::Point2f> center =
            mvsim::synthetic_truth(index, color, frame.size());
        if (!center) continue;
        const float length = 44.0f * scale * (1.0f + 0.25f * std::sin(index / 37.0f));
        const float lean = 8.0f * std::sin(index / 23.0f);  // degrees from vertical
        const float lean_rad = lean * static_cast<float>(CV_PI) / 180.0f;
        const cv::Point2f across(std::cos(lean_rad), std::sin(lean_rad));
        for (const float side : {-1.0f, 1.0f}) {
            const cv::RotatedRect bar(*center + shift + across * (side * length),
                                      cv::Size2f(std::max(2.0f, length / 5), length), lean);
            cv::Point2f corners[4];
            bar.points(corners);
            const cv::Point polygon[4] = {corners[0], corners[1], corners[2], corners[3]};
            cv::fillConvexPoly(frame, polygon, 4, lamp);
        }
    }
}

// Up to seven extra blobs of either colour from a scene step's parameter:
// specks, stray lamps and blobs across the plate's own lamps, so merging,
// validation and pairing meet more than the clean scene.
void draw_clutter(cv::Mat& frame, int index, uint8_t param) {
    cv::RNG rng(static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ULL + param);
    const float scale = frame.rows / 480.0f;
    for (int k = 0; k < (param >> 5); ++k) {
        const cv::Point2f center(rng.uniform(0.0f, static_cast<float>(frame.cols)),
                                 rng.uniform(0.0f, static_cast<float>(frame.rows)));
        const cv::Size2f axes(rng.uniform(1.0f, 30.0f) * scale, rng.uniform(1.0f, 8.0f) * scale);
        cv::ellipse(frame, cv::RotatedRect(center, axes, rng.uniform(0.0f, 180.0f)),
                    k % 3 == 2 ? kLampBlue : kLampRed, cv::FILLED);
    }
}

// Renders the next frame(s) of the sequence into `frame`; `repeat` tells how
// many times to feed it.
void next_frame(uint8_t op, uint8_t param, cv::Mat& frame, int& scene_index, int& repeat) {
    repeat = 1;
    const cv::Size size = frame.size();
    switch (op % kOps) {
        case kGap:
            repeat = 1 + param % 32;  // reaches both sides of the 20-frame limit
            frame.setTo(cv::Scalar::all(0));
            return;
        case kOccluded: {
            draw_scene(frame, scene_index++, {0, 0});
            const int x = (param & 0x0F) * size.width / 16;
            const int w = std::max(1, ((param >> 4) + 1) * size.width / 16);
            frame(cv::Rect(x, 0, std::min(w, size.width - x), size.height)).setTo(0);
            return;
        }
        case kShifted: {
            const float dx = static_cast<float>(static_cast<int8_t>(param) * size.width / 128.0);
            draw_scene(frame, scene_index++, {dx, -dx / 2});
            return;
        }
        default:
            scene_index += param % 8;
            draw_scene(frame, scene_index, {0, 0});
            draw_clutter(frame, scene_index++, param);
            return;
    }
}

// Frames of every input live in two buffers of the largest size, allocated
// once: fresh multi-megabyte images per frame cost more in page faults than
// the pipeline spends on them.
struct FrameBuffers {
    std::vector<uchar> source = std::vector<uchar>(size_t{3} * fuzz::kMaxWidth * fuzz::kMaxHeight);
    std::vector<uchar> frame = std::vector<uchar>(source.size());
};

FrameBuffers& frame_buffers() {
    static FrameBuffers buffers;
    return buffers;
}

struct StageObserver {
    int previous_predicts = 0;

    void after_compute(const TargetStage& stage, const std::string& color) {
        for (const LightBar& bar : stage.valid_light_bars()) fuzz::check_valid_light_bar(bar);
        fuzz::check_plates(stage.armor_plates(), color);
        const int predicts = stage.consecutive_predicts();
        const cv::Point2f* display = stage.display_center();
        const cv::Point2f* predicted = stage.predicted_center();
        const cv::Point2f* ballistic = stage.ballistic_point();
        if (!stage.armor_plates().empty()) {
            FUZZ_CHECK(predicts == 0);
            FUZZ_CHECK(stage.current_center() != nullptr);
            FUZZ_CHECK(*stage.current_center() == stage.armor_plates()[0].center);
            FUZZ_CHECK(display == stage.current_center());
            FUZZ_CHECK(!stage.is_predicted());
            FUZZ_CHECK(predicted != nullptr);  // always accepted with a plate
        } else {
            FUZZ_CHECK(stage.current_center() == nullptr);
            if (previous_predicts + 1 < kMaxConsecutivePredicts) {
                FUZZ_CHECK(predicts == previous_predicts + 1);
            } else {
                // Counting on or stopping at the limit are both fine; falling back is not.
                FUZZ_CHECK(predicts >= kMaxConsecutivePredicts &&
                           predicts <= previous_predicts + 1);
            }
            if (predicts >= kMaxConsecutivePredicts) FUZZ_CHECK(predicted == nullptr);
            if (predicted != nullptr) FUZZ_CHECK(predicted->x != 0.0f || predicted->y != 0.0f);
            FUZZ_CHECK(display == predicted);
            FUZZ_CHECK(stage.is_predicted() == (display != nullptr));
        }
        // The target speed is always (0, 0), so the aim point is the prediction.
        FUZZ_CHECK((ballistic == nullptr) == (predicted == nullptr));
        if (ballistic != nullptr) FUZZ_CHECK(same_point(*ballistic, *predicted));
        previous_predicts = predicts;
    }

    static void after_output(const TargetStage& stage, const std::string& color, int frame_counter,
                             const cv::Point2f& img_center) {
        const bool gate_open = frame_counter % 5 == 0 && !stage.armor_plates().empty();
        FUZZ_CHECK(stage.control_message().has_value() == gate_open);
        if (!gate_open) return;
        const cv::Point2f& center = stage.armor_plates()[0].center;
        const std::string expected = "s " + std::string(color == "red" ? "r" : "b") + " " +
                                     std::to_string(static_cast<int>(center.x - img_center.x)) +
                                     " " +
                                     std::to_string(static_cast<int>(center.y - img_center.y));
        FUZZ_CHECK(*stage.control_message() == expected);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::build_colour_tables();
    frame_buffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const cv::Size frame_size = fuzz::read_size(in);
    const bool red = (in.u8() & 1) == 0;
    const std::string color = red ? "red" : "blue";
    int scene_index = in.u16();

    ImagePreprocessor preprocessor;
    TargetStage stage;
    StageObserver observer;
    int frame_counter = 0;
    while (!in.empty() && frame_counter < kMaxFrames) {
        const uint8_t op = in.u8();
        const uint8_t param = in.u8();
        int repeat = 1;
        cv::Mat source(frame_size, CV_8UC3, frame_buffers().source.data());
        next_frame(op, param, source, scene_index, repeat);
        for (int r = 0; r < repeat && frame_counter < kMaxFrames; ++r, ++frame_counter) {
            cv::Mat frame(frame_size, CV_8UC3, frame_buffers().frame.data());
            source.copyTo(frame);
            const cv::Point2f img_center = image_center(frame);
            cv::Mat mask;
            cv::Mat color_only;
            fuzz::no_throw("frame", [&] {
                preprocessor.process_frame(frame, color, mask, color_only);
                stage.compute(mask, color, img_center);
                observer.after_compute(stage, color);
                cv::Mat& drawn =
                    stage.output(frame, color, frame_counter, nullptr, img_center, true);
                FUZZ_CHECK(&drawn == &frame);
            });
            FUZZ_CHECK(frame.size() == frame_size && frame.type() == CV_8UC3);
            StageObserver::after_output(stage, color, frame_counter, img_center);
        }
    }
    // The overlay stamps this input rendered go with it: caches that grow
    // from input to input look like leaks and make libFuzzer re-run inputs.
    TextStamper::shared().clear_cache();
    ShapeStamper::shared().clear_cache();
    return 0;
}

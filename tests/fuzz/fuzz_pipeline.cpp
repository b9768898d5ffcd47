// Sequences of frames through ImagePreprocessor and TargetStage (compute, then
// output with no serial link), the gap counter and the tracker included. The
// frames are scenes, blank gaps of any length, occlusions and jumps, at any size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/imgproc.hpp>

#include "FrameLoop.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"
#include "TargetStage.h"

namespace {

constexpr int kMaxFrames = 48;
constexpr int kMaxConsecutivePredicts = 20;

enum FrameOp : uint8_t { kScene = 0, kGap = 1, kOccluded = 2, kShifted = 3, kOps = 4 };

bool same_point(const cv::Point2f& a, const cv::Point2f& b) {
    auto same = [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return same(a.x, b.x) && same(a.y, b.y);
}

// Renders the next frame(s) of the sequence; `repeat` tells how many times to feed it.
cv::Mat next_frame(uint8_t op, uint8_t param, cv::Size size, double exposure, int& scene_index,
                   int& repeat) {
    repeat = 1;
    switch (op % kOps) {
        case kGap:
            repeat = 1 + param % 32;  // reaches both sides of the 20-frame limit
            return cv::Mat::zeros(size, CV_8UC3);
        case kOccluded: {
            cv::Mat frame = mvsim::render_synthetic_frame(scene_index++, size, exposure);
            const int x = (param & 0x0F) * size.width / 16;
            const int w = std::max(1, ((param >> 4) + 1) * size.width / 16);
            frame(cv::Rect(x, 0, std::min(w, size.width - x), size.height)).setTo(0);
            return frame;
        }
        case kShifted: {
            cv::Mat frame = mvsim::render_synthetic_frame(scene_index++, size, exposure);
            const double dx = static_cast<int8_t>(param) * size.width / 128.0;
            const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, -dx / 2);
            cv::Mat moved;
            cv::warpAffine(frame, moved, shift, size);
            return moved;
        }
        default:
            scene_index += param % 8;
            return mvsim::render_synthetic_frame(scene_index++, size, exposure);
    }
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
                FUZZ_CHECK(predicts >= kMaxConsecutivePredicts && predicts <= previous_predicts + 1);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const cv::Size frame_size = fuzz::read_size(in);
    const bool red = (in.u8() & 1) == 0;
    const std::string color = red ? "red" : "blue";
    const double exposure = red ? 10000.0 : 4000.0;  // what the camera sets per colour
    int scene_index = in.u16();

    ImagePreprocessor preprocessor;
    TargetStage stage;
    StageObserver observer;
    int frame_counter = 0;
    while (!in.empty() && frame_counter < kMaxFrames) {
        const uint8_t op = in.u8();
        const uint8_t param = in.u8();
        int repeat = 1;
        const cv::Mat source = next_frame(op, param, frame_size, exposure, scene_index, repeat);
        for (int r = 0; r < repeat && frame_counter < kMaxFrames; ++r, ++frame_counter) {
            cv::Mat frame = source.clone();
            const cv::Point2f img_center = image_center(frame);
            cv::Mat mask;
            cv::Mat color_only;
            fuzz::no_throw("frame", [&] {
                preprocessor.process_frame(frame, color, mask, color_only);
                stage.compute(mask, color, img_center);
                observer.after_compute(stage, color);
                cv::Mat& drawn = stage.output(frame, color, frame_counter, nullptr, img_center, true);
                FUZZ_CHECK(&drawn == &frame);
            });
            FUZZ_CHECK(frame.size() == frame_size && frame.type() == CV_8UC3);
            StageObserver::after_output(stage, color, frame_counter, img_center);
        }
    }
    return 0;
}

/*
 * Checks the JSON record written for each replayed frame against the state it describes. The main
 * test sends each synthetic frame down two paths, ReplayPipeline and a preprocessor and stage
 * driven by hand, then parses the pipeline's record and compares it field by field with the
 * hand-driven stage. Both paths carry tracking state from frame to frame, so they must see the
 * same frames in the same order. The shorter tests pin the exact text for an unused stage and the
 * rule for counting mask pixels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImagePreprocessor.h"
#include "ReplayJson.h"
#include "ReplayPipeline.h"
#include "ReplayRecord.h"
#include "SyntheticScene.h"
#include "TargetStage.h"

namespace {

// Width first, then height. The main test repeats 640 and 480 as literals, so a change here has to
// be made there too.
const cv::Size kSize(640, 480);

// The size check guards the two index reads. A failed ASSERT leaves only this helper, and the
// caller carries on with its next check.
void expect_point(const JsonValue& value, const cv::Point2f& point, const std::string& what) {
    ASSERT_EQ(value.type, JsonValue::Type::Array) << what;
    ASSERT_EQ(value.array.size(), 2u) << what;
    // Nine digits bring every float back exactly.
    EXPECT_EQ(static_cast<float>(value.array[0].number), point.x) << what;
    EXPECT_EQ(static_cast<float>(value.array[1].number), point.y) << what;
}

// A missing key and a JSON null are different things: a null `value` means the key is absent and
// fails, while a null `point` means the record must hold an explicit null.
void expect_optional_point(const JsonValue* value, const cv::Point2f* point,
                           const std::string& what) {
    ASSERT_NE(value, nullptr) << what;
    if (point == nullptr) {
        EXPECT_TRUE(value->is_null()) << what;
    } else {
        expect_point(*value, *point, what);
    }
}

// Compares in order, so the same points in another order fail. The count is checked first, which
// keeps the index within both lists.
void expect_points(const JsonValue& value, const std::vector<cv::Point2f>& points,
                   const std::string& what) {
    ASSERT_EQ(value.array.size(), points.size()) << what;
    for (std::size_t i = 0; i < points.size(); ++i) expect_point(value.array[i], points[i], what);
}

// The comparison is exact, with no tolerance, because the written digits are enough to restore the
// float.
void expect_float(const JsonValue* value, float expected, const std::string& what) {
    ASSERT_NE(value, nullptr) << what;
    EXPECT_EQ(static_cast<float>(value->number), expected) << what;
}

// Replays a clip with the tool's pipeline and, beside it, drives the program's
// own stages directly; every record must describe the directly driven state.
TEST(FrameRecord, MatchesThePipelineStateFrameByFrame) {
    const std::string color = "red";
    // The pipeline, preprocessor and stage are created once, outside the loop. Making them anew
    // for each frame would lose the history that prediction depends on.
    ReplayPipeline pipeline(color);
    ImagePreprocessor preprocessor;
    TargetStage stage;

    int plates_seen = 0, predicted_seen = 0, controls_seen = 0;
    for (int index = 0; index < 85; ++index) {  // the red plate is occluded in frames 78-80
        // 10000 is the exposure that the synthetic source uses for red.
        cv::Mat replay_frame = mvsim::render_synthetic_frame(index, kSize, 10000.0);
        // A deep copy taken before either path runs. With shared pixels, whatever one path draws
        // would become input to the other.
        cv::Mat frame = replay_frame.clone();
        pipeline.process(replay_frame, index);
        // Taken right after process, while the pipeline still holds this frame's mask and stage
        // state and replay_frame carries its overlay.
        const std::string line =
            frame_record_json(index, pipeline.mask(), pipeline.stage(), replay_frame);
        ASSERT_EQ(line.find('\n'), std::string::npos);

        cv::Mat mask, color_only;
        // The order matters: the mask feeds compute, and output works on what compute found. The
        // stage is compared only after both, just as the record is made after the whole of
        // process.
        preprocessor.process_frame(frame, color, mask, color_only);
        // For a 640 by 480 frame this is (320, 240).
        const cv::Point2f img_center(frame.cols * 0.5f, frame.rows * 0.5f);
        stage.compute(mask, color, img_center);
        stage.output(frame, color, index, nullptr, img_center, true);

        std::string error;
        const auto record = parse_json(line, error);
        ASSERT_TRUE(record) << error << "\n" << line;
        const std::string at = "frame " + std::to_string(index);

        const char* keys[] = {"frame",
                              "width",
                              "height",
                              "mask_nonzero",
                              "mask_fnv1a64",
                              "light_bars",
                              "plates",
                              "current_center",
                              "predicted_center",
                              "display_center",
                              "ballistic_point",
                              "is_predicted",
                              "consecutive_predicts",
                              "control",
                              "overlay_fnv1a64"};
        // Parsed members keep the order in which they were written, so comparing by index pins the
        // order of the keys as well as their names. The size check comes first and stops the test
        // before an index could run past the end.
        ASSERT_EQ(record->object.size(), std::size(keys)) << at;
        for (std::size_t k = 0; k < std::size(keys); ++k)
            EXPECT_EQ(record->object[k].first, keys[k]) << at;

        EXPECT_EQ(record->find("frame")->number, index);
        EXPECT_EQ(record->find("width")->number, 640);
        EXPECT_EQ(record->find("height")->number, 480);
        // The hash below reads total() bytes in one run from `data`, 640 * 480 = 307200 of them,
        // which is right only if the rows have no padding.
        ASSERT_TRUE(mask.isContinuous());
        // countNonZero gives the same number only while the mask holds nothing but 0 and 255; the
        // record's own count leaves other values out, as the last test shows.
        EXPECT_EQ(record->find("mask_nonzero")->number, cv::countNonZero(mask)) << at;
        EXPECT_EQ(record->find("mask_fnv1a64")->string, hex64(fnv1a64(mask.data, mask.total())))
            << at;
        // The overlay has three bytes per pixel, so this run is 921600 bytes long. It is hashed
        // after stage.output, so the drawing is part of the comparison.
        ASSERT_TRUE(frame.isContinuous());
        EXPECT_EQ(record->find("overlay_fnv1a64")->string,
                  hex64(fnv1a64(frame.data, frame.total() * 3)))
            << at;

        const auto& bars = stage.valid_light_bars();
        const JsonValue& bar_records = *record->find("light_bars");
        ASSERT_EQ(bar_records.array.size(), bars.size()) << at;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const JsonValue& bar = bar_records.array[i];
            expect_point(*bar.find("center"), bars[i].center, at + " bar center");
            // `size` is a two-element list, width first and then height; at() throws on a short
            // list instead of reading past it.
            expect_float(&bar.find("size")->array.at(0), bars[i].size.width, at + " bar width");
            expect_float(&bar.find("size")->array.at(1), bars[i].size.height, at + " bar height");
            expect_float(bar.find("angle"), bars[i].angle, at + " bar angle");
            expect_float(bar.find("angle_rad"), bars[i].angle_rad, at + " bar angle_rad");
            expect_float(bar.find("area"), bars[i].area, at + " bar area");
            expect_points(*bar.find("center_line"), bars[i].center_line, at + " bar center_line");
            expect_float(bar.find("center_line_length"), bars[i].center_line_length,
                         at + " bar length");
            expect_points(*bar.find("box"), bars[i].box, at + " bar box");
        }

        const auto& plates = stage.armor_plates();
        const JsonValue& plate_records = *record->find("plates");
        ASSERT_EQ(plate_records.array.size(), plates.size()) << at;
        for (std::size_t i = 0; i < plates.size(); ++i) {
            const JsonValue& plate = plate_records.array[i];
            expect_point(*plate.find("center"), plates[i].center, at + " plate center");
            // A float widened to double: nine digits bring the float back.
            expect_float(plate.find("confidence"), static_cast<float>(plates[i].confidence),
                         at + " confidence");
            // The record keeps only the centres of the two paired bars, first and then second, not
            // the full bars.
            expect_points(*plate.find("pair"),
                          {plates[i].pair.first.center, plates[i].pair.second.center},
                          at + " plate pair");
        }

        // These getters return a null pointer when the stage has no such point, and the record
        // must then hold null.
        expect_optional_point(record->find("current_center"), stage.current_center(),
                              at + " current");
        expect_optional_point(record->find("predicted_center"), stage.predicted_center(),
                              at + " predicted");
        expect_optional_point(record->find("display_center"), stage.display_center(),
                              at + " display");
        expect_optional_point(record->find("ballistic_point"), stage.ballistic_point(),
                              at + " ballistic");
        EXPECT_EQ(record->find("is_predicted")->boolean, stage.is_predicted()) << at;
        EXPECT_EQ(record->find("consecutive_predicts")->number, stage.consecutive_predicts()) << at;
        const JsonValue* control = record->find("control");
        // Without a control message the key stays in the record with the value null, so the set of
        // keys is the same for each frame.
        if (stage.control_message()) {
            EXPECT_EQ(control->string, *stage.control_message()) << at;
            ++controls_seen;
        } else {
            EXPECT_TRUE(control->is_null()) << at;
        }
        // Counts frames with at least one plate, not plates, so the total cannot pass 85.
        plates_seen += plates.empty() ? 0 : 1;
        predicted_seen += stage.is_predicted() ? 1 : 0;
    }
    // The clip must exercise tracking, coasting and the control gate.
    EXPECT_GT(plates_seen, 70);
    // The three hidden frames, 78 to 80, must be bridged by prediction. The loop runs on to frame
    // 84, so it also covers the plate's return.
    EXPECT_GE(predicted_seen, 3);
    EXPECT_GT(controls_seen, 10);
}

TEST(FrameRecord, EmptyStageGivesNullsAndEmptyLists) {
    TargetStage stage;  // nothing computed yet
    // Two rows of three pixels, hence width 3 and height 2 in the record, 6 mask bytes and 18
    // frame bytes.
    const cv::Mat mask = cv::Mat::zeros(2, 3, CV_8UC1);
    const cv::Mat frame = cv::Mat::zeros(2, 3, CV_8UC3);
    // Compares the whole text, which also pins what parsing would hide: no spaces, lists written
    // as [] when empty, and absent points written as null.
    EXPECT_EQ(
        frame_record_json(7, mask, stage, frame),
        "{\"frame\":7,\"width\":3,\"height\":2,\"mask_nonzero\":0,\"mask_fnv1a64\":\"" +
            hex64(fnv1a64(mask.data, 6)) +
            "\",\"light_bars\":[],\"plates\":[],\"current_center\":null,\"predicted_center\":null,"
            "\"display_center\":null,\"ballistic_point\":null,\"is_predicted\":false,"
            "\"consecutive_predicts\":0,\"control\":null,\"overlay_fnv1a64\":\"" +
            hex64(fnv1a64(frame.data, 18)) + "\"}");
}

TEST(FrameRecord, CountsOnlyFullMaskPixels) {
    cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
    mask.at<unsigned char>(0, 0) = 255;
    mask.at<unsigned char>(1, 1) = 255;
    mask.at<unsigned char>(2, 2) = 1;  // not a mask value; not counted
    EXPECT_EQ(count_mask_pixels(mask), 2);
    // An empty Mat is valid input and counts as zero.
    EXPECT_EQ(count_mask_pixels(cv::Mat()), 0);
}

}  // namespace

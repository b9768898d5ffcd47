#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "ControlOutput.h"
#include "TargetStage.h"
#include "Visualizer.h"
#include "config.h"
#include "support/StreamCapture.h"
#include "stage_masks.h"

namespace {

using stage_masks::empty_mask;
using stage_masks::plate_mask;
using stage_masks::single_bar_mask;

const std::string kRed = "red";
const cv::Point2f kImgCenter(320, 240);
// The gap frames that still get a prediction with the default limit of 20.
constexpr int kBridgedGap = 19;

class TargetStageRun : public testing::Test {
protected:
    // One frame's computing part and control message. The frame counter
    // defaults to 0, where the control gate is open whenever a plate is seen.
    void run_frame(const cv::Mat& mask, int frame_counter = 0) {
        stage.compute(mask, kRed, kImgCenter);
        stage.send_control(kRed, frame_counter, nullptr, kImgCenter, true);
    }

    // The tracking state: a plate this frame, its raw centre shown and reported.
    void expect_tracking() {
        ASSERT_FALSE(stage.armor_plates().empty());
        ASSERT_NE(stage.current_center(), nullptr);
        EXPECT_EQ(stage.current_center(), &stage.armor_plates()[0].center);
        EXPECT_EQ(stage.display_center(), stage.current_center());
        ASSERT_NE(stage.predicted_center(), nullptr);
        ASSERT_NE(stage.ballistic_point(), nullptr);
        EXPECT_EQ(*stage.ballistic_point(), *stage.predicted_center());
        EXPECT_FALSE(stage.is_predicted());
        EXPECT_EQ(stage.consecutive_predicts(), 0);
    }

    // Coasting: no plate, the prediction shown; nothing sent.
    void expect_coasting() {
        EXPECT_TRUE(stage.armor_plates().empty());
        EXPECT_EQ(stage.current_center(), nullptr);
        ASSERT_NE(stage.predicted_center(), nullptr);
        EXPECT_EQ(stage.display_center(), stage.predicted_center());
        ASSERT_NE(stage.ballistic_point(), nullptr);
        EXPECT_EQ(*stage.ballistic_point(), *stage.predicted_center());
        EXPECT_TRUE(stage.is_predicted());
        EXPECT_EQ(stage.control_message(), std::nullopt);
    }

    // Lost (or never found): no point of any kind, nothing sent.
    void expect_no_target() {
        EXPECT_TRUE(stage.armor_plates().empty());
        EXPECT_EQ(stage.current_center(), nullptr);
        EXPECT_EQ(stage.predicted_center(), nullptr);
        EXPECT_EQ(stage.display_center(), nullptr);
        EXPECT_EQ(stage.ballistic_point(), nullptr);
        EXPECT_FALSE(stage.is_predicted());
        EXPECT_EQ(stage.control_message(), std::nullopt);
    }

    // Two frames of a plate moving right, so the tracker carries a velocity.
    void track_moving_plate() {
        run_frame(plate_mask({300, 240}));
        run_frame(plate_mask({310, 240}));
    }

    TargetStage stage;
};

TEST_F(TargetStageRun, FirstPlateIsTrackedAndReportedByItsRawCentre) {
    run_frame(plate_mask());
    EXPECT_EQ(stage.valid_light_bars().size(), 2u);
    expect_tracking();
    // First measurement: the tracker predicts it exactly, so the aim point is the centre.
    EXPECT_EQ(*stage.predicted_center(), *stage.current_center());
    EXPECT_EQ(stage.control_message(),
              make_control_message(stage.current_center(), kRed, 0, kImgCenter, true, true));
    EXPECT_EQ(stage.armor_plates()[0].color, kRed);
}

TEST_F(TargetStageRun, WithoutAnyPlateNothingIsShownAndTheGapCountRises) {
    // The tracker answers (0, 0) before its first update: dropped as "no prediction".
    for (int frame = 1; frame <= 25; ++frame) {
        SCOPED_TRACE(frame);
        run_frame(empty_mask());
        expect_no_target();
        EXPECT_EQ(stage.consecutive_predicts(), std::min(frame, 20));
    }
}

TEST_F(TargetStageRun, CoastsNineteenFramesThenIsLost) {
    track_moving_plate();
    float previous_x = stage.predicted_center()->x;
    for (int gap = 1; gap <= kBridgedGap; ++gap) {
        SCOPED_TRACE(gap);
        run_frame(empty_mask());  // frame counter 0: only the missing plate closes the gate
        expect_coasting();
        EXPECT_EQ(stage.consecutive_predicts(), gap);
        // The prediction keeps moving with the tracked velocity.
        EXPECT_GT(stage.predicted_center()->x, previous_x);
        previous_x = stage.predicted_center()->x;
    }
    for (int gap = kBridgedGap + 1; gap <= kBridgedGap + 3; ++gap) {
        SCOPED_TRACE(gap);
        run_frame(empty_mask());
        expect_no_target();
        EXPECT_EQ(stage.consecutive_predicts(), 20);
    }
}

TEST_F(TargetStageRun, GapOfNineteenFramesIsBridgedCompletely) {
    track_moving_plate();
    for (int gap = 1; gap <= kBridgedGap; ++gap) {
        run_frame(empty_mask());
        ASSERT_NE(stage.display_center(), nullptr) << "gap frame " << gap;
    }
    run_frame(plate_mask({400, 240}));
    expect_tracking();
}

TEST_F(TargetStageRun, SingleLightBarIsAFrameOfTheGap) {
    track_moving_plate();
    run_frame(single_bar_mask());
    EXPECT_EQ(stage.valid_light_bars().size(), 1u);
    expect_coasting();
    EXPECT_EQ(stage.consecutive_predicts(), 1);
}

TEST_F(TargetStageRun, PlateAfterLongGapResumesWithoutResettingTheTracker) {
    track_moving_plate();
    for (int gap = 0; gap < 50; ++gap) run_frame(empty_mask());
    ASSERT_EQ(stage.consecutive_predicts(), 20);

    run_frame(plate_mask({200, 300}));
    expect_tracking();
    // A reset tracker would predict the new centre exactly; the corrected
    // one lands near it, carrying what it learnt before the gap.
    const cv::Point2f measured = *stage.current_center();
    const cv::Point2f predicted = *stage.predicted_center();
    EXPECT_NE(predicted, measured);
    EXPECT_NEAR(predicted.x, measured.x, 20.0f);
    EXPECT_NEAR(predicted.y, measured.y, 20.0f);
}

TEST_F(TargetStageRun, RawCentreIsReportedWhileAimStartsFromPrediction) {
    track_moving_plate();
    run_frame(plate_mask({320, 240}));
    expect_tracking();
    const cv::Point2f raw = *stage.current_center();
    // Moving right: the prediction, and so the aim point, lead the raw centre.
    EXPECT_GT(stage.predicted_center()->x, raw.x + 1.0f);
    EXPECT_EQ(stage.control_message(), make_control_message(&raw, kRed, 0, kImgCenter, true, true));
}

TEST_F(TargetStageRun, ControlMessageOnlyEveryFifthFrameWithAPlate) {
    TTLCommunicator link(TTL_BAUDRATE);
    bool connected = false;
    {
        StreamCapture quiet(std::cout);
        connected = link.connect();  // the device build needs a real port
    }
    // Plates in every frame but 5, so frame 5 coasts and only 0 and 10 send.
    std::string sent;
    for (int frame_counter = 0; frame_counter <= 12; ++frame_counter) {
        SCOPED_TRACE(frame_counter);
        const cv::Mat mask =
            frame_counter == 5 ? empty_mask() : plate_mask({320 + frame_counter, 200});
        cv::Mat frame = cv::Mat::zeros(mask.size(), CV_8UC3);
        stage.compute(mask, kRed, kImgCenter);
        StreamCapture out(std::cout);
        EXPECT_EQ(&stage.output(frame, kRed, frame_counter, &link, kImgCenter, true), &frame);
        sent += out.text();
        const bool expect_message = frame_counter == 0 || frame_counter == 10;
        ASSERT_EQ(stage.control_message().has_value(), expect_message);
        if (expect_message && connected) {
            EXPECT_EQ(out.text(), "Sending TTL data: " + *stage.control_message() + "\n");
        }
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), connected ? 2 : 0);
    StreamCapture quiet(std::cout);
    link.close();
}

TEST_F(TargetStageRun, NoMessageWhenTheLinkIsNotWanted) {
    run_frame(plate_mask());
    stage.send_control(kRed, 0, nullptr, kImgCenter, false);
    EXPECT_EQ(stage.control_message(), std::nullopt);
}

TEST_F(TargetStageRun, OverlaysShowRawCentreInGreenAndPredictionInYellow) {
    Visualizer visualizer;
    const auto expect_overlays = [&](const char* condition) {
        SCOPED_TRACE(condition);
        cv::Mat frame = cv::Mat::zeros(stage_masks::kFrameSize, CV_8UC3);
        cv::Mat& drawn = stage.draw_overlays(frame, kRed);
        EXPECT_EQ(&drawn, &frame);

        cv::Mat expected = cv::Mat::zeros(stage_masks::kFrameSize, CV_8UC3);
        visualizer.draw_light_bars(expected, stage.valid_light_bars(), kRed);
        if (!stage.armor_plates().empty()) {
            visualizer.draw_armor_plate(expected, stage.armor_plates()[0]);
        }
        visualizer.draw_offset_text(expected, stage.display_center(), kRed, stage.is_predicted());
        visualizer.draw_ballistic_point(expected, stage.predicted_center());
        cv::Mat diff;
        cv::absdiff(frame, expected, diff);
        EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
    };
    track_moving_plate();
    expect_overlays("tracking");
    run_frame(empty_mask());
    expect_overlays("coasting");
    for (int gap = 0; gap < 20; ++gap) run_frame(empty_mask());
    expect_overlays("lost");
}

TEST(TargetStageLimit, GapCountStopsAtTheLimitOverAVeryLongGap) {
    for (int limit : {1, 3, 20}) {
        SCOPED_TRACE(limit);
        TargetStage stage(16.0f, limit);
        stage.compute(plate_mask(), kRed, kImgCenter);
        const cv::Mat gap_mask = empty_mask();
        for (int gap = 1; gap <= 1000; ++gap) {
            stage.compute(gap_mask, kRed, kImgCenter);
            ASSERT_EQ(stage.predicted_center() != nullptr, gap < limit) << gap;
            ASSERT_EQ(stage.consecutive_predicts(), std::min(gap, limit)) << gap;
        }
        // And a plate still brings it back to tracking.
        stage.compute(plate_mask(), kRed, kImgCenter);
        EXPECT_EQ(stage.consecutive_predicts(), 0);
        EXPECT_NE(stage.display_center(), nullptr);
    }
}

TEST(TargetStageCopy, CopyKeepsItsOwnPoints) {
    TargetStage original;
    original.compute(plate_mask(), kRed, kImgCenter);
    const TargetStage copy = original;
    ASSERT_NE(copy.ballistic_point(), nullptr);
    EXPECT_NE(copy.ballistic_point(), original.ballistic_point());
    EXPECT_NE(copy.display_center(), original.display_center());
    const cv::Point2f aim = *copy.ballistic_point();
    for (int gap = 0; gap < 25; ++gap) original.compute(empty_mask(), kRed, kImgCenter);
    EXPECT_EQ(original.ballistic_point(), nullptr);
    EXPECT_EQ(*copy.ballistic_point(), aim);
}

}  // namespace

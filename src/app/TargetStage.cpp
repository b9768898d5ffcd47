/*
 * Turns one frame's mask into a target centre, an aim point, overlays and a control message. Each
 * compute() overload first refills the bar and plate records, then lets track_and_aim() correct
 * the tracker from them or coast without a plate. The output half draws and sends from those same
 * records, so detection has to come first in a frame and output last. The tracker and the count of
 * missed frames carry over from one frame to the next.
 */
#include "TargetStage.h"

#include "ControlOutput.h"

bool is_no_prediction(const cv::Point2f& prediction) {
    return prediction.x == 0.0f && prediction.y == 0.0f;
}

// The coast limit goes to the tracker with its other parameters and is also copied here, because
// track_and_aim() compares its own count of missed frames with it.
TargetStage::TargetStage(const Params& params)
    : control_(params.control),
      detector_(params.detector),
      kalman_tracker_(params.tracker),
      ballistic_predictor_(params.aim),
      max_consecutive_predicts_(params.tracker.max_consecutive_predicts) {}

namespace {
Params with_speed_and_coast_limit(float bullet_speed, int max_consecutive_predicts) {
    Params params;
    params.aim.bullet_speed = bullet_speed;
    params.tracker.max_consecutive_predicts = max_consecutive_predicts;
    return params;
}
}  // namespace

TargetStage::TargetStage(float bullet_speed, int max_consecutive_predicts)
    : TargetStage(with_speed_and_coast_limit(bullet_speed, max_consecutive_predicts)) {}

void TargetStage::prepare(const cv::Size& frame_size) { visualizer_.prepare(frame_size); }

void TargetStage::compute(const cv::Mat& mask, const std::string& target_color,
                          const cv::Point2f& img_center) {
    detect_plates(mask, target_color);
    track_and_aim(img_center);
}

void TargetStage::compute(const cv::Mat& mask, const std::vector<mask_rows::RowExtent>& row_extents,
                          const std::string& target_color, const cv::Point2f& img_center) {
    detect_plates(mask, row_extents, target_color);
    track_and_aim(img_center);
}

void TargetStage::compute(const cv::Mat& mask, const MaskBits& rows,
                          const std::string& target_color, const cv::Point2f& img_center) {
    detect_plates(mask, rows, target_color);
    track_and_aim(img_center);
}

template <typename Detect>
void TargetStage::detect_records(Detect detect) {
    // Cleared before detection runs, so a caller that stops after detect_plates(), or catches its
    // exception, cannot read the previous frame's prediction or message. The count of missed
    // frames stays, since it spans frames.
    predicted_center_.reset();
    is_predicted_ = false;
    control_message_.reset();
    // The detector overwrites the records in place, reusing their storage;
    // nothing of the previous frame may survive one that throws.
    try {
        detect();
    } catch (...) {
        valid_light_bars_.clear();
        armor_plates_.clear();
        throw;
    }
}

void TargetStage::detect_plates(const cv::Mat& mask, const std::string& target_color) {
    detect_records([&] { detector_.detect(mask, target_color, valid_light_bars_, armor_plates_); });
}

void TargetStage::detect_plates(const cv::Mat& mask,
                                const std::vector<mask_rows::RowExtent>& row_extents,
                                const std::string& target_color) {
    detect_records([&] {
        detector_.detect(mask, row_extents, target_color, valid_light_bars_, armor_plates_);
    });
}

void TargetStage::detect_plates(const cv::Mat& mask, const MaskBits& rows,
                                const std::string& target_color) {
    detect_records(
        [&] { detector_.detect(mask, rows, target_color, valid_light_bars_, armor_plates_); });
}

void TargetStage::track_and_aim(const cv::Point2f& img_center) {
    predicted_center_.reset();
    if (!armor_plates_.empty()) {
        // With a plate the prediction is accepted whatever its value.
        kalman_tracker_.update(armor_plates_.front().center);
        // predict() follows update(), so the prediction already includes this frame's measurement.
        predicted_center_ = kalman_tracker_.predict();
        target_speed_ = cv::Point2f(0.0f, 0.0f);
        consecutive_predicts_ = 0;
    } else {
        // The count stops at the limit: it must never wrap back below it
        // during a long gap.
        if (consecutive_predicts_ < max_consecutive_predicts_) {
            ++consecutive_predicts_;
        }
        // The count is raised before this test, so a limit of N allows at most N - 1 predicted
        // frames in a row. With a limit of 3, the first two missed frames (counts 1 and 2) may
        // predict and the third gives no centre. A limit of 1 or less never coasts.
        if (consecutive_predicts_ < max_consecutive_predicts_) {
            const cv::Point2f temp_pred = kalman_tracker_.predict();
            if (!is_no_prediction(temp_pred)) {
                predicted_center_ = temp_pred;
            }
        } else {
            target_speed_ = cv::Point2f(0.0f, 0.0f);
        }
    }
    // Has to follow the choice above: without a plate, display_center() can only return the
    // prediction, so the flag is true just for coasted frames that have one.
    is_predicted_ = armor_plates_.empty() && display_center() != nullptr;
    // The aim point starts from the prediction, not from the raw plate centre.
    ballistic_predictor_.predict_ballistic_point(predicted_center(), img_center, target_speed_);
}

cv::Mat& TargetStage::output(cv::Mat& frame, const std::string& target_color, int frame_counter,
                             TTLCommunicator* ttl, const cv::Point2f& img_center, bool use_ttl) {
    // Drawing comes first, so the message leaves only once the overlays are done. Neither step
    // changes what the other reads, so callers may run and time them separately.
    draw_overlays(frame, target_color);
    send_control(target_color, frame_counter, ttl, img_center, use_ttl);
    return frame;
}

cv::Mat& TargetStage::draw_overlays(cv::Mat& frame, const std::string& target_color) {
    // Later drawings cover earlier ones.
    visualizer_.draw_light_bars(frame, valid_light_bars_, target_color);
    // Only the first plate is drawn, the same one that is tracked and reported.
    if (!armor_plates_.empty()) {
        visualizer_.draw_armor_plate(frame, armor_plates_.front());
    }
    visualizer_.draw_offset_text(frame, display_center(), target_color, is_predicted_);
    visualizer_.draw_ballistic_point(frame, ballistic_point());
    return frame;
}

void TargetStage::send_control(const std::string& target_color, int frame_counter,
                               TTLCommunicator* ttl, const cv::Point2f& img_center, bool use_ttl) {
    // Only the raw centre of a detected plate is ever reported, never a prediction.
    const bool should_send_ttl = !armor_plates_.empty() && display_center() != nullptr;
    // Assigned on each call, so a closed gate leaves it empty. A message is kept even when ttl is
    // null, which lets a caller without a link still read it through control_message().
    control_message_ =
        make_control_message(display_center(), target_color, frame_counter, img_center, use_ttl,
                             should_send_ttl, control_.send_every_n_frames);
    if (control_message_ && ttl != nullptr) {
        ttl->send_data(*control_message_);
    }
}

const cv::Point2f* TargetStage::current_center() const {
    return armor_plates_.empty() ? nullptr : &armor_plates_.front().center;
}

const cv::Point2f* TargetStage::predicted_center() const {
    return predicted_center_ ? &*predicted_center_ : nullptr;
}

// A detected plate's raw centre wins over the prediction. On such a frame the offset text and the
// message use the raw centre while the aim point starts from the prediction, so the two can
// differ.
const cv::Point2f* TargetStage::display_center() const {
    const cv::Point2f* current = current_center();
    return current != nullptr ? current : predicted_center();
}

#pragma once
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ArmorDetector.h"
#include "BallisticPredictor.h"
#include "KalmanFilter.h"
#include "Params.h"
#include "TTLCommunicator.h"
#include "Visualizer.h"

// The tracker's answer while it has nothing to predict: exactly (0, 0) (either
// zero's sign). A point on an image axis, or with a NaN coordinate, is a
// prediction.
bool is_no_prediction(const cv::Point2f& prediction);

// The per-frame middle of the loop: detection, the choice of the target centre,
// tracking through short gaps, the aim point, the overlays and the control
// output. One instance lives for the whole run; the program and the replay tool
// both drive it, so their per-frame records agree.
class TargetStage {
public:
    // Every stage with `params` (the program's defaults when none are given).
    explicit TargetStage(const Params& params = Params());
    // The defaults but for the bullet speed and the coast limit.
    explicit TargetStage(float bullet_speed,
                         int max_consecutive_predicts = TrackerParams().max_consecutive_predicts);

    // Start-up work for frames of this size that would otherwise fall on the
    // first frame (the overlays' cached stamps); the records are the same without it.
    void prepare(const cv::Size& frame_size);

    // Computing part: detect_plates() then track_and_aim(). Split so callers can time them.
    void compute(const cv::Mat& mask, const std::string& target_color,
                 const cv::Point2f& img_center);
    void detect_plates(const cv::Mat& mask, const std::string& target_color);
    // The same with the mask's row extents from ImagePreprocessor::process_frame,
    // which spare detection its scan of the mask; the records are the same.
    void compute(const cv::Mat& mask, const std::vector<mask_rows::RowExtent>& row_extents,
                 const std::string& target_color, const cv::Point2f& img_center);
    void detect_plates(const cv::Mat& mask, const std::vector<mask_rows::RowExtent>& row_extents,
                       const std::string& target_color);
    // The same with the mask's rows from ImagePreprocessor::process_frame:
    // their extents and, from the fused pass, their bits, which detection
    // traces instead of the mask; the records are the same.
    void compute(const cv::Mat& mask, const MaskBits& rows, const std::string& target_color,
                 const cv::Point2f& img_center);
    void detect_plates(const cv::Mat& mask, const MaskBits& rows, const std::string& target_color);
    void track_and_aim(const cv::Point2f& img_center);

    // Output part: draw_overlays() then send_control(). Returns the frame it was given.
    cv::Mat& output(cv::Mat& frame, const std::string& target_color, int frame_counter,
                    TTLCommunicator* ttl, const cv::Point2f& img_center, bool use_ttl);
    cv::Mat& draw_overlays(cv::Mat& frame, const std::string& target_color);
    void send_control(const std::string& target_color, int frame_counter, TTLCommunicator* ttl,
                      const cv::Point2f& img_center, bool use_ttl);

    // Records of the latest frame. Pointers are null for "no point" and stay
    // valid until the next compute().
    const std::vector<LightBar>& valid_light_bars() const { return valid_light_bars_; }
    const std::vector<ArmorPlate>& armor_plates() const { return armor_plates_; }
    const cv::Point2f* current_center() const;
    const cv::Point2f* predicted_center() const;
    const cv::Point2f* display_center() const;
    const cv::Point2f* ballistic_point() const {
        return ballistic_predictor_.get_last_ballistic_point();
    }
    bool is_predicted() const { return is_predicted_; }
    int consecutive_predicts() const { return consecutive_predicts_; }
    // This frame's control message, if send_control() found its gate open; compute() clears it.
    const std::optional<std::string>& control_message() const { return control_message_; }

private:
    // Runs `detect`, which fills the bar and plate records, after clearing
    // the rest of the previous frame's records.
    template <typename Detect>
    void detect_records(Detect detect);

    ControlParams control_;
    ArmorDetector detector_;
    KalmanFilter kalman_tracker_;
    BallisticPredictor ballistic_predictor_;
    Visualizer visualizer_;
    cv::Point2f target_speed_{0.0f, 0.0f};
    int max_consecutive_predicts_;
    int consecutive_predicts_ = 0;

    std::vector<LightBar> valid_light_bars_;
    std::vector<ArmorPlate> armor_plates_;
    std::optional<cv::Point2f> predicted_center_;
    bool is_predicted_ = false;
    std::optional<std::string> control_message_;
};

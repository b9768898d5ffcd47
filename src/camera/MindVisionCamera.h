#pragma once
#include <string>

#include <opencv2/core.hpp>

// Owns one camera handle of the MindVision SDK. Not copyable.
class MindVisionCamera {
public:
    int camera_handle = -1;  // the SDK's CameraHandle; -1 = no camera
    bool is_opened = false;
    std::string target_color;
    int width = 640;
    int height = 480;
    int fps = 30;

    // Opens and configures camera cam_id; throws std::runtime_error or std::invalid_argument.
    MindVisionCamera(int cam_id, const std::string& target_color);
    ~MindVisionCamera();
    MindVisionCamera(const MindVisionCamera&) = delete;
    MindVisionCamera& operator=(const MindVisionCamera&) = delete;

    void set_cam_params();
    // True with a new, self-owned image in frame; false leaves frame untouched.
    bool read_frame(cv::Mat& frame);
    // Idempotent: only the first call on an open camera reaches the SDK.
    void release();
    bool switch_color(const std::string& new_color);

private:
    void set_camera_parameters();
    bool initialize_camera(int cam_id);
    cv::Mat& prepare_spare_frame(int rows, int cols);

    // The buffer the next frame is processed into: the frame before last,
    // handed back by the swap in read_frame.
    cv::Mat spare_frame_;
};

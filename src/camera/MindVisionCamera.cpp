#include "MindVisionCamera.h"

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "CameraApi.h"
#include "CameraDefine.h"
#include "CameraStatus.h"

namespace {

constexpr int kMaxCameras = 10;
constexpr UINT kMonoFormat = 0x01080001;
constexpr UINT kBgrFormat = 0x02180015;
constexpr UINT kReadTimeoutMs = 1000;

// The friendly name up to its first NUL, never past the 32-byte field, so a
// name that fills the whole field is still printed safely.
std::string friendly_name_of(const tSdkCameraDevInfo& info) {
    const char* name = info.acFriendlyName;
    const void* nul = std::memchr(name, '\0', sizeof info.acFriendlyName);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name)
                              : sizeof info.acFriendlyName;
    return std::string(name, length);
}

// The 640x480 request shared by initialisation and set_cam_params.
void request_vga(tSdkImageResolution& resolution) {
    resolution.iIndex = 0xFF;
    resolution.iWidth = 640;
    resolution.iHeight = 480;
    resolution.iHOffsetFOV = 0;
    resolution.iVOffsetFOV = 0;
    resolution.iWidthFOV = 640;
    resolution.iHeightFOV = 480;
}

}  // namespace

MindVisionCamera::MindVisionCamera(int cam_id, const std::string& target_color) {
    if (!initialize_camera(cam_id)) {
        // A handle opened before a later step failed is closed here: no
        // destructor runs for an object whose constructor throws.
        if (camera_handle >= 0) {
            CameraUnInit(camera_handle);
            camera_handle = -1;
        }
        throw std::runtime_error("Cannot initialize MindVision camera!");
    }
    is_opened = true;
    this->target_color = target_color;
    if (this->target_color != "red" && this->target_color != "blue") {
        release();
        throw std::invalid_argument("Only 'red' or 'blue' colors are supported");
    }
    set_cam_params();
}

MindVisionCamera::~MindVisionCamera() { release(); }

bool MindVisionCamera::initialize_camera(int cam_id) {
    CameraSdkInit(1);

    tSdkCameraDevInfo tCameraEnumList[kMaxCameras];
    std::memset(tCameraEnumList, 0, sizeof tCameraEnumList);
    INT iCameraCounts = kMaxCameras;
    CameraSdkStatus status = CameraEnumerateDevice(tCameraEnumList, &iCameraCounts);
    std::cout << "CameraEnumerateDevice returned: " << status << std::endl;
    std::cout << "Found " << iCameraCounts << " cameras" << std::endl;

    if (iCameraCounts <= 0) {
        std::cerr << "No MindVision cameras found!" << std::endl;
        return false;
    }
    // A negative index is refused like one past the end; the SDK never
    // reports more records than the array holds, but the count is clamped
    // anyway before it is used as a bound.
    const int usable = iCameraCounts < kMaxCameras ? iCameraCounts : kMaxCameras;
    if (cam_id < 0 || usable <= cam_id) {
        std::cerr << "Camera ID " << cam_id << " not found! Only " << iCameraCounts
                  << " cameras detected." << std::endl;
        return false;
    }

    std::cout << "Initializing camera " << cam_id << ": "
              << friendly_name_of(tCameraEnumList[cam_id]) << std::endl;
    status = CameraInit(&tCameraEnumList[cam_id], -1, -1, &camera_handle);
    std::cout << "CameraInit returned: " << status << std::endl;
    if (status != CAMERA_STATUS_SUCCESS) {
        std::cerr << "Failed to initialize camera! Error code: " << status << std::endl;
        camera_handle = -1;  // whatever the SDK left there, no handle is owned
        return false;
    }

    tSdkCameraCapbility capability;
    std::memset(&capability, 0, sizeof capability);
    status = CameraGetCapability(camera_handle, &capability);
    if (status != CAMERA_STATUS_SUCCESS) {
        std::cerr << "Failed to get camera capability! Error code: " << status << std::endl;
        return false;
    }

    CameraSetIspOutFormat(camera_handle,
                          capability.sIspCapacity.bMonoSensor ? kMonoFormat : kBgrFormat);
    CameraPlay(camera_handle);

    tSdkImageResolution image_resolution;
    std::memset(&image_resolution, 0, sizeof image_resolution);
    status = CameraGetImageResolution(camera_handle, &image_resolution);
    std::cout << "Default resolution query returned: " << status << std::endl;

    request_vga(image_resolution);
    status = CameraSetImageResolution(camera_handle, &image_resolution);
    if (status != CAMERA_STATUS_SUCCESS) {
        std::cout << "Failed to set resolution to 640x480, using default settings" << std::endl;
        CameraGetImageResolution(camera_handle, &image_resolution);
    } else {
        std::cout << "Successfully set camera resolution to: " << image_resolution.iWidth << "x"
                  << image_resolution.iHeight << std::endl;
    }
    width = image_resolution.iWidth;
    height = image_resolution.iHeight;

    CameraSetAeState(camera_handle, 1);
    CameraSetFrameSpeed(camera_handle, 10);

    std::cout << "Initialized camera with resolution: " << width << "x" << height << std::endl;
    return true;
}

void MindVisionCamera::set_camera_parameters() {
    CameraSetAeState(camera_handle, 0);
    if (target_color == "red") {
        CameraSetExposureTime(camera_handle, 10000.0);
    } else if (target_color == "blue") {
        CameraSetExposureTime(camera_handle, 4000.0);
    }
    CameraSetWbMode(camera_handle, 0);
    CameraSetOnceWB(camera_handle);
    CameraSetTriggerMode(camera_handle, 0);
}

void MindVisionCamera::set_cam_params() {
    set_camera_parameters();

    tSdkImageResolution image_resolution;
    std::memset(&image_resolution, 0, sizeof image_resolution);
    request_vga(image_resolution);
    const CameraSdkStatus status = CameraSetImageResolution(camera_handle, &image_resolution);
    if (status != CAMERA_STATUS_SUCCESS) {
        std::cout << "Failed to maintain resolution at 640x480 in set_cam_params" << std::endl;
    } else {
        std::cout << "Confirmed camera resolution: " << image_resolution.iWidth << "x"
                  << image_resolution.iHeight << std::endl;
    }
}

bool MindVisionCamera::read_frame(cv::Mat& frame) {
    if (!is_opened) return false;

    tSdkFrameHead sFrameInfo;
    std::memset(&sFrameInfo, 0, sizeof sFrameInfo);
    BYTE* pbyBuffer = nullptr;
    if (CameraGetImageBuffer(camera_handle, &sFrameInfo, &pbyBuffer, kReadTimeoutMs) !=
        CAMERA_STATUS_SUCCESS) {
        return false;
    }
    // The raw buffer goes back to the SDK however this function leaves.
    struct RawBufferGuard {
        int handle;
        BYTE* buffer;
        ~RawBufferGuard() { CameraReleaseImageBuffer(handle, buffer); }
    } guard{camera_handle, pbyBuffer};

    if (sFrameInfo.iWidth <= 0 || sFrameInfo.iHeight <= 0) return false;
    // The SDK writes at most three bytes per pixel whatever the output format,
    // straight into the buffer of the next frame.
    cv::Mat& pixels = prepare_spare_frame(sFrameInfo.iHeight, sFrameInfo.iWidth);
    const int raw_width = sFrameInfo.iWidth;
    const int raw_height = sFrameInfo.iHeight;
    CameraImageProcess(camera_handle, pbyBuffer, pixels.data, &sFrameInfo);

    const int type = sFrameInfo.uiMediaType == kMonoFormat ? CV_8UC1 : CV_8UC3;
    // The size is read again after processing; never wrap more than was allocated.
    const size_t needed = static_cast<size_t>(sFrameInfo.iWidth > 0 ? sFrameInfo.iWidth : 0) *
                          static_cast<size_t>(sFrameInfo.iHeight > 0 ? sFrameInfo.iHeight : 0) *
                          static_cast<size_t>(CV_MAT_CN(type));
    if (needed == 0 || needed > pixels.total() * pixels.elemSize()) return false;
    if (type == CV_8UC3 && sFrameInfo.iWidth == raw_width && sFrameInfo.iHeight == raw_height) {
        // The new frame takes the filled buffer; the caller's old buffer
        // becomes the spare for the next read.
        cv::swap(frame, pixels);
    } else {
        frame = cv::Mat(sFrameInfo.iHeight, sFrameInfo.iWidth, type, pixels.data).clone();
    }
    return true;
}

// A buffer for a width x height BGR frame that nothing else can see: the
// spare is reused only while this object is its sole owner (a frame handed
// out earlier that someone still holds is never written to), and otherwise
// replaced by a fresh, uninitialised one.
cv::Mat& MindVisionCamera::prepare_spare_frame(int rows, int cols) {
    const bool reusable = spare_frame_.u != nullptr && spare_frame_.u->refcount == 1 &&
                          spare_frame_.rows == rows && spare_frame_.cols == cols &&
                          spare_frame_.type() == CV_8UC3 && spare_frame_.isContinuous() &&
                          spare_frame_.data == spare_frame_.datastart;
    if (!reusable) spare_frame_ = cv::Mat(rows, cols, CV_8UC3);
    return spare_frame_;
}

void MindVisionCamera::release() {
    if (is_opened && camera_handle >= 0) {
        CameraUnInit(camera_handle);
        camera_handle = -1;
        is_opened = false;
    }
}

bool MindVisionCamera::switch_color(const std::string& new_color) {
    std::string lower_color = new_color;
    for (char& c : lower_color) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if ((lower_color != "red" && lower_color != "blue") || lower_color == target_color)
        return false;
    target_color = lower_color;
    set_cam_params();
    return true;
}

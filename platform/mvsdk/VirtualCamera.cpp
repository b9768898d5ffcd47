// The virtual camera behind our stand-in camera SDK: enumerates configurable
// cameras and delivers the synthetic arena scene or frames of a video, an
// image or a folder of images. Controlled through MvSim.h or MVSIM_* variables.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "CameraApi.h"
#include "ImageFile.h"
#include "MvSim.h"
#include "RegularFile.h"
#include "SyntheticScene.h"
#include "VideoFile.h"

namespace fs = std::filesystem;

namespace mvsim {
namespace {

// Applied twice: environment values above it are reported and replaced by the default, while
// apply() silently clamps a Config passed to configure(), so cameras = 25 becomes 10 there.
constexpr int kMaxCameras = 10;
// Enough for any in-process test; a long run keeps only its newest calls, so
// memory stays flat (about 3 lines a frame).
constexpr size_t kCallLogLimit = 4096;
// Both the resolution a newly opened camera starts with and the largest one
// CameraSetImageResolution accepts.
const cv::Size kSensorSize(1280, 1024);
// Slowest pace: one frame a day. A slower one would only ever time out, and
// its period would overflow the clock's nanoseconds.
constexpr double kMaxFramePeriodS = 24.0 * 3600.0;
// Works out to 1 / 86400, about 0.0000116 frames/s. Only the environment parser tests against it;
// wait_for_slot caps the period itself, because a Config given to configure() skips that test.
constexpr double kMinPacedFps = 1.0 / kMaxFramePeriodS;

// ---------------------------------------------------------------- settings

void report_bad(const char* name, const std::string& value, const std::string& used) {
    std::cerr << "mvsim: bad " << name << "=\"" << value << "\"; using " << used << std::endl;
}

// The variable's value, or nothing when unset or empty (an empty value reads
// as unset so that scripts can pass "${VAR:-}" through).
bool read_env(const char* name, std::string& value) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return false;
    value = raw;
    return true;
}

// Accepts the text only if the whole of it is one decimal number: "12x", "abc" and values beyond
// long long are refused, and `out` is written on success only. errno has to be zeroed first
// because strtoll sets it on overflow but never clears it.
bool parse_long(const std::string& text, long long& out) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

// `field` must already hold the default, since a bad value leaves it as it is and that same value
// is reported as the replacement. The range is checked before the cast, so 4294967297 is refused
// instead of wrapping to 1.
void env_int(const char* name, long long lo, long long hi, int& field) {
    std::string text;
    if (!read_env(name, text)) return;
    long long v = 0;
    if (parse_long(text, v) && v >= lo && v <= hi) {
        field = static_cast<int>(v);
    } else {
        report_bad(name, text, std::to_string(field));
    }
}

// Only the exact texts "0" and "1" count; "true" or "01" is reported and the field keeps its
// default.
void env_bool(const char* name, bool& field) {
    std::string text;
    if (!read_env(name, text)) return;
    if (text == "0" || text == "1") {
        field = text == "1";
    } else {
        report_bad(name, text, field ? "1" : "0");
    }
}

// Tries rising precision until the text reads back to the same double: 0.1 is "0.1" at the first
// try, while 33.5 fails at precision 1 ("3e+01") and 2 ("34") and ends as "33.5".
std::string format_double(double v) {
    char text[64];
    // Below 1e15 a whole double is exact, so %.0f prints its true digits and the text fits the
    // buffer easily.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", v);  // 10000, not 1e+04
        return text;
    }
    std::snprintf(text, sizeof text, "%.17g", v);
    // Prefer the shortest text that reads back to the same value.
    for (int precision = 1; precision < 17; ++precision) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
        if (std::strtod(shorter, nullptr) == v) return shorter;
    }
    // Reached by values that need all 17 digits, and by NaN, which never compares equal to itself
    // in the loop above.
    return text;
}

// Pads to eight digits, so that 0x02180015 keeps its leading zero in the call log.
std::string format_hex(UINT v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// ------------------------------------------------------------ file sources

// Frames of a video, an image or a folder of images, each at its native size.
class FileClip {
public:
    // The clip, or null with `error` set when the source is missing, not a
    // regular file or folder, of a refused format, or has no readable frame.
    // The first frame is read here: its size is the camera's resolution.
    static std::unique_ptr<FileClip> open(const std::string& source, bool loop,
                                          std::string& error) {
        // The constructor is private, which rules out std::make_unique. Holding the clip in the
        // unique_ptr from the start frees it on each early return below.
        std::unique_ptr<FileClip> clip(new FileClip(loop));
        std::error_code ec;
        // The error_code overload does not throw. A missing path simply counts as no directory and
        // goes on to the image or video branch, which then reports why it cannot be read.
        if (fs::is_directory(source, ec)) {
            auto images = media::list_image_files(source, error);
            if (!images) return nullptr;
            if (images->empty()) {
                error = "no image files (png, jpg, jpeg, bmp, tif, tiff) in the folder";
                return nullptr;
            }
            clip->images_ = std::move(*images);
        } else if (media::has_image_extension(source)) {
            auto image = media::read_image_file(source, error);
            if (!image) return nullptr;
            // The image is already decoded, so the one-entry list starts with position 1, meaning
            // used up. Without looping the clip ends after first_; with looping next_image wraps
            // to 0 and reads the file again.
            clip->images_.push_back(source);
            clip->position_ = 1;
            clip->first_ = *image;
        } else if (!media::open_video_file(source, clip->video_, error)) {
            return nullptr;
        }
        // For a folder or a video first_ is still empty here, and this call takes the first
        // readable frame. next() hands it out later, so probing the size loses no frame.
        if (clip->first_.empty() && !clip->read_next(clip->first_)) {
            // images_ is filled only for folders and single images, so an empty list means the
            // source was opened as a video.
            error = clip->images_.empty() ? "no readable frame in the video" : "no readable image";
            return nullptr;
        }
        // Kept separately because next() releases first_. Later images of a folder may differ in
        // size, and this value does not follow them.
        clip->native_size_ = clip->first_.size();
        return clip;
    }

    // The next frame, or false once the clip is over.
    bool next(cv::Mat& frame) {
        // Serves the frame open() read ahead, once. The release drops only this reference; the
        // pixels stay alive through `frame`.
        if (!first_.empty()) {
            frame = first_;
            first_.release();
            return true;
        }
        return read_next(frame);
    }

    cv::Size native_size() const { return native_size_; }

private:
    explicit FileClip(bool loop) : loop_(loop) {}

    // open() opens video_ for video sources only, so its state is enough to tell the two kinds of
    // clip apart.
    bool read_next(cv::Mat& frame) {
        return video_.isOpened() ? next_video(frame) : next_image(frame);
    }

    bool next_video(cv::Mat& frame) {
        if (video_.read(frame) && !frame.empty()) return true;
        // Rewinds at most once per call. If the read after the rewind fails too, the clip reports
        // its end rather than retrying forever.
        if (!loop_ || !video_.set(cv::CAP_PROP_POS_FRAMES, 0)) return false;
        return video_.read(frame) && !frame.empty();
    }

    bool next_image(cv::Mat& frame) {
        // At most one pass over the list per call, so a folder of undecodable
        // files ends the clip instead of spinning.
        for (size_t tried = 0; tried < images_.size(); ++tried) {
            // With three files position_ reaches 3 after the last one; looping sets it back to 0,
            // otherwise it stays at 3 and every later call ends here as well.
            if (position_ >= images_.size()) {
                if (!loop_) return false;
                position_ = 0;
            }
            const std::string& path = images_[position_++];
            std::string error;
            if (auto image = media::read_image_file(path, error)) {
                frame = *image;
                return true;
            }
            // insert() reports true only for a path not seen before, so a looping folder warns
            // once per undecodable file and not on every pass.
            if (warned_.insert(path).second) {
                std::cerr << "mvsim: skipping image \"" << media::printable(path) << "\": " << error
                          << std::endl;
            }
        }
        return false;
    }

    bool loop_;
    cv::VideoCapture video_;
    std::vector<std::string> images_;
    // Index of the next image to decode; equal to the list's size once the pass is over.
    size_t position_ = 0;
    std::set<std::string> warned_;
    // The frame open() read ahead, waiting for the first next(); empty from then on.
    cv::Mat first_;
    cv::Size native_size_{0, 0};
};

// ------------------------------------------------------------------- state

struct OpenCamera {
    // Index of the enumerated camera. CameraInit compares it to refuse a second handle on the same
    // device.
    int device = 0;
    UINT out_format = CAMERA_MEDIA_TYPE_BGR8;
    cv::Size resolution = kSensorSize;
    // Set once CameraSetImageResolution has succeeded; CameraGetImageResolution then reports index
    // 0xFF instead of 0.
    bool custom_resolution = false;
    double exposure_us = kNominalExposureUs;
    bool playing = false;
    // Also serves as the frame number of the synthetic scene. Queued frames do not count, and
    // neither do reads that time out.
    long long delivered = 0;         // source frames handed out
    std::unique_ptr<FileClip> clip;  // null for the synthetic scene
    // False until the first paced delivery, which makes that first frame come at once;
    // last_delivery means nothing before then.
    bool paced = false;
    std::chrono::steady_clock::time_point last_delivery;
    // Keyed by the address of the pixel data the caller received. The cv::Mat beside it owns that
    // memory, so erasing the entry is what ends the pointer's life.
    std::map<BYTE*, cv::Mat> raw_buffers;  // handed out, not yet released
};

// All state shared by the MvSim functions and the SDK calls. An SDK call holds the mutex from
// start to end, including the sleeps of frame pacing and of the opening delay, so calls from
// several threads run one after another.
struct Simulator {
    std::mutex mutex;
    bool configured = false;
    Config config;
    std::ofstream trace;
    std::ostream* trace_out = nullptr;  // the trace file, std::cout, std::cerr or none
    std::deque<std::string> log;
    std::deque<cv::Mat> queue;
    std::map<CameraHandle, OpenCamera> cameras;
    CameraHandle next_handle = 1;
};

// A function-local static is built at first use and its initialization is thread-safe, so callers
// do not depend on the order in which globals are constructed.
Simulator& sim() {
    static Simulator instance;
    return instance;
}

// The caller holds the mutex.
void apply(Simulator& s, const Config& config) {
    s.config = config;
    s.config.cameras = std::clamp(s.config.cameras, 0, kMaxCameras);
    // From here on ensure_configured() does nothing, which is how configure() and reset() keep the
    // environment from being read.
    s.configured = true;
    // Cleared before the close because it may point at s.trace, and record() writes through it
    // whenever it is not null.
    s.trace_out = nullptr;
    s.trace.close();
    // close() on a stream with no open file sets failbit. Clearing it lets the check after open()
    // below speak for that open alone.
    s.trace.clear();
    if (!s.config.trace_path.empty()) {
        const std::string& path = s.config.trace_path;
        if (path == "/dev/stdout" || path == "/dev/stderr") {
            // Through the program's own stream, so that trace lines and the
            // program's lines keep their order even when redirected to a file.
            s.trace_out = path == "/dev/stdout" ? &std::cout : &std::cerr;
            return;
        }
        // A fresh trace per run, written in append mode so that a trace sent
        // to some other shared descriptor never overwrites what is there.
        const bool shared_stream = path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
        // Opening with trunc and closing at once empties an ordinary file before the append-mode
        // open below. Paths under /dev/ or /proc/, such as /dev/fd/3, keep their contents.
        if (!shared_stream) std::ofstream(path, std::ios::out | std::ios::trunc).close();
        s.trace.open(path, std::ios::out | std::ios::app);
        // If the open failed, trace_out stays null and calls are still kept in the in-memory log.
        if (s.trace) {
            s.trace_out = &s.trace;
        } else {
            std::cerr << "mvsim: cannot write MVSIM_TRACE file \"" << path << "\"" << std::endl;
        }
    }
}

// The caller must hold the mutex. config_from_environment() takes no lock of its own, so calling
// it here cannot deadlock.
void ensure_configured(Simulator& s) {
    if (!s.configured) apply(s, config_from_environment());
}

std::string friendly_name(const Config& config, int device) {
    // Only an index past the end of the list gets the default name; an empty string in the list is
    // used as it stands.
    if (device < static_cast<int>(config.friendly_names.size()))
        return config.friendly_names[device];
    return "MVSIM Virtual Camera " + std::to_string(device);
}

void fill_name(const Config& config, int device, tSdkCameraDevInfo& info) {
    // Zeroes the whole record first, so the bytes after a short name are always the same.
    // device_of() relies on that when it compares the full field.
    std::memset(&info, 0, sizeof info);
    const std::string name = friendly_name(config, device);
    std::memcpy(info.acFriendlyName, name.data(),
                std::min(name.size(), sizeof info.acFriendlyName));
}

// Index of the enumerated camera a device record describes, or -1.
int device_of(const Config& config, const tSdkCameraDevInfo& info) {
    // Recognizes a record by its name alone, rebuilding the record each enumerated camera would
    // have and comparing every byte of the name field. If two cameras share a name, the lower
    // index wins.
    for (int device = 0; device < config.cameras; ++device) {
        tSdkCameraDevInfo expected;
        fill_name(config, device, expected);
        if (std::memcmp(expected.acFriendlyName, info.acFriendlyName, sizeof info.acFriendlyName) ==
            0)
            return device;
    }
    return -1;
}

// Records one call in the log and the trace file; returns its status.
CameraSdkStatus record(Simulator& s, const std::string& call, CameraSdkStatus status) {
    // The caller holds the mutex. std::endl flushes each trace line, so the file is complete up to
    // the last recorded call even if the process dies.
    std::string line = call + " -> " + std::to_string(status);
    if (s.trace_out) *s.trace_out << line << std::endl;
    s.log.push_back(std::move(line));
    // One line is added per call, so dropping a single old one is enough to hold the limit.
    if (s.log.size() > kCallLogLimit) s.log.pop_front();
    return status;
}

// The pointer goes into the map and stays good until that handle is erased, so use it only while
// holding the mutex.
OpenCamera* find_camera(Simulator& s, CameraHandle handle) {
    const auto it = s.cameras.find(handle);
    return it == s.cameras.end() ? nullptr : &it->second;
}

// Converts an 8-bit image with 1, 3 or 4 channels to `channels` (1 or 3).
cv::Mat to_channels(const cv::Mat& image, int channels) {
    // The result never shares pixels with `image`, hence the clone even when nothing needs
    // converting. CameraGetImageBuffer gives the result's address to the caller, and it must not
    // change with later reads of the source.
    cv::Mat out;
    if (image.channels() == channels) {
        out = image.clone();
    } else if (channels == 1) {
        cv::cvtColor(image, out, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    } else {
        cv::cvtColor(image, out, image.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
    }
    return out;
}

// A clip's native size takes precedence; camera.resolution matters only for the synthetic scene.
cv::Size current_size(const OpenCamera& camera) {
    return camera.clip ? camera.clip->native_size() : camera.resolution;
}

// Waits for the next frame slot of the pace. False: no slot within the timeout.
bool wait_for_slot(const Config& config, OpenCamera& camera, UINT timeout_ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    // The first paced frame, and every frame at fps 0, is delivered at once. Storing false at fps
    // 0 means that a pace configured later starts again with an immediate first frame.
    if (config.fps <= 0.0 || !camera.paced) {
        camera.paced = config.fps > 0.0;
        camera.last_delivery = now;
        return true;
    }
    // The cap keeps the conversion below in range for tiny rates set through configure(): fps =
    // 1e-9 would ask for 1e9 seconds and gets 86400.
    const double period_s = std::min(1.0 / config.fps, kMaxFramePeriodS);
    const auto period =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(period_s));
    const clock::time_point due = camera.last_delivery + period;
    // A late reader gets one frame and a new schedule from now, not a burst to catch up. At 30
    // frames/s, a read 100 ms after the last frame returns at once and the next slot is 33.3 ms
    // later.
    if (due <= now) {
        camera.last_delivery = now;
        return true;
    }
    // Sleeps out the timeout but leaves last_delivery alone, so the slot does not move: with 33 ms
    // to go and a 10 ms timeout, this read fails and the next one has about 23 ms left to wait.
    if (due - now > std::chrono::milliseconds(timeout_ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return false;
    }
    std::this_thread::sleep_until(due);
    // Stores the planned time, not the time of waking, so that oversleeping a little on each frame
    // does not add up and slow the pace.
    camera.last_delivery = due;
    return true;
}

// The next raw frame of the camera's sensor, or an empty image when none.
cv::Mat next_raw_frame(Simulator& s, OpenCamera& camera, UINT timeout_ms) {
    // Read on every call, so configure() switches open handles between mono and color as well.
    const int channels = s.config.mono ? 1 : 3;
    // Queued frames skip the frame limit, the pace and the source altogether. The queue is shared,
    // so whichever handle reads first takes the front frame.
    if (!s.queue.empty()) {
        cv::Mat queued = to_channels(s.queue.front(), channels);
        s.queue.pop_front();
        return queued;
    }
    // Past the end of the clip a real camera would wait the whole timeout; no
    // frame can come, so the stand-in answers at once.
    if (s.config.frames >= 0 && camera.delivered >= s.config.frames) return {};
    if (!wait_for_slot(s.config, camera, timeout_ms)) return {};
    cv::Mat frame;
    if (camera.clip) {
        if (!camera.clip->next(frame)) return {};
    } else {
        // Resolution and exposure are passed anew for each frame, so a change shows in the next
        // one. The frame number is capped at INT32_MAX because the counter is wider than an int.
        frame = render_synthetic_frame(
            static_cast<int>(std::min<long long>(camera.delivered, INT32_MAX)), camera.resolution,
            camera.exposure_us);
    }
    // Counted only once a frame exists, so a timeout neither uses up the frame limit nor skips a
    // number of the scene.
    ++camera.delivered;
    return to_channels(frame, channels);
}

}  // namespace

// --------------------------------------------------------------- MvSim API

Config config_from_environment() {
    // Starts from the defaults, and each variable overwrites its field only if it is valid.
    // Neither the simulator nor its mutex is touched.
    Config config;
    env_int("MVSIM_CAMERAS", 0, kMaxCameras, config.cameras);
    std::string text;
    // Checked when a camera opens: a mistyped path must not quietly become
    // the synthetic scene.
    if (read_env("MVSIM_SOURCE", text)) config.source = text;
    if (read_env("MVSIM_FRAMES", text)) {
        long long frames = 0;
        // "-1" is refused even though a negative count means unlimited inside Config; leaving the
        // variable unset gives that. 0 is valid and makes every read from the source time out.
        if (parse_long(text, frames) && frames >= 0) {
            config.frames = frames;
        } else {
            report_bad("MVSIM_FRAMES", text, "unlimited");
        }
    }
    env_bool("MVSIM_LOOP", config.loop);
    if (read_env("MVSIM_FPS", text)) {
        char* end = nullptr;
        const double fps = std::strtod(text.c_str(), &end);
        // strtod also accepts "inf" and "nan", hence the isfinite test. 0 passes as "no pacing",
        // whereas 0.000001 is below the slowest pace and is reported.
        if (end != text.c_str() && *end == '\0' && std::isfinite(fps) &&
            (fps == 0.0 || fps >= kMinPacedFps)) {
            config.fps = fps;
        } else {
            report_bad("MVSIM_FPS", text, format_double(config.fps));
        }
    }
    env_bool("MVSIM_MONO", config.mono);
    env_bool("MVSIM_REFUSE_RESOLUTION", config.refuse_resolution);
    // The full int range is allowed, since a status may be negative.
    env_int("MVSIM_INIT_STATUS", INT32_MIN, INT32_MAX, config.init_status);
    env_int("MVSIM_CAPABILITY_STATUS", INT32_MIN, INT32_MAX, config.capability_status);
    env_int("MVSIM_INIT_DELAY_MS", 0, 60000, config.init_delay_ms);
    if (read_env("MVSIM_TRACE", text)) config.trace_path = text;
    return config;
}

void configure(const Config& config) {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Open handles keep the clip they started with, because source and loop are read only in
    // CameraInit.
    apply(s, config);
}

Config current_config() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensure_configured(s);
    return s.config;
}

void queue_frame(const cv::Mat& image) {
    // Throws cv::Exception before the lock is taken, leaving the queue as it was. Conversion to
    // the sensor's channel count waits until delivery, when the mono setting of that moment
    // applies.
    CV_Assert(!image.empty() && image.depth() == CV_8U &&
              (image.channels() == 1 || image.channels() == 3 || image.channels() == 4));
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue.push_back(image.clone());
}

std::vector<std::string> call_log() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The copy is made before the lock guard is destroyed, so the caller gets a consistent
    // snapshot.
    return {s.log.begin(), s.log.end()};
}

void clear_call_log() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
}

int open_handle_count() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.cameras.size());
}

int outstanding_buffer_count() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t count = 0;
    for (const auto& entry : s.cameras) count += entry.second.raw_buffers.size();
    return static_cast<int>(count);
}

void reset() {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Destroys the cv::Mat behind every raw buffer, so pointers obtained from CameraGetImageBuffer
    // must not be used after this.
    s.cameras.clear();
    s.queue.clear();
    s.log.clear();
    s.next_handle = 1;
    // Calls apply() directly because the mutex is already held and configure() would lock it a
    // second time.
    apply(s, Config{});
}

}  // namespace mvsim

// ---------------------------------------------------------------- SDK calls

using mvsim::OpenCamera;
using mvsim::Simulator;

namespace {

// Locks the simulator, reads the environment on first use.
struct Session {
    // Members are initialized in this order and before the constructor body, so the environment is
    // read with the mutex held. The lock lasts as long as the Session; code running under it must
    // not call the public mvsim functions that lock, as the mutex is not recursive.
    Simulator& s = mvsim::sim();
    std::lock_guard<std::mutex> lock{s.mutex};
    Session() { mvsim::ensure_configured(s); }
};

std::string args(CameraHandle handle) { return std::to_string(handle); }
// long long holds signed and unsigned arguments alike, so a UINT timeout of 4294967295 is logged
// as that and not as -1.
std::string args(CameraHandle handle, long long value) {
    return std::to_string(handle) + ", " + std::to_string(value);
}

// A call on an open camera: `apply` runs with the simulator and the camera and
// returns the status; an unknown handle is refused.
template <typename Apply>
CameraSdkStatus camera_call(const std::string& call, CameraHandle handle, Apply apply) {
    Session session;
    OpenCamera* camera = mvsim::find_camera(session.s, handle);
    if (camera == nullptr) return mvsim::record(session.s, call, CAMERA_STATUS_INVALID_HANDLE);
    // The action runs first and is logged with its result, so a call that waits appears in the
    // trace only once it is over.
    return mvsim::record(session.s, call, apply(session.s, *camera));
}

}  // namespace

extern "C" {

CameraSdkStatus CameraSdkInit(int iLanguageSel) {
    Session session;
    return mvsim::record(session.s, "CameraSdkInit(" + std::to_string(iLanguageSel) + ")",
                         CAMERA_STATUS_SUCCESS);
}

CameraSdkStatus CameraEnumerateDevice(tSdkCameraDevInfo* pCameraList, INT* piNums) {
    Session session;
    if (pCameraList == nullptr || piNums == nullptr) {
        return mvsim::record(session.s, "CameraEnumerateDevice(null)",
                             CAMERA_STATUS_INVALID_PARAMETER);
    }
    // Built before *piNums is overwritten, so the log shows the capacity the caller asked for.
    const std::string call = "CameraEnumerateDevice(" + std::to_string(*piNums) + ")";
    // The smaller of the caller's capacity and the configured count, never negative: 4 slots and 2
    // cameras give 2, while a count of -1 gives 0 and the no-device status.
    const int found = std::max(0, std::min(*piNums, session.s.config.cameras));
    for (int device = 0; device < found; ++device)
        mvsim::fill_name(session.s.config, device, pCameraList[device]);
    *piNums = found;
    return mvsim::record(session.s, call,
                         found > 0 ? CAMERA_STATUS_SUCCESS : CAMERA_STATUS_NO_DEVICE_FOUND);
}

CameraSdkStatus CameraInit(tSdkCameraDevInfo* pCameraInfo, int emParamLoadMode, int emTeam,
                           CameraHandle* pCameraHandle) {
    Session session;
    Simulator& s = session.s;
    // Looked up before any check so that failing calls also log the index; a null or unrecognized
    // record is logged as "?".
    const int device = pCameraInfo ? mvsim::device_of(s.config, *pCameraInfo) : -1;
    const std::string call = "CameraInit(" +
                             (device >= 0 ? std::to_string(device) : std::string("?")) + ", " +
                             std::to_string(emParamLoadMode) + ", " + std::to_string(emTeam) + ")";
    if (pCameraInfo == nullptr || pCameraHandle == nullptr)
        return mvsim::record(s, call, CAMERA_STATUS_INVALID_PARAMETER);
    // Comes before the status check, so a configured failure takes as long as a successful
    // opening. Null arguments are refused without the delay.
    if (s.config.init_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.config.init_delay_ms));
    // A configured status outranks the checks below, so it is returned even for an unknown or
    // already open device.
    if (s.config.init_status != CAMERA_STATUS_SUCCESS)
        return mvsim::record(s, call, s.config.init_status);
    if (device < 0) return mvsim::record(s, call, CAMERA_STATUS_NO_DEVICE_FOUND);
    for (const auto& entry : s.cameras) {
        // A camera serves one handle at a time.
        if (entry.second.device == device) return mvsim::record(s, call, CAMERA_STATUS_FAILED);
    }
    // Assembled locally and added to the map last, so a source that cannot be read leaves no
    // half-open camera and uses up no handle number.
    OpenCamera camera;
    camera.device = device;
    if (s.config.source != "synthetic") {
        std::string error;
        camera.clip = mvsim::FileClip::open(s.config.source, s.config.loop, error);
        if (!camera.clip) {
            std::cerr << "mvsim: cannot read source \"" << media::printable(s.config.source)
                      << "\": " << error << std::endl;
            return mvsim::record(s, call, CAMERA_STATUS_FAILED);
        }
    }
    // Numbers are not reused after CameraUnInit, so a stale handle stays invalid until reset()
    // starts the count again.
    const CameraHandle handle = s.next_handle++;
    s.cameras.emplace(handle, std::move(camera));
    *pCameraHandle = handle;
    return mvsim::record(s, call, CAMERA_STATUS_SUCCESS);
}

CameraSdkStatus CameraUnInit(CameraHandle hCamera) {
    Session session;
    // Dropping the camera frees every raw buffer it still had out.
    const bool known = session.s.cameras.erase(hCamera) != 0;
    return mvsim::record(session.s, "CameraUnInit(" + args(hCamera) + ")",
                         known ? CAMERA_STATUS_SUCCESS : CAMERA_STATUS_INVALID_HANDLE);
}

CameraSdkStatus CameraGetCapability(CameraHandle hCamera, tSdkCameraCapbility* pCameraInfo) {
    return camera_call("CameraGetCapability(" + args(hCamera) + ")", hCamera,
                       [&](Simulator& s, OpenCamera&) {
                           if (pCameraInfo == nullptr) return CAMERA_STATUS_INVALID_PARAMETER;
                           if (s.config.capability_status != CAMERA_STATUS_SUCCESS)
                               return s.config.capability_status;
                           // Every capability field other than the mono flag reads as zero.
                           std::memset(pCameraInfo, 0, sizeof *pCameraInfo);
                           pCameraInfo->sIspCapacity.bMonoSensor = s.config.mono ? 1 : 0;
                           return CAMERA_STATUS_SUCCESS;
                       });
}

CameraSdkStatus CameraSetIspOutFormat(CameraHandle hCamera, UINT uFormat) {
    return camera_call(
        "CameraSetIspOutFormat(" + args(hCamera) + ", " + mvsim::format_hex(uFormat) + ")", hCamera,
        [&](Simulator&, OpenCamera& camera) {
            if (uFormat != CAMERA_MEDIA_TYPE_BGR8 && uFormat != CAMERA_MEDIA_TYPE_MONO8) {
                return CAMERA_STATUS_NOT_SUPPORTED;
            }
            // Used by CameraImageProcess, not at capture, so it also applies to raw buffers
            // already handed out.
            camera.out_format = uFormat;
            return CAMERA_STATUS_SUCCESS;
        });
}

CameraSdkStatus CameraPlay(CameraHandle hCamera) {
    return camera_call("CameraPlay(" + args(hCamera) + ")", hCamera,
                       [](Simulator&, OpenCamera& camera) {
                           // Reads time out until this is set, and it stays set until the handle
                           // is closed.
                           camera.playing = true;
                           return CAMERA_STATUS_SUCCESS;
                       });
}

CameraSdkStatus CameraGetImageResolution(CameraHandle hCamera,
                                         tSdkImageResolution* psCurVideoSize) {
    return camera_call("CameraGetImageResolution(" + args(hCamera) + ")", hCamera,
                       [&](Simulator&, OpenCamera& camera) {
                           if (psCurVideoSize == nullptr) return CAMERA_STATUS_INVALID_PARAMETER;
                           const cv::Size size = mvsim::current_size(camera);
                           psCurVideoSize->iIndex = camera.custom_resolution ? 0xFF : 0;
                           psCurVideoSize->iHOffsetFOV = 0;
                           psCurVideoSize->iVOffsetFOV = 0;
                           psCurVideoSize->iWidthFOV = size.width;
                           psCurVideoSize->iHeightFOV = size.height;
                           psCurVideoSize->iWidth = size.width;
                           psCurVideoSize->iHeight = size.height;
                           return CAMERA_STATUS_SUCCESS;
                       });
}

CameraSdkStatus CameraSetImageResolution(CameraHandle hCamera,
                                         tSdkImageResolution* pImageResolution) {
    // Built before the handle is looked up, so a null pointer has to be dealt with here as well as
    // in the action below.
    const std::string call = "CameraSetImageResolution(" + args(hCamera) + ", " +
                             (pImageResolution ? std::to_string(pImageResolution->iWidth) + "x" +
                                                     std::to_string(pImageResolution->iHeight)
                                               : std::string("null")) +
                             ")";
    return camera_call(call, hCamera, [&](Simulator& s, OpenCamera& camera) {
        if (pImageResolution == nullptr) return CAMERA_STATUS_INVALID_PARAMETER;
        // Tested before the size, so with this setting even a 0x0 request gets the not-supported
        // status.
        if (s.config.refuse_resolution) return CAMERA_STATUS_NOT_SUPPORTED;
        const int w = pImageResolution->iWidth;
        const int h = pImageResolution->iHeight;
        if (w <= 0 || h <= 0 || w > mvsim::kSensorSize.width || h > mvsim::kSensorSize.height) {
            return CAMERA_STATUS_INVALID_PARAMETER;
        }
        // A file source cannot rescale: it delivers its frames at their native
        // size, so it accepts only that size rather than claim another.
        if (camera.clip && cv::Size(w, h) != camera.clip->native_size())
            return CAMERA_STATUS_NOT_SUPPORTED;
        // Takes effect with the next rendered frame; buffers already handed out keep their size.
        camera.resolution = cv::Size(w, h);
        camera.custom_resolution = true;
        return CAMERA_STATUS_SUCCESS;
    });
}

// Like the frame speed, white balance and trigger calls below, this checks the handle, logs its
// arguments and changes nothing in the camera.
CameraSdkStatus CameraSetAeState(CameraHandle hCamera, BOOL bAeState) {
    return camera_call("CameraSetAeState(" + args(hCamera, bAeState) + ")", hCamera,
                       [](Simulator&, OpenCamera&) { return CAMERA_STATUS_SUCCESS; });
}

CameraSdkStatus CameraSetFrameSpeed(CameraHandle hCamera, int iFrameSpeed) {
    return camera_call("CameraSetFrameSpeed(" + args(hCamera, iFrameSpeed) + ")", hCamera,
                       [](Simulator&, OpenCamera&) { return CAMERA_STATUS_SUCCESS; });
}

CameraSdkStatus CameraSetExposureTime(CameraHandle hCamera, double fExposureTime) {
    return camera_call(
        "CameraSetExposureTime(" + args(hCamera) + ", " + mvsim::format_double(fExposureTime) + ")",
        hCamera, [&](Simulator&, OpenCamera& camera) {
            // NaN and infinity need the isfinite test: NaN <= 0.0 is false, so the comparison
            // alone would let it through. A refused value leaves the previous exposure in force.
            if (!std::isfinite(fExposureTime) || fExposureTime <= 0.0) {
                return CAMERA_STATUS_INVALID_PARAMETER;
            }
            camera.exposure_us = fExposureTime;
            return CAMERA_STATUS_SUCCESS;
        });
}

CameraSdkStatus CameraSetWbMode(CameraHandle hCamera, BOOL bAuto) {
    return camera_call("CameraSetWbMode(" + args(hCamera, bAuto) + ")", hCamera,
                       [](Simulator&, OpenCamera&) { return CAMERA_STATUS_SUCCESS; });
}

CameraSdkStatus CameraSetOnceWB(CameraHandle hCamera) {
    return camera_call("CameraSetOnceWB(" + args(hCamera) + ")", hCamera,
                       [](Simulator&, OpenCamera&) { return CAMERA_STATUS_SUCCESS; });
}

CameraSdkStatus CameraSetTriggerMode(CameraHandle hCamera, int iModeSel) {
    return camera_call("CameraSetTriggerMode(" + args(hCamera, iModeSel) + ")", hCamera,
                       [](Simulator&, OpenCamera&) { return CAMERA_STATUS_SUCCESS; });
}

CameraSdkStatus CameraGetImageBuffer(CameraHandle hCamera, tSdkFrameHead* pFrameInfo,
                                     BYTE** pbyBuffer, UINT wTimes) {
    return camera_call("CameraGetImageBuffer(" + args(hCamera, wTimes) + ")", hCamera,
                       [&](Simulator& s, OpenCamera& camera) {
                           if (pFrameInfo == nullptr || pbyBuffer == nullptr)
                               return CAMERA_STATUS_INVALID_PARAMETER;
                           // A stopped camera delivers nothing; answer at once rather than wait.
                           if (!camera.playing) return CAMERA_STATUS_TIME_OUT;
                           cv::Mat raw = mvsim::next_raw_frame(s, camera, wTimes);
                           if (raw.empty()) return CAMERA_STATUS_TIME_OUT;
                           // Describes the raw frame as the sensor gave it; the format chosen with
                           // CameraSetIspOutFormat plays no part until CameraImageProcess.
                           pFrameInfo->uiMediaType = raw.channels() == 1 ? CAMERA_MEDIA_TYPE_MONO8
                                                                         : CAMERA_MEDIA_TYPE_BGR8;
                           pFrameInfo->iWidth = raw.cols;
                           pFrameInfo->iHeight = raw.rows;
                           *pbyBuffer = raw.data;
                           // Moving a cv::Mat hands over its header and not its pixels, so the
                           // address just given to the caller stays valid until the buffer is
                           // released, the handle closed or the simulator reset. Several buffers
                           // can be out at once, each with its own memory.
                           camera.raw_buffers.emplace(raw.data, std::move(raw));
                           return CAMERA_STATUS_SUCCESS;
                       });
}

CameraSdkStatus CameraImageProcess(CameraHandle hCamera, BYTE* pbyIn, BYTE* pbyOut,
                                   tSdkFrameHead* pFrInfo) {
    return camera_call(
        "CameraImageProcess(" + args(hCamera) + ")", hCamera, [&](Simulator&, OpenCamera& camera) {
            // Accepts only a pointer this same handle gave out and has not yet released. The size
            // comes from the stored frame, so the incoming contents of pFrInfo are not consulted.
            const auto it = camera.raw_buffers.find(pbyIn);
            if (it == camera.raw_buffers.end() || pbyOut == nullptr || pFrInfo == nullptr) {
                return CAMERA_STATUS_INVALID_PARAMETER;
            }
            // Also sets how much the caller's buffer must hold, width x height x channels: a
            // 1280x1024 frame takes 3932160 bytes as BGR8 and 1310720 as MONO8.
            const int channels = camera.out_format == CAMERA_MEDIA_TYPE_MONO8 ? 1 : 3;
            const cv::Mat& raw = it->second;
            // Write straight into the caller's buffer, rows packed.
            cv::Mat out(raw.rows, raw.cols, CV_8UC(channels), pbyOut);
            // Both branches write in place because `out` already has the size and type of the
            // result. With any mismatch OpenCV would allocate new memory and the caller's buffer
            // would stay unwritten.
            if (raw.channels() == channels) {
                raw.copyTo(out);
            } else {
                cv::cvtColor(raw, out, channels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
            }
            // Rewritten to describe the converted image, which may have a different format from
            // the raw one.
            pFrInfo->uiMediaType = camera.out_format;
            pFrInfo->iWidth = raw.cols;
            pFrInfo->iHeight = raw.rows;
            return CAMERA_STATUS_SUCCESS;
        });
}

CameraSdkStatus CameraReleaseImageBuffer(CameraHandle hCamera, BYTE* pbyBuffer) {
    return camera_call("CameraReleaseImageBuffer(" + args(hCamera) + ")", hCamera,
                       [&](Simulator&, OpenCamera& camera) {
                           // Erasing the entry frees the pixels, and releasing the same pointer
                           // again finds nothing and returns the invalid-parameter status.
                           return camera.raw_buffers.erase(pbyBuffer) != 0
                                      ? CAMERA_STATUS_SUCCESS
                                      : CAMERA_STATUS_INVALID_PARAMETER;
                       });
}

}  // extern "C"

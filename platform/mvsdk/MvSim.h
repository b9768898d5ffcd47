#pragma once
// Controls of the virtual camera behind our stand-in camera SDK.
//
// The program itself never includes this header: it talks to the camera only
// through CameraApi.h. Tests, tools and run scripts steer the virtual camera
// either through environment variables or, in-process, through this API.
//
// Environment (read once, at the first SDK call of the process, unless
// configure() or reset() ran before; a bad value prints one line on stderr,
// "mvsim: bad <VAR>=\"<value>\"; using <replacement>", and the run goes on):
//   MVSIM_CAMERAS            cameras enumerated, 0..10                 (1)
//   MVSIM_SOURCE             "synthetic", a video file, an image file or a
//                            folder of images (file-name order; png jpg jpeg
//                            bmp tif tiff, any case; an undecodable image is
//                            skipped with one stderr line)             (synthetic)
//                            A source that is missing, not a regular file or
//                            folder, of a refused format or without one
//                            readable frame makes CameraInit fail after one
//                            line, "mvsim: cannot read source \"<path>\": <why>".
//                            A file source delivers every frame at its native
//                            size; the resolution query reports the size of its
//                            first frame, and CameraSetImageResolution accepts
//                            only that size (so the program reports the refusal
//                            and takes the source's size). File frames are not
//                            scaled by the exposure time; synthetic ones are.
//   MVSIM_FRAMES             frames delivered per opened camera; every later
//                            read times out at once   (unlimited / the file's length)
//   MVSIM_LOOP               1: loop a file source                     (0)
//   MVSIM_FPS                delivery pace in frames/s; 0 = as fast as asked,
//                            else at least 1/86400 (one frame a day)   (30)
//   MVSIM_MONO               1: monochrome sensor                      (0)
//   MVSIM_REFUSE_RESOLUTION  1: CameraSetImageResolution fails and the camera
//                            keeps its own 1280x1024                   (0)
//   MVSIM_INIT_STATUS        status CameraInit returns (nonzero: no handle)   (0)
//   MVSIM_CAPABILITY_STATUS  status CameraGetCapability returns        (0)
//   MVSIM_TRACE              file that receives the call log, one line per SDK
//                            call, flushed as written; truncated when opened.
//                            "/dev/stdout" and "/dev/stderr" write through the
//                            process's std::cout / std::cerr, so trace lines stay
//                            in order with the program's own lines   (none)
//
// In-process use (e.g. a GoogleTest fixture):
//   mvsim::Config cfg;            // the defaults of the table above
//   cfg.fps = 0;                  // no pacing in tests
//   cfg.frames = 5;
//   mvsim::configure(cfg);        // replaces the whole configuration; the
//                                 // environment is then never read
//   mvsim::queue_frame(img);      // delivered by the next read, before the source
//   ... MindVisionCamera camera(0, "red"); camera.read_frame(frame); ...
//   std::vector<std::string> log = mvsim::call_log();
//   mvsim::reset();               // defaults again (re-reads nothing), closes
//                                 // every handle, frees every buffer, clears
//                                 // the queue and the call log
//
// Call-log lines look like "CameraInit(0, -1, -1) -> 0": the function name, its
// arguments in order (handles and ints in decimal, media types in hex such as
// 0x02180015, doubles in shortest form such as 10000), then " -> " and the
// status returned. Pointer arguments are shown by what they carry (the camera
// index for a device record, the in-count for CameraEnumerateDevice, the
// requested width x height for CameraSetImageResolution), never as addresses.
//
// Handles are small positive integers, 1 for the first CameraInit after a
// reset (or of the process), counting up. Each handle renders or reads its
// source on its own: frame numbering, resolution, exposure and output format
// belong to the handle.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace mvsim {

struct Config {
    int cameras = 1;                   // 0..10
    std::string source = "synthetic";  // or a video / image / folder path
    long long frames = -1;             // < 0: unlimited (synthetic) or the file's length
    bool loop = false;
    double fps = 30.0;  // 0: deliver as fast as asked
    bool mono = false;
    bool refuse_resolution = false;
    int init_status = 0;
    int capability_status = 0;
    int init_delay_ms = 0;   // CameraInit takes this long, as a real camera's opening does
    std::string trace_path;  // empty: no trace file
    // Friendly names of the enumerated cameras, index by index; a missing entry
    // gets "MVSIM Virtual Camera <index>". Names are stored in the SDK's 32-byte
    // field: longer ones are cut to 32 bytes with no NUL, embedded NULs are kept.
    std::vector<std::string> friendly_names;
};

// The configuration the environment variables describe (bad values reported
// on stderr and replaced). Does not apply it.
Config config_from_environment();

// Replaces the configuration; open handles keep running on the new settings
// that apply per read (frames, pace, queue). Opens the trace file if named.
void configure(const Config& config);

// The configuration in force (reading the environment first if nothing did yet).
Config current_config();

// Queues a copy of `image` (8-bit, 1 or 3 channels) to be delivered, in queue
// order, by the next reads of any handle, ahead of the source and outside the
// frame count.
void queue_frame(const cv::Mat& image);

// The call log since the last reset, the same lines as the trace file. Only the
// newest 4096 lines are kept so that long runs do not grow without bound.
std::vector<std::string> call_log();
void clear_call_log();

// Handles currently open, and raw buffers handed out but not yet released.
int open_handle_count();
int outstanding_buffer_count();

// Back to the defaults of Config (the environment is not read again), every
// handle closed, every buffer freed, queue and call log cleared, handle numbers
// start again at 1, trace file closed.
void reset();

}  // namespace mvsim

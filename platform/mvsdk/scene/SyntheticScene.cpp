#include "SyntheticScene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace mvsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegToRad = 3.141592653589793 / 180.0;

// Colours are linear radiance in B, G, R at the nominal exposure; values above
// 255 are meant to clip, as a bright lamp does on a real sensor. The red lamp's
// hue sits near 0 (OpenCV scale) and the blue lamp's near 110, both well
// saturated after the exposure each colour is shot at.
struct LampColours {
    cv::Vec3f core;
    cv::Vec3f glow;
};
const LampColours kRedLamp{{90.f, 110.f, 255.f}, {30.f, 40.f, 210.f}};
const LampColours kBlueLamp{{640.f, 330.f, 80.f}, {340.f, 90.f, 10.f}};

const cv::Vec3f kArenaColour{14.f, 12.f, 12.f};
const cv::Vec3f kFloorColour{22.f, 20.f, 19.f};
const cv::Vec3f kPlateBodyColour{38.f, 38.f, 42.f};
const cv::Vec3f kPillarColour{58.f, 58.f, 58.f};

// Deterministic integer hash (a 32-bit finaliser): same input, same output on
// every machine.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Integer in [lo, hi] chosen by a hash of (seed, k).
int pick(uint32_t seed, int k, int lo, int hi) {
    const uint32_t h = mix(seed * 0x9e3779b9U + static_cast<uint32_t>(k) * 0x85ebca6bU + 1U);
    return lo + static_cast<int>(h % static_cast<uint32_t>(hi - lo + 1));
}

// Motion and visibility of one plate; everything in units of the frame.
struct PlatePath {
    uint32_t seed;
    double cx, cy;  // path centre, fractions of width / height
    double ax, ay;  // amplitudes, fractions of width / height
    double period_x, period_y;
    double phase_x, phase_y;
    double lean_period, lean_phase;
    double size_period, size_phase;
    int schedule_offset;  // shifts the occlusion schedule
};

const PlatePath kRedPath{0x5eedu, 0.50, 0.30,  0.30, 0.10,  233.0, 157.0,
                         0.0,     0.7,  170.0, 0.0,  410.0, 0.0,   0};
const PlatePath kBluePath{0xb10eu, 0.50, 0.72,  0.28, 0.09,  251.0, 139.0,
                          2.1,     1.9,  190.0, 1.3,  370.0, 2.4,   40};

// Occlusion schedule, repeating every kCycle frames with hashed jitter: three
// short gaps (3-8 frames) about 80 frames apart and one long gap (25-30 frames).
constexpr int kCycle = 340;

bool in_gap(const PlatePath& path, int index) {
    const int shifted = index - path.schedule_offset;
    if (shifted < 0) return false;
    const int cycle = shifted / kCycle;
    const int t = shifted % kCycle;
    const std::array<int, 3> short_starts{75, 155, 235};
    for (int g = 0; g < 3; ++g) {
        const int start = short_starts[g] + pick(path.seed, cycle * 4 + g, 0, 10);
        const int length = pick(path.seed ^ 0xabcdU, cycle * 4 + g, 3, 8);
        if (t >= start && t < start + length) return true;
    }
    const int long_start = 300 + pick(path.seed, cycle * 4 + 3, 0, 5);
    const int long_length = pick(path.seed ^ 0xabcdU, cycle * 4 + 3, 25, 30);
    return t >= long_start && t < long_start + long_length;
}

struct Bar {
    cv::Point2d center;
    cv::Point2d axis;  // unit vector along the bar
    double half_length;
};

struct PlatePose {
    cv::Point2d center;
    std::array<Bar, 2> bars;
    double bar_length;
    cv::Point2d across;  // unit vector from the first bar toward the second
};

double scale_of(cv::Size size) { return size.height / 480.0; }

PlatePose pose_of(const PlatePath& path, int index, cv::Size size) {
    const double s = scale_of(size);
    const double i = index;
    PlatePose pose;
    pose.center = {
        size.width * (path.cx + path.ax * std::sin(kTwoPi * i / path.period_x + path.phase_x)),
        size.height * (path.cy + path.ay * std::sin(kTwoPi * i / path.period_y + path.phase_y))};
    // Distance changes slowly: the bar length swings by a quarter either way.
    pose.bar_length =
        44.0 * s * (1.0 + 0.25 * std::sin(kTwoPi * i / path.size_period + path.size_phase));
    // Roll of the plate: the bars lean up to 8 degrees either side of vertical.
    const double roll = 8.0 * kDegToRad * std::sin(kTwoPi * i / path.lean_period + path.lean_phase);
    pose.across = {std::cos(roll), std::sin(roll)};
    const cv::Point2d along{-std::sin(roll), std::cos(roll)};
    // Yaw: the nearer bar looks a little longer than the farther one.
    const double yaw = 0.08 * std::sin(kTwoPi * i / (path.size_period * 0.61) + 0.5);
    const double half_spacing = pose.bar_length;  // bar centres two lengths apart
    pose.bars[0] = {pose.center - pose.across * half_spacing, along,
                    0.5 * pose.bar_length * (1.0 + yaw)};
    pose.bars[1] = {pose.center + pose.across * half_spacing, along,
                    0.5 * pose.bar_length * (1.0 - yaw)};
    return pose;
}

const PlatePath& path_of(const std::string& color) {
    return color == "blue" ? kBluePath : kRedPath;
}

double distance_to_segment(const cv::Point2d& p, const Bar& bar) {
    const cv::Point2d d = p - bar.center;
    const double along = std::clamp(d.dot(bar.axis), -bar.half_length, bar.half_length);
    const cv::Point2d nearest = bar.axis * along;
    const cv::Point2d off = d - nearest;
    return std::sqrt(off.dot(off));
}

// A lamp: a lit core (soft-edged by one pixel) inside a Gaussian glow.
void draw_lamp(cv::Mat3f& radiance, const Bar& bar, const LampColours& colours, double scale) {
    const double core_radius = 2.4 * scale;
    const double glow_sigma = 2.8 * scale;
    const double reach = core_radius + 4.0 * glow_sigma + bar.half_length;
    const int x0 = std::max(0, static_cast<int>(std::floor(bar.center.x - reach)));
    const int x1 = std::min(radiance.cols - 1, static_cast<int>(std::ceil(bar.center.x + reach)));
    const int y0 = std::max(0, static_cast<int>(std::floor(bar.center.y - reach)));
    const int y1 = std::min(radiance.rows - 1, static_cast<int>(std::ceil(bar.center.y + reach)));
    for (int y = y0; y <= y1; ++y) {
        cv::Vec3f* row = radiance.ptr<cv::Vec3f>(y);
        for (int x = x0; x <= x1; ++x) {
            const double d = distance_to_segment({x + 0.0, y + 0.0}, bar);
            const double core = std::clamp(core_radius + 0.5 - d, 0.0, 1.0);
            const double out = std::max(0.0, d - core_radius) / glow_sigma;
            const double glow = std::exp(-0.5 * out * out);
            if (glow < 1e-3 && core <= 0.0) continue;
            const cv::Vec3f lamp = colours.core * static_cast<float>(core) +
                                   colours.glow * static_cast<float>((1.0 - core) * glow);
            // The lamp outshines what lies under it.
            const float cover = static_cast<float>(std::max(core, glow));
            row[x] = row[x] * (1.f - cover) + lamp;
        }
    }
}

// Corners of the plate body: the quadrilateral between the two bars.
std::vector<cv::Point> body_polygon(const PlatePose& pose) {
    std::vector<cv::Point> polygon;
    const std::array<double, 2> ends{-1.0, 1.0};
    const Bar& a = pose.bars[0];
    const Bar& b = pose.bars[1];
    for (double e : ends) polygon.push_back(a.center + a.axis * (e * a.half_length * 1.1));
    for (double e : {1.0, -1.0}) polygon.push_back(b.center + b.axis * (e * b.half_length * 1.1));
    return polygon;
}

cv::Rect pillar_rect(const PlatePose& pose, double scale, cv::Size size) {
    const double half_w = pose.bar_length * 1.6 + 12.0 * scale;
    const double half_h = pose.bar_length * 0.75 + 10.0 * scale;
    const cv::Rect r(cv::Point(static_cast<int>(pose.center.x - half_w),
                               static_cast<int>(pose.center.y - half_h)),
                     cv::Point(static_cast<int>(pose.center.x + half_w),
                               static_cast<int>(pose.center.y + half_h)));
    return r & cv::Rect(cv::Point(0, 0), size);
}

void draw_plate(cv::Mat3f& radiance, const PlatePath& path, const LampColours& colours, int index) {
    const cv::Size size = radiance.size();
    const double s = scale_of(size);
    const PlatePose pose = pose_of(path, index, size);
    if (in_gap(path, index)) {
        // Hidden behind a pillar of the arena.
        radiance(pillar_rect(pose, s, size)).setTo(kPillarColour);
        return;
    }
    cv::fillConvexPoly(radiance, body_polygon(pose), cv::Scalar(kPlateBodyColour), cv::LINE_AA);
    for (const Bar& bar : pose.bars) draw_lamp(radiance, bar, colours, s);
}

// Dark arena: a slightly lighter floor below the horizon, and a faint
// deterministic sensor noise of +-3 levels.
void draw_arena(cv::Mat3f& radiance, int index) {
    const int horizon = radiance.rows * 11 / 20;
    radiance.rowRange(0, horizon).setTo(kArenaColour);
    radiance.rowRange(horizon, radiance.rows).setTo(kFloorColour);
    const uint32_t frame_seed = mix(static_cast<uint32_t>(index) + 0x1234567U);
    for (int y = 0; y < radiance.rows; ++y) {
        cv::Vec3f* row = radiance.ptr<cv::Vec3f>(y);
        for (int x = 0; x < radiance.cols; ++x) {
            const uint32_t h =
                mix(frame_seed ^ (static_cast<uint32_t>(y) * 0x10001U + static_cast<uint32_t>(x)));
            const float n = static_cast<float>(static_cast<int>(h % 7U) - 3);
            row[x] += cv::Vec3f(n, n, n);
        }
    }
}

}  // namespace

cv::Mat render_synthetic_frame(int index, cv::Size size, double exposure_us) {
    CV_Assert(size.width > 0 && size.height > 0);
    cv::Mat3f radiance(size);
    draw_arena(radiance, index);
    draw_plate(radiance, kRedPath, kRedLamp, index);
    draw_plate(radiance, kBluePath, kBlueLamp, index);
    // The sensor integrates light for the exposure time: linear in it, clipped.
    const double gain = std::max(0.0, exposure_us) / kNominalExposureUs;
    cv::Mat frame;
    radiance.convertTo(frame, CV_8UC3, gain);
    return frame;
}

std::optional<cv::Point2f> synthetic_truth(int index, const std::string& color, cv::Size size) {
    if (color != "red" && color != "blue") return std::nullopt;
    const PlatePath& path = path_of(color);
    if (in_gap(path, index)) return std::nullopt;
    const PlatePose pose = pose_of(path, index, size);
    const cv::Point2d mid = (pose.bars[0].center + pose.bars[1].center) * 0.5;
    return cv::Point2f(static_cast<float>(mid.x), static_cast<float>(mid.y));
}

}  // namespace mvsim

// The optimised per-frame pipeline against the straightforward one: masks,
// colour-only images, detection records and overlays must be bit-identical
// on every kind of frame the program meets.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ArmorDetector.h"
#include "FastMask.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"
#include "TargetStage.h"
#include "fixtures/BenchFrames.h"
#include "fixtures/ParamProfiles.h"
#include "reference/ReferenceDetector.h"
#include "reference/ReferenceOverlays.h"
#include "reference/ReferencePreprocessor.h"
#include "support/SameImage.h"
#include "segmentation/mask_agreement.h"
#include "segmentation/simd_path.h"

namespace {

namespace fs = std::filesystem;

// RealVideo and RealImages test that their path exists before reading from it and skip when it
// does not, so a checkout without the footage still passes.
const fs::path kRealDir = fs::path(ARMOR_DATA_DIR) / "real";
// Both the cap on the frames read from the clip and the exact count RealVideo demands, so raising
// it past the clip's length makes that test fail.
constexpr int kVideoFrames = 24;

// Copying the struct copies the image header and not the pixels, so two entries filled from one
// buffer would show the same picture.
struct NamedFrame {
    std::string name;
    cv::Mat frame;
};

// Bitwise, so -0 against +0 or a NaN payload counts as a difference.
bool same_float(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Widening float to double is exact and keeps the sign of zero, so comparing the double's bytes
// still tells apart any two different finite coordinates.
bool same_point(const cv::Point2f& a, const cv::Point2f& b) {
    return same_float(a.x, b.x) && same_float(a.y, b.y);
}
// Order counts: the same four corners listed from another starting corner are a difference.
bool same_points(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_point(a[i], b[i])) return false;
    }
    return true;
}

bool same_bar(const LightBar& a, const LightBar& b) {
    return same_point(a.center, b.center) && same_float(a.size.width, b.size.width) &&
           same_float(a.size.height, b.size.height) && same_float(a.angle, b.angle) &&
           same_float(a.angle_rad, b.angle_rad) && same_float(a.area, b.area) &&
           same_points(a.center_line, b.center_line) &&
           same_float(a.center_line_length, b.center_line_length) && same_points(a.box, b.box);
}

// Bars are matched by index, so finding the same ones in another order fails. The size test comes
// first because the loop indexes b by a's length.
bool same_bars(const std::vector<LightBar>& a, const std::vector<LightBar>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_bar(a[i], b[i])) return false;
    }
    return true;
}

bool same_plates(const std::vector<ArmorPlate>& a, const std::vector<ArmorPlate>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].color != b[i].color || !same_point(a[i].center, b[i].center) ||
            !same_float(a[i].confidence, b[i].confidence) ||
            !same_bar(a[i].pair.first, b[i].pair.first) ||
            !same_bar(a[i].pair.second, b[i].pair.second) ||
            !same_points(a[i].corners_2d, b[i].corners_2d)) {
            return false;
        }
    }
    return true;
}

// Null stands for no point. Two nulls agree, and with one null the pointer comparison yields
// false, so a point found by one pipeline alone is a mismatch and neither null is dereferenced.
bool same_optional_point(const cv::Point2f* a, const cv::Point2f* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return same_point(*a, *b);
}

// Runs a sequence of frames through both pipelines, one target stage each, so
// tracking state and overlays are compared frame after frame.
class PipelinePair {
public:
    // One set of parameters feeds both sides, so a difference in the results cannot come from
    // differing thresholds.
    explicit PipelinePair(const Params& params = Params())
        : fast_(params.mask),
          reference_(params.mask),
          reference_detector_(params.detector),
          stage_(params),
          ref_stage_(params) {}

    // Advances both stages by one frame and compares them, so calls must follow the order of the
    // sequence. Each pipeline works from its own mask, and the results meet in the comparisons.
    void check(const cv::Mat& frame, const std::string& color) {
        const MaskOutputs outputs = expect_mask_outputs_agree(fast_, reference_, frame, color);
        const cv::Mat& mask = outputs.mask;
        const std::vector<mask_rows::RowExtent>& rows = outputs.rows;
        const cv::Mat& ref_mask = outputs.ref_mask;
        // Once the masks differ, the later comparisons would only repeat that failure. Returning
        // before either stage has computed keeps the two trackers in step, as both miss this
        // frame.
        if (!identical(mask, ref_mask)) return;

        std::vector<LightBar> ref_bars;
        std::vector<ArmorPlate> ref_plates;
        // The reference bars and plates come from this separate detector and not from ref_stage_,
        // which is a TargetStage like the one under test.
        reference_detector_.detect(ref_mask, color, ref_bars, ref_plates);

        // Half the size without rounding: a 333x251 frame gives (166.5, 125.5). Both stages must
        // get the same value for their points to be comparable.
        const cv::Point2f center(frame.cols * 0.5f, frame.rows * 0.5f);
        // This stage is also given the row extents, while ref_stage_ works from the mask alone, so
        // the comparisons below also show whether the extents change a result.
        stage_.compute(mask, rows, color, center);
        ref_stage_.compute(ref_mask, color, center);
        EXPECT_TRUE(same_bars(stage_.valid_light_bars(), ref_bars)) << "light bars differ";
        EXPECT_TRUE(same_plates(stage_.armor_plates(), ref_plates)) << "armor plates differ";
        EXPECT_TRUE(same_optional_point(stage_.display_center(), ref_stage_.display_center()));
        EXPECT_TRUE(same_optional_point(stage_.ballistic_point(), ref_stage_.ballistic_point()));

        // Drawing writes into the image, and check_sequence passes the same frames again for the
        // second colour, so each side draws on a deep copy.
        cv::Mat drawn = frame.clone();
        cv::Mat ref_drawn = frame.clone();
        stage_.draw_overlays(drawn, color);
        draw_reference_overlays(ref_drawn, ref_stage_, color);
        EXPECT_TRUE(identical(drawn, ref_drawn)) << "overlays differ";
    }

private:
    ImagePreprocessor fast_;
    ReferencePreprocessor reference_;
    ReferenceArmorDetector reference_detector_;
    // Two objects of one class, because sharing one would feed its tracker each frame twice.
    TargetStage stage_;
    TargetStage ref_stage_;
};

// A new pair is built for each colour, so the blue run does not start from tracking state left by
// the red one. Within a colour the pair is kept even when the frame size changes.
void check_sequence(const std::vector<NamedFrame>& frames, const Params& params = Params()) {
    for (const std::string color : {"red", "blue"}) {
        PipelinePair pipelines(params);
        for (const NamedFrame& f : frames) {
            SCOPED_TRACE(f.name + " " + color + " " + std::to_string(f.frame.cols) + "x" +
                         std::to_string(f.frame.rows));
            pipelines.check(f.frame, color);
            // EXPECT failures are not fatal, so the sequence goes on past a differing frame; a
            // failed ASSERT ends it.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The directory must exist, since the iterator throws otherwise. An image that cannot be decoded
// is kept as an empty Mat, which the caller has to check for.
std::vector<NamedFrame> real_images() {
    std::vector<NamedFrame> frames;
    for (const auto& entry : fs::recursive_directory_iterator(kRealDir)) {
        if (entry.path().extension() != ".jpg") continue;
        frames.push_back({entry.path().lexically_relative(kRealDir).string(),
                          cv::imread(entry.path().string(), cv::IMREAD_COLOR)});
    }
    // Directory order is not fixed; the sequence through the tracker should be.
    std::sort(frames.begin(), frames.end(),
              [](const NamedFrame& a, const NamedFrame& b) { return a.name < b.name; });
    return frames;
}

// Both SIMD paths of the fused pass must agree with the reference.
class PipelineIdentityPaths : public SimdPathTest {};

INSTANTIATE_TEST_SUITE_P(SimdPath, PipelineIdentityPaths, kSimdPaths, simd_path_name);

TEST_P(PipelineIdentityPaths, RandomFramesOfOddSizes) {
    // Three kinds: uniform noise (every colour), sparse target-coloured
    // pixels (specks, lines, holes for the morphology) and random rectangles.
    cv::RNG rng(20261222);
    std::vector<NamedFrame> frames;
    for (int i = 0; i < 60; ++i) {
        // The upper bound of uniform is exclusive for integers, so widths run from 1 to 89 and
        // heights from 1 to 69, single rows and columns included.
        const cv::Size size(rng.uniform(1, 90), rng.uniform(1, 70));
        cv::Mat noise(size, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        frames.push_back({"noise " + std::to_string(i), noise});

        cv::Mat sparse(size, CV_8UC3, cv::Scalar(20, 20, 20));
        cv::Mat where(size, CV_8UC1);
        // Values 0 to 3 are equally likely: about a quarter of the pixels turn red, a quarter
        // blue, and half stay grey.
        rng.fill(where, cv::RNG::UNIFORM, 0, 4);
        sparse.setTo(cv::Scalar(0, 0, 255), where == 0);
        sparse.setTo(cv::Scalar(255, 0, 0), where == 1);
        frames.push_back({"sparse " + std::to_string(i), sparse});

        cv::Mat boxes(size, CV_8UC3, cv::Scalar(10, 10, 10));
        for (int k = 0; k < 6; ++k) {
            const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
            const cv::Point b(rng.uniform(0, size.width), rng.uniform(0, size.height));
            const cv::Scalar color = k % 2 ? cv::Scalar(40, 30, 230) : cv::Scalar(230, 60, 10);
            cv::rectangle(boxes, a, b, color, rng.uniform(0, 2) ? cv::FILLED : 1);
        }
        frames.push_back({"boxes " + std::to_string(i), boxes});
    }
    // A view into a larger image: rows are not contiguous.
    cv::Mat big(200, 300, CV_8UC3);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    // The view ends at column 268 and row 172, inside the 300x200 image. Its rows hold 753 bytes
    // but start 900 bytes apart. It shares the pixels of big and keeps them alive.
    frames.push_back({"view", big(cv::Rect(17, 9, 251, 163))});
    check_sequence(frames);
}

TEST(PipelineIdentity, SyntheticArenaScene) {
    std::vector<NamedFrame> frames;
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 1024), cv::Size(333, 251)}) {
        // Indices 0, 3, ... 39 give 14 scenes for each size, 42 in all, run as one sequence so the
        // size changes under live pipelines.
        for (int index = 0; index < 40; index += 3) {
            frames.push_back(
                {"scene " + std::to_string(index), mvsim::render_synthetic_frame(index, size)});
        }
    }
    check_sequence(frames);
}

TEST(PipelineIdentity, RealVideo) {
    const fs::path video = kRealDir / "pylabel" / "test.mp4";
    if (!fs::exists(video)) GTEST_SKIP() << "no real footage at " << video;
    cv::VideoCapture capture(video.string());
    if (!capture.isOpened()) GTEST_SKIP() << "this OpenCV cannot decode " << video;
    std::vector<NamedFrame> frames;
    cv::Mat frame;
    // The count is tested before the read, so no frame beyond the limit is decoded.
    while (static_cast<int>(frames.size()) < kVideoFrames && capture.read(frame)) {
        // read may decode into the same buffer again, so without the clone the stored frames could
        // all end up showing the last picture.
        frames.push_back({"test.mp4 frame " + std::to_string(frames.size()), frame.clone()});
    }
    ASSERT_EQ(static_cast<int>(frames.size()), kVideoFrames);
    check_sequence(frames);
}

// Every 8-bit colour once: the fused conversion and threshold against
// cvtColor + inRange, for both colours.
TEST_P(PipelineIdentityPaths, EveryColourConvertsAndThresholdsLikeOpenCv) {
    // 4096 x 4096 is 2^24, one pixel for each of the 256^3 colours.
    cv::Mat all_colors(4096, 4096, CV_8UC3);
    for (int y = 0; y < all_colors.rows; ++y) {
        uchar* p = all_colors.ptr<uchar>(y);
        for (int x = 0; x < all_colors.cols; ++x) {
            // The pixel's index is its colour, blue in the low byte. Row 1, column 2 gives 4098,
            // or 0x1002: blue 2, green 16, red 0. The index stays below 2^24, so the red byte
            // needs no masking.
            const uint32_t code = static_cast<uint32_t>(y) * 4096 + x;
            p[3 * x] = code & 0xff;
            p[3 * x + 1] = (code >> 8) & 0xff;
            p[3 * x + 2] = code >> 16;
        }
    }
    cv::Mat hsv;
    cv::cvtColor(all_colors, hsv, cv::COLOR_BGR2HSV);

    long hsv_mismatches = 0;
    for (int y = 0; y < hsv.rows; ++y) {
        const uchar* in = all_colors.ptr<uchar>(y);
        const uchar* expected = hsv.ptr<uchar>(y);
        for (int x = 0; x < hsv.cols; ++x) {
            const cv::Vec3b got = fast_mask::bgr_to_hsv(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
            const bool same = got[0] == expected[3 * x] && got[1] == expected[3 * x + 1] &&
                              got[2] == expected[3 * x + 2];
            // The counter moves only on a mismatch, thanks to the short circuit, and counts all of
            // them, while the details are printed for the first five.
            if (!same && hsv_mismatches++ < 5) {
                ADD_FAILURE() << "BGR " << cv::Vec3i(in[3 * x], in[3 * x + 1], in[3 * x + 2])
                              << ": OpenCV " << cv::Vec3b(expected + 3 * x) << ", fused " << got;
            }
        }
    }
    EXPECT_EQ(hsv_mismatches, 0);

    // The path the program runs: ImagePreprocessor's rule for each colour of
    // each profile, against inRange over the same ranges.
    std::vector<std::vector<HsvRange>> tested;
    for (const param_profiles::NamedParams& profile : param_profiles::identity_profiles()) {
        for (const std::string color : {"red", "blue"}) {
            SCOPED_TRACE(profile.name + " " + color);
            const std::vector<HsvRange>& ranges =
                color == "red" ? profile.params.mask.red : profile.params.mask.blue;
            // Profiles that leave the mask alone repeat the same ranges, and another pass over
            // 16.7 million pixels would show nothing new.
            if (std::find(tested.begin(), tested.end(), ranges) != tested.end()) continue;
            tested.push_back(ranges);
            cv::Mat expected = cv::Mat::zeros(hsv.size(), CV_8UC1);
            // inRange yields 0 or 255, so OR-ing the images gives the union of the ranges. An
            // empty list would leave the image black and fail the share check below.
            for (const HsvRange& r : ranges) {
                cv::Mat in_range;
                cv::inRange(hsv, cv::Scalar(r.h_min, r.s_min, r.v_min),
                            cv::Scalar(r.h_max, r.s_max, r.v_max), in_range);
                expected |= in_range;
            }
            const cv::Mat got =
                fast_mask::threshold(all_colors, fast_mask::colour_rule(ranges).get());
            cv::Mat wrong;
            // Compares byte values, so a set pixel must be exactly 255 and not merely non-zero.
            cv::compare(got, expected, wrong, cv::CMP_NE);
            EXPECT_EQ(cv::countNonZero(wrong), 0);
            // Guards against a vacuous pass: every colour selects a real share.
            EXPECT_GT(cv::countNonZero(expected), 500000);
        }
    }
}

// Each profile's mask, records and overlays against the references given the
// same parameters, on the benchmark frames and the real footage, with both
// SIMD paths.
class PipelineIdentityProfiles
    : public ::testing::TestWithParam<std::tuple<param_profiles::NamedParams, bool>> {
protected:
    // The switch outlives the test object, so TearDown must put it back or later tests would run
    // on the portable path.
    void SetUp() override { fast_mask::disable_avx2_for_testing(std::get<1>(GetParam())); }
    void TearDown() override { fast_mask::disable_avx2_for_testing(false); }
    const Params& params() const { return std::get<0>(GetParam()).params; }
};

// Both paths for the profiles that change the mask; the detector's profiles
// run on the program's path, their masks being the default one's.
std::vector<std::tuple<param_profiles::NamedParams, bool>> profiles_and_paths() {
    std::vector<std::tuple<param_profiles::NamedParams, bool>> cases;
    for (const param_profiles::NamedParams& profile : param_profiles::identity_profiles()) {
        cases.emplace_back(profile, false);
        // A profile that changes only the detector has a mask equal to MaskParams() and gets one
        // case. Default is let in by name, as its mask would not pass the second test.
        if (profile.name == "Default" || profile.params.mask != MaskParams())
            cases.emplace_back(profile, true);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PipelineIdentityProfiles, ::testing::ValuesIn(profiles_and_paths()),
    [](const ::testing::TestParamInfo<PipelineIdentityProfiles::ParamType>& info) {
        // The suffix keeps the two cases of one profile apart, since gtest requires unique names
        // made of letters, digits and underscores.
        return std::get<0>(info.param).name +
               (std::get<1>(info.param) ? std::string("Portable") : std::string("Avx2"));
    });

TEST_P(PipelineIdentityProfiles, BenchmarkFrames) {
    std::vector<NamedFrame> frames;
    for (const auto& f : bench_frames::synthetic_frames()) frames.push_back({f.name, f.frame});
    check_sequence(frames, params());
}

// The real footage with the path the program takes (the portable one differs
// only in the thresholding, which the benchmark frames and the every-colour
// test cover).
class PipelineIdentityProfilesReal : public ::testing::TestWithParam<param_profiles::NamedParams> {
};

INSTANTIATE_TEST_SUITE_P(Profiles, PipelineIdentityProfilesReal,
                         ::testing::ValuesIn(param_profiles::identity_profiles()),
                         [](const ::testing::TestParamInfo<param_profiles::NamedParams>& info) {
                             return info.param.name;
                         });

TEST_P(PipelineIdentityProfilesReal, RealImages) {
    if (!fs::exists(kRealDir)) GTEST_SKIP() << "no real footage at " << kRealDir;
    const std::vector<NamedFrame> frames = real_images();
    // A directory that exists but holds no .jpg fails here, where an empty sequence would pass
    // without comparing anything.
    ASSERT_FALSE(frames.empty());
    // Names the unreadable file before an empty frame can reach the pipelines.
    for (const NamedFrame& f : frames) ASSERT_FALSE(f.frame.empty()) << f.name;
    check_sequence(frames, GetParam().params);
}

}  // namespace

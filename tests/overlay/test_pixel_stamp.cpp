// PixelStamp's painting against its pixel-at-a-time twin: block copies of
// every run length must set exactly the run's bytes and nothing beside them.
#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>

#include "PixelStamp.h"
#include "support/SameImage.h"

namespace {

// A canvas with one run of each length from 1 to `longest` pixels, one per
// row, starting at staggered columns.
cv::Mat runs_of_every_length(int longest) {
    cv::Mat canvas = cv::Mat::zeros(longest + 4, longest + 12, CV_8UC1);
    for (int length = 1; length <= longest; ++length) {
        const int begin = 3 + length % 5;
        canvas.row(length + 1).colRange(begin, begin + length).setTo(255);
    }
    return canvas;
}

void expect_paint_equals_pixelwise_paint(const PixelStamp& stamp) {
    ASSERT_FALSE(stamp.empty());
    const cv::Scalar colors[] = {cv::Scalar(0, 0, 255), cv::Scalar(255, 0, 0),
                                 cv::Scalar(300, -5, 127.5), cv::Scalar(17, 99, 201)};
    cv::RNG rng(3407);
    for (const int type : {CV_8UC3, CV_8UC1}) {
        for (const cv::Scalar& color : colors) {
            // Odd column offsets shift every run against the row's alignment.
            for (const int x : {2, 3, 5, 8, 33}) {
                cv::Mat frame(310, 360, type);
                rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
                ASSERT_TRUE(stamp.fits(frame, x, 2));
                cv::Mat fast = frame.clone();
                cv::Mat plain = frame.clone();
                stamp.paint(fast, x, 2, color);
                stamp.paint_pixelwise(plain, x, 2, color);
                EXPECT_TRUE(identical(fast, plain)) << "type " << type << " x " << x;
                EXPECT_FALSE(identical(fast, frame));
            }
        }
    }
}

TEST(PixelStamp, PaintEqualsPixelwisePaintForEveryRunLength) {
    // Past three blocks of the colour pattern, to cover the long-run loop
    // too; and stamps of only a few runs, which are painted by another loop.
    for (const int longest : {300, 33, 6, 2, 1}) {
        SCOPED_TRACE("runs up to " + std::to_string(longest));
        expect_paint_equals_pixelwise_paint(
            PixelStamp::from_canvas(runs_of_every_length(longest), cv::Point(0, 0)));
    }
}

}  // namespace

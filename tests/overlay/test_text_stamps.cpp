// TextStamper against plain cv::putText: every frame it draws must be
// bit-identical to what putText draws, on the stamped path and on the
// fallback, and the cache must stay bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "TextStamper.h"
#include "support/SameImage.h"

namespace {

const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);

struct Style {
    double scale;
    int thickness;
};
// The program's two styles first, then others the stamps must also get right.
const Style kStyles[] = {{0.7, 2},  {0.5, 1}, {1.0, 1},   {0.4, 1}, {1.3, 3},
                         {0.55, 2}, {2.0, 4}, {0.123, 1}, {3.7, 7}, {0.7, 1}};

// Program colours, then ones that need saturating and rounding.
const cv::Scalar kColors[] = {
    kRed, kBlue, kGreen, kYellow, cv::Scalar(300, -5, 127.5), cv::Scalar(1e9, 0.49, 254.5)};

// Printable ASCII with the program's characters over-represented.
const std::string kAlphabet =
    "0123456789-(),.: 0123456789-(),.: OffsetConfBP"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'*+/;<=>?@[\\]^_`{|}~";

// Draws the reference image. The font, LINE_8 and the bottom-left flag are fixed here because
// TextStamper::put_text takes none of them, so these are the settings it has to reproduce.
void put_text(cv::Mat& frame, const std::string& text, cv::Point origin, const Style& style,
              const cv::Scalar& color) {
    cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, style.scale, color, style.thickness,
                cv::LINE_8, false);
}

// The upper bound of RNG::uniform is exclusive, so the + 1 makes max_length reachable, and a draw
// of 0 gives an empty string.
std::string random_text(cv::RNG& rng, int max_length) {
    std::string text(static_cast<size_t>(rng.uniform(0, max_length + 1)), ' ');
    for (char& c : text) c = kAlphabet[rng.uniform(0, static_cast<int>(kAlphabet.size()))];
    return text;
}

// Noise from 0 to 255 makes a pixel that was wrongly overwritten or left alone likely to show in a
// comparison, where a flat background could hide it. In a signed 8-bit frame the values above 127
// saturate to 127.
cv::Mat random_frame(cv::RNG& rng, cv::Size size, int type) {
    cv::Mat frame(size, type);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// Draws with the stamper and with putText on copies of `frame`; both must match
// bit for bit. Returns whether the stamper used its stamps.
bool draw_both_and_compare(TextStamper& stamper, const cv::Mat& frame, const std::string& text,
                           cv::Point origin, const Style& style, const cv::Scalar& color) {
    // Copying a cv::Mat shares its pixels, so both images need a clone. Without it the two
    // drawings would land in one buffer and compare equal whatever was drawn.
    cv::Mat stamped = frame.clone();
    cv::Mat expected = frame.clone();
    const bool used_stamps =
        stamper.put_text(stamped, text, origin, style.scale, color, style.thickness);
    put_text(expected, text, origin, style, color);
    // Not an ASSERT, because gtest's fatal macros cannot be used in a function that returns a
    // value. Callers carry on after a mismatch, and the result they get tells which path was
    // taken, not whether the pixels matched.
    EXPECT_TRUE(identical(stamped, expected))
        << "'" << text << "' at " << origin << " scale " << style.scale << " thickness "
        << style.thickness << " colour " << color << " on " << frame.cols << "x" << frame.rows
        << " type " << frame.type() << (used_stamps ? " (stamped)" : " (putText)");
    return used_stamps;
}

TEST(TextStamper, AdvancesAreWholeFontUnitsThatAddUp) {
    // The stamps rest on these: getTextSize at scale 1 and thickness 0 gives
    // each character's integer advance, a string's width is their sum, and a
    // space's advance divides one whole turn of 16-bit fixed point.
    auto width = [](const std::string& text) {
        int baseline = 0;
        return cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 0, &baseline).width;
    };
    EXPECT_EQ(width(" "), 16);
    // Rounding could hide a small fraction in a single advance. Over 4096 spaces an error of
    // 1/4096 unit would add up to a whole one, so 4096 * 16 = 65536 is a much sharper check than
    // the line above.
    EXPECT_EQ(width(std::string(4096, ' ')), 65536);
    cv::RNG rng(7);
    for (int i = 0; i < 200; ++i) {
        const std::string text = random_text(rng, 30);
        int sum = 0;
        for (char c : text) sum += width(std::string(1, c));
        EXPECT_EQ(width(text), sum) << "'" << text << "'";
    }
}

// Runs 9 sizes x 2 types x 120 draws = 2160 comparisons through one stamper, so stamps left by one
// style, colour or frame type are around when the next one differs. Either path is allowed here,
// so the returned flag is only tallied.
TEST(TextStamper, MatchesPutTextOnRandomTextFramesAndOrigins) {
    const cv::Size sizes[] = {{640, 480}, {1280, 1024}, {641, 481}, {333, 251}, {100, 37},
                              {40, 30},   {17, 9},      {3, 2},     {1, 1}};
    const int types[] = {CV_8UC3, CV_8UC1};
    TextStamper stamper;
    cv::RNG rng(20261222);
    int stamped[2] = {0, 0};  // among the frames of camera size
    int camera_cases = 0;
    for (const cv::Size size : sizes) {
        for (int type_index = 0; type_index < 2; ++type_index) {
            for (int i = 0; i < 120; ++i) {
                const cv::Mat frame = random_frame(rng, size, types[type_index]);
                const Style& style = kStyles[rng.uniform(0, static_cast<int>(std::size(kStyles)))];
                const cv::Scalar& color =
                    kColors[rng.uniform(0, static_cast<int>(std::size(kColors)))];
                // Mostly inside, often across or beyond an edge, sometimes far away.
                cv::Point origin(rng.uniform(-80, size.width + 80),
                                 rng.uniform(-40, size.height + 60));
                // For i = 17 the x origin becomes -16384 and for i = 34 it becomes 16384; i = 0
                // passes both tests and moves x and y together.
                if (i % 17 == 0) origin.x = (i % 2 ? -16384 : 16384);
                if (i % 19 == 0) origin.y = (i % 2 ? -16384 : 16384);
                const std::string text = random_text(rng, 24);
                const bool used_stamps =
                    draw_both_and_compare(stamper, frame, text, origin, style, color);
                if (size.width >= 640) {
                    stamped[type_index] += used_stamps;
                    // Counted for the first type only, as both types run the same number of cases:
                    // 3 sizes x 120 = 360. Each type must therefore stamp more than 360 / 3 = 120
                    // texts.
                    camera_cases += type_index == 0;
                }
            }
        }
    }
    // Not vacuous: on camera-sized frames many texts took the stamped path.
    EXPECT_GT(stamped[0], camera_cases / 3);
    EXPECT_GT(stamped[1], camera_cases / 3);
}

TEST(TextStamper, ProgramTextsInsideTheFrameAreStamped) {
    // The overlays' texts at their usual places: all drawn from stamps, exactly.
    struct Label {
        std::string text;
        cv::Point origin;
        Style style;
        cv::Scalar color;
    };
    std::vector<Label> labels;
    cv::RNG rng(11);
    for (int i = 0; i < 300; ++i) {
        const std::string offset = "Offset: (" + std::to_string(rng.uniform(-320, 321)) + ", " +
                                   std::to_string(rng.uniform(-240, 241)) + ")";
        labels.push_back({offset, {20, 30}, {0.7, 2}, i % 2 ? kYellow : kGreen});
        const cv::Point at(rng.uniform(5, 500), rng.uniform(20, 470));
        // The fraction is drawn from 10 to 99 so that it has two digits without padding.
        labels.push_back({"Conf: " + std::to_string(rng.uniform(0, 10000)) + "." +
                              std::to_string(rng.uniform(10, 100)),
                          at,
                          {0.5, 1},
                          kGreen});
        labels.push_back({"BP", at, {0.5, 1}, kRed});
    }
    labels.push_back({"Offset: (2147483647, -2147483648)", {20, 30}, {0.7, 2}, kYellow});

    TextStamper stamper;
    const cv::Mat frame = random_frame(rng, {640, 480}, CV_8UC3);
    for (const Label& label : labels) {
        EXPECT_TRUE(draw_both_and_compare(stamper, frame, label.text, label.origin, label.style,
                                          label.color))
            << "'" << label.text << "' fell back to putText";
    }
}

// Glyphs near a border are clipped by putText against it: the program's
// texts, in its styles and others, slid across each border and corner one
// pixel at a time, from wholly inside to wholly beyond, drawn twice (the
// second time from the cache), all stamped and all exact.
TEST(TextStamper, TextsAcrossEachBorderAreStampedExactly) {
    const cv::Size size(200, 120);
    const Style styles[] = {{0.5, 1}, {0.7, 2}, {0.4, 1}, {0.55, 2}, {0.9, 3}};
    const std::string texts[] = {"Conf: 39.09", "BP", "Offset: (-12, 7)"};
    TextStamper stamper;
    cv::RNG rng(16);
    const cv::Mat frame = random_frame(rng, size, CV_8UC3);
    for (const Style& style : styles) {
        for (const std::string& text : texts) {
            int baseline = 0;
            const cv::Size box = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, style.scale,
                                                 style.thickness, &baseline);
            const int reach = 4 + style.thickness;
            // Origins from beyond the low border to beyond the high one, near each.
            auto near_borders = [reach](int low_extent, int high_extent, int frame_size) {
                std::vector<int> places;
                // The extents are the text's low and high edges relative to its origin. At p =
                // -high_extent the text has just left across the low border, and at p =
                // -low_extent it starts on it. For a text 40 pixels wide and of thickness 1, reach
                // is 5 and x runs from -45 to 5.
                for (int p = -high_extent - reach; p <= -low_extent + reach; ++p)
                    places.push_back(p);
                // The same slide at the far border: in a frame 200 wide that text's x runs from
                // 200 - 40 - 5 = 155 to 205.
                for (int p = frame_size - high_extent - reach; p <= frame_size - low_extent + reach;
                     ++p) {
                    places.push_back(p);
                }
                return places;
            };
            const std::vector<int> xs = near_borders(0, box.width, size.width);
            // The origin's y is the baseline, so the text starts box.height above it and the low
            // extent is negative. With height 10, baseline 5 and reach 5, the first slide runs
            // from -10 to 15.
            const std::vector<int> ys = near_borders(-box.height, baseline, size.height);
            std::vector<cv::Point> origins;
            for (const int x : xs) origins.push_back({x, size.height / 2});
            for (const int y : ys) origins.push_back({size.width / 4, y});
            // xs and ys each hold places near both borders, so their product reaches the four
            // corners. Taking one value in three on each axis keeps about a ninth of the pairs.
            for (size_t i = 0; i < xs.size(); i += 3) {
                for (size_t j = 0; j < ys.size(); j += 3) origins.push_back({xs[i], ys[j]});
            }
            for (const cv::Point origin : origins) {
                for (int pass = 0; pass < 2; ++pass) {
                    ASSERT_TRUE(draw_both_and_compare(stamper, frame, text, origin, style, kGreen))
                        << "'" << text << "' at " << origin << " fell back to putText";
                }
            }
        }
    }
}

TEST(TextStamper, CachedStampsDrawWhatTheFirstUseDrew) {
    TextStamper stamper;
    const cv::Mat background = cv::Mat::zeros(480, 640, CV_8UC3);
    const std::string text = "Offset: (-123, 45)";

    cv::Mat first = background.clone();
    // Must be fatal: if this text went to putText, the counts below would say nothing about
    // stamps.
    ASSERT_TRUE(stamper.put_text(first, text, {20, 30}, 0.7, kGreen, 2));
    const size_t after_first = stamper.cached_stamps();
    EXPECT_GT(after_first, 0u);
    EXPECT_LE(after_first, text.size());

    cv::Mat again = background.clone();
    ASSERT_TRUE(stamper.put_text(again, text, {20, 30}, 0.7, kGreen, 2));
    EXPECT_EQ(stamper.cached_stamps(), after_first);  // all hits
    EXPECT_TRUE(identical(again, first));

    // The same stamps at another whole-pixel origin, and on a grey frame.
    for (const cv::Point origin : {cv::Point(301, 200), cv::Point(3, 400)}) {
        cv::Mat moved = background.clone();
        cv::Mat expected = background.clone();
        stamper.put_text(moved, text, origin, 0.7, kGreen, 2);
        put_text(expected, text, origin, {0.7, 2}, kGreen);
        EXPECT_TRUE(identical(moved, expected)) << origin;
    }
    cv::Mat gray = cv::Mat::zeros(480, 640, CV_8UC1);
    cv::Mat expected_gray = gray.clone();
    EXPECT_TRUE(stamper.put_text(gray, text, {20, 30}, 0.7, kGreen, 2));
    put_text(expected_gray, text, {20, 30}, {0.7, 2}, kGreen);
    EXPECT_TRUE(identical(gray, expected_gray));
    // The count covers the moved draws as well as the grey one, so a stamp may depend neither on
    // the origin's whole pixels nor on the number of channels.
    EXPECT_EQ(stamper.cached_stamps(), after_first);

    // A different prefix giving the same sub-pixel positions reuses stamps.
    cv::Mat reused = background.clone();
    cv::Mat expected = background.clone();
    // The digits of -321 are those of -123 rearranged, so their advances add up to the same width
    // and the characters after them start where they did before.
    stamper.put_text(reused, "Offset: (-321, 45)", {20, 30}, 0.7, kGreen, 2);
    put_text(expected, "Offset: (-321, 45)", {20, 30}, {0.7, 2}, kGreen);
    EXPECT_TRUE(identical(reused, expected));
}

TEST(TextStamper, ClearedCacheRendersTheSameStampsAgain) {
    TextStamper stamper;
    const std::string text = "Conf: 12.34";
    cv::Mat first = cv::Mat::zeros(100, 300, CV_8UC3);
    ASSERT_TRUE(stamper.put_text(first, text, {10, 50}, 0.7, kGreen, 2));
    ASSERT_GT(stamper.cached_stamps(), 0u);
    stamper.clear_cache();
    EXPECT_EQ(stamper.cached_stamps(), 0u);
    // After the clear the glyphs have to be rendered anew, and the result must equal the first
    // drawing, so rendering may not depend on what the cache held before.
    cv::Mat again = cv::Mat::zeros(100, 300, CV_8UC3);
    ASSERT_TRUE(stamper.put_text(again, text, {10, 50}, 0.7, kGreen, 2));
    EXPECT_TRUE(identical(again, first));
}

TEST(TextStamper, CacheStaysWithinItsCapacity) {
    constexpr size_t kCapacity = 40;
    TextStamper stamper(kCapacity);
    EXPECT_EQ(stamper.capacity(), kCapacity);
    cv::RNG rng(5);
    const cv::Mat frame = random_frame(rng, {640, 480}, CV_8UC3);
    size_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        const Style& style = kStyles[i % std::size(kStyles)];
        draw_both_and_compare(stamper, frame, random_text(rng, 20),
                              {rng.uniform(10, 400), rng.uniform(60, 400)}, style, kGreen);
        // Taken after each draw, because the cache may drop stamps and the final count alone would
        // not show how full it had been.
        largest = std::max(largest, stamper.cached_stamps());
        ASSERT_LE(stamper.cached_stamps(), kCapacity);
    }
    EXPECT_GT(largest, kCapacity / 2);  // it was filled, not merely left empty

    // A text longer than the whole cache still draws, through putText.
    EXPECT_FALSE(draw_both_and_compare(stamper, frame, std::string(kCapacity + 1, '8'), {10, 100},
                                       {0.5, 1}, kGreen));
    EXPECT_LE(stamper.cached_stamps(), kCapacity);
}

TEST(TextStamper, WhatStampsCannotDrawGoesToPutText) {
    TextStamper stamper;
    cv::RNG rng(3);
    // Each row gives one reason to fall back: a pixel type, a character outside printable ASCII, a
    // style out of range or a frame too narrow. The name labels a failure and also picks the
    // origin below.
    const struct {
        const char* name;
        int type;
        cv::Size size;
        // One text below is split into two literals because a hex escape would otherwise take the
        // following b as another digit.
        std::string text;
        Style style;
    } cases[] = {
        {"two channels", CV_8UC2, {200, 100}, "Conf: 1.00", {0.5, 1}},
        {"four channels", CV_8UC4, {200, 100}, "Conf: 1.00", {0.5, 1}},
        {"16-bit", CV_16UC3, {200, 100}, "Conf: 1.00", {0.7, 2}},
        {"float", CV_32FC1, {200, 100}, "Conf: 1.00", {0.7, 2}},
        {"signed 8-bit", CV_8SC1, {200, 100}, "Conf: 1.00", {0.7, 2}},
        {"tab", CV_8UC3, {200, 100}, "a\tb", {0.7, 2}},
        {"delete",
         CV_8UC3,
         {200, 100},
         "a\x7f"
         "b",
         {0.7, 2}},
        {"utf-8", CV_8UC3, {200, 100}, "caf\xc3\xa9", {0.7, 2}},
        {"high byte", CV_8UC3, {200, 100}, "\x80\xff", {0.7, 2}},
        {"thickness 0", CV_8UC3, {200, 100}, "BP", {0.5, 0}},
        {"very thick", CV_8UC3, {400, 300}, "BP", {1.0, 70}},
        {"tiny scale", CV_8UC3, {200, 100}, "BP", {0.01, 1}},
        {"huge scale", CV_8UC3, {400, 300}, "BP", {9.0, 1}},
        {"glyphs at both edges of a narrow frame", CV_8UC3, {8, 100}, "BP", {0.5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat frame = random_frame(rng, c.size, c.type);
        // The case whose name contains "edge" starts two columns left of its 8 pixel wide frame,
        // so that the text crosses both sides. Renaming it would move the text to x = 20, wholly
        // outside those 8 columns.
        const cv::Point origin = std::string(c.name).find("edge") != std::string::npos
                                     ? cv::Point(-2, 60)
                                     : cv::Point(20, 80);
        EXPECT_FALSE(draw_both_and_compare(stamper, frame, c.text, origin, c.style, kYellow));
    }

    // An empty frame and empty texts change nothing, and a view into a larger
    // image is stamped without touching the pixels around it.
    cv::Mat empty;
    stamper.put_text(empty, "BP", {1, 1}, 0.5, kRed, 1);
    EXPECT_TRUE(empty.empty());
    const cv::Mat frame = random_frame(rng, {64, 48}, CV_8UC3);
    cv::Mat untouched = frame.clone();
    stamper.put_text(untouched, "", {20, 30}, 0.7, kRed, 2);
    EXPECT_TRUE(identical(untouched, frame));

    cv::Mat parent = random_frame(rng, {300, 200}, CV_8UC3);
    cv::Mat expected_parent = parent.clone();
    // The view shares the parent's buffer, so its rows are 900 bytes apart (300 x 3) though only
    // 450 bytes long. Code that stepped by the view's own width would write to the wrong places.
    cv::Mat view = parent(cv::Rect(37, 21, 150, 90));
    cv::Mat expected_view = expected_parent(cv::Rect(37, 21, 150, 90));
    EXPECT_TRUE(stamper.put_text(view, "(-1, 2)", {5, 40}, 0.7, kGreen, 2));
    put_text(expected_view, "(-1, 2)", {5, 40}, {0.7, 2}, kGreen);
    // Compares the parents and not the views, so that a byte written outside the rectangle is
    // noticed.
    EXPECT_TRUE(identical(parent, expected_parent));
}

TEST(TextStamper, PutTextErrorsPassThrough) {
    TextStamper stamper;
    cv::Mat frame = cv::Mat::zeros(100, 200, CV_8UC3);
    cv::Mat expected = frame.clone();
    // Establishes first that putText itself throws on a negative thickness; the stamper then has
    // to let the same exception type out.
    EXPECT_THROW(put_text(expected, "BP", {20, 50}, {0.5, -3}, kRed), cv::Exception);
    EXPECT_THROW(stamper.put_text(frame, "BP", {20, 50}, 0.5, kRed, -3), cv::Exception);
}

TEST(TextStamper, ConcurrentDrawsShareOneCache) {
    // A small capacity makes the threads empty the cache under each other.
    TextStamper stamper(64);
    std::vector<std::thread> threads;
    // One slot per thread, allocated before any thread starts, lets each write its own int without
    // a lock. A vector<bool> would not do, as its elements can share a byte.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The
        // references stay valid because the threads are joined before the stamper and the vector
        // go out of scope.
        threads.emplace_back([&stamper, &mismatches, t] {
            cv::RNG rng(100 + t);
            for (int i = 0; i < 150; ++i) {
                const cv::Mat frame = random_frame(rng, {320, 240}, t % 2 ? CV_8UC1 : CV_8UC3);
                const Style& style = kStyles[rng.uniform(0, static_cast<int>(std::size(kStyles)))];
                const std::string text = random_text(rng, 16);
                const cv::Point origin(rng.uniform(0, 200), rng.uniform(30, 220));
                cv::Mat stamped = frame.clone();
                cv::Mat expected = frame.clone();
                stamper.put_text(stamped, text, origin, style.scale, kGreen, style.thickness);
                put_text(expected, text, origin, style, kGreen);
                // Mismatches are counted here and checked on the main thread after the join, which
                // also makes the reads of the counters free of races.
                mismatches[t] += !identical(stamped, expected);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_LE(stamper.cached_stamps(), 64u);
}

}  // namespace

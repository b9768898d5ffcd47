#include <gtest/gtest.h>

#include "config.h"

// The thresholds are compared as floats; these are the float values the pipeline sees.
TEST(Config, ThresholdsAreSinglePrecision) {
    EXPECT_EQ(static_cast<double>(LIGHT_BAR_IOU_THRESHOLD), static_cast<double>(0.05f));
    EXPECT_GT(static_cast<double>(LIGHT_BAR_IOU_THRESHOLD), 0.05);
    EXPECT_NEAR(ARMOR_ANGLE_DIFF_THRESHOLD, 0.349065840, 1e-9);
    EXPECT_EQ(TTL_BAUDRATE, 115200);
}

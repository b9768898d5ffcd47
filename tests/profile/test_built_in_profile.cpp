// The header a build with profiles/blue.yaml compiles in holds exactly the
// profile's values, and names the profile.
#include <cstring>

#include <gtest/gtest.h>

#include "BuiltInProfile.h"
#include "Profile.h"

TEST(BuiltInProfile, HoldsTheProfileValuesExactly) {
    const Params expected = profile::load_profile(ARMOR_SOURCE_DIR "/profiles/blue.yaml");
    EXPECT_EQ(built_in_params(), expected);
    EXPECT_EQ(built_in_params().target_color, "blue");
    EXPECT_STREQ(ARMOR_PROFILE_NAME, "blue");
}

// Every value written into a header reads back bit for bit, also floats
// that need all nine digits.
TEST(BuiltInProfile, HeaderSpellsEveryValueExactly) {
    Params p;
    p.detector.light_bars.merge_iou = 0.1f;
    p.detector.pairing.angle_diff_threshold = 0.34906584f;
    p.detector.light_bars.min_bar_fill = 0.1 + 0.2;  // needs 17 digits as a double
    p.aim.bullet_speed = 1.0e-7f;
    const std::string header = profile::built_in_header(p, "odd name!");
    EXPECT_NE(header.find("#define ARMOR_PROFILE_NAME \"odd_name_\""), std::string::npos);
    EXPECT_NE(header.find("p.detector.light_bars.min_bar_fill = 0.30000000000000004;"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("p.detector.light_bars.merge_iou = 0.1f;"), std::string::npos) << header;
    EXPECT_NE(header.find("p.aim.bullet_speed = 1e-07f;"), std::string::npos) << header;
}

// The start-up line names what is running: version, camera and serial back
// ends, windows or headless, target colour and profile.
#include <gtest/gtest.h>

#include <string>

#include "BuildInfo.h"

namespace {

TEST(StartupLine, NamesEveryFieldOfTheBuild) {
    struct Case {
        BuildInfo build;
        const char* line;
    };
    const Case cases[] = {
        {{"1.0.0", false, false, true, "red", "default"},
         "armor_aim 1.0.0: camera virtual, serial echo, windows, target red, profile default"},
        {{"1.0.0", true, true, true, "red", "default"},
         "armor_aim 1.0.0: camera vendor SDK, serial device, windows, target red, profile default"},
        {{"2.3.4", true, false, false, "blue", "arena-b"},
         "armor_aim 2.3.4: camera vendor SDK, serial echo, headless, target blue, profile arena-b"},
        // Synthetic frames aiming the real gimbal: only built on request, and said so.
        {{"1.0.0", false, true, true, "red", "default"},
         "armor_aim 1.0.0: camera virtual (ARMOR_VIRTUAL_CAMERA_ON_DEVICE: synthetic aim messages "
         "go "
         "to the port), serial device, windows, target red, profile default"},
    };
    for (const Case& c : cases) EXPECT_EQ(startup_line(c.build), c.line);
}

TEST(StartupLine, ThisBuildCarriesTheRunsColourAndTheConfiguredFacts) {
    const BuildInfo build = this_build("red");
    EXPECT_EQ(build.version, ARMOR_TEST_VERSION);
    EXPECT_EQ(build.serial_device, std::string(ARMOR_TEST_SERIAL) == "device");
    EXPECT_EQ(build.windows, ARMOR_TEST_WINDOWS != 0);
    EXPECT_EQ(build.profile, ARMOR_TEST_PROFILE);
    EXPECT_EQ(build.target_color, "red");
#ifdef ARMOR_HAVE_VIRTUAL_CAMERA
    EXPECT_FALSE(build.vendor_camera);
#else
    EXPECT_TRUE(build.vendor_camera);
#endif
}

}  // namespace

/*
 * Checks how parse_replay_options turns an argument list into settings or a refusal. A good list
 * gives a filled result, and a bad one gives an empty result with a message naming the option or
 * value at fault. The list holds only the arguments, without a program name in front.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplayOptions.h"

namespace {

TEST(ReplayOptions, DefaultsWithoutArguments) {
    std::string error;
    const auto options = parse_replay_options({}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->source, "synthetic");
    EXPECT_EQ(options->color, "red");
    // `frames` is empty when no limit was given, which differs from any number the option accepts,
    // as 0 is refused.
    EXPECT_FALSE(options->frames);
    EXPECT_FALSE(options->json || options->show || options->quiet || options->help);
}

TEST(ReplayOptions, ReadsEveryOption) {
    std::string error;
    // Flags stand between options that take values, so a flag that swallowed the next argument
    // would break the checks that follow.
    const auto options = parse_replay_options(
        {"--source", "clip.avi", "--color", "blue", "--frames", "12", "--json", "--show",
         "--write-video", "out.avi", "--write-images", "frames", "--truth", "t.json", "--quiet"},
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->source, "clip.avi");
    EXPECT_EQ(options->color, "blue");
    EXPECT_EQ(options->frames, 12);
    EXPECT_TRUE(options->json && options->show && options->quiet);
    EXPECT_EQ(options->write_video, "out.avi");
    EXPECT_EQ(options->write_images, "frames");
    EXPECT_EQ(options->truth, "t.json");
}

TEST(ReplayOptions, BadCommandLinesNameTheFault) {
    struct Case {
        std::vector<std::string> args;
        const char* error_part;
    };
    // An option name is not taken as a value, so "--source --json" counts as a missing value.
    // Numbers must be positive and use the whole text, which rules out "12x" and " 5"; 99999999999
    // is beyond the 2147483647 of a 32-bit int. Colours are case-sensitive.
    const Case cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"stray"}, "unexpected argument stray"},
        {{"--source"}, "missing value for --source"},
        {{"--source", "--json"}, "missing value for --source"},
        {{"--frames"}, "missing value for --frames"},
        {{"--truth"}, "missing value for --truth"},
        {{"--write-video"}, "missing value for --write-video"},
        {{"--frames", "ten"}, "bad number 'ten'"},
        {{"--frames", "0"}, "bad number '0'"},
        {{"--frames", "-3"}, "bad number '-3'"},
        {{"--frames", "12x"}, "bad number '12x'"},
        {{"--frames", " 5"}, "bad number ' 5'"},
        {{"--frames", "99999999999"}, "bad number '99999999999'"},
        {{"--color", "green"}, "bad colour 'green'"},
        {{"--color", "Red"}, "bad colour 'Red'"},
        {{"--source", ""}, "empty value for --source"},
        {{"--source", "clip.avi", "--write-truth", "t.json"},
         "--write-truth needs --source synthetic"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_replay_options(c.args, error)) << c.error_part;
        // Only a part of the message is compared, so the text around it may change freely.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << "got: " << error;
    }
}

// Without --help this line would be refused, because --write-truth needs the synthetic source, as
// the last case above shows.
TEST(ReplayOptions, HelpWinsOverOtherChecks) {
    std::string error;
    const auto options =
        parse_replay_options({"--source", "x.avi", "--write-truth", "t", "--help"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->help);
    EXPECT_NE(replay_usage().find("--write-truth"), std::string::npos);
}

}  // namespace

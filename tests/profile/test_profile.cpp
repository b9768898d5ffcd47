// Profiles: what a YAML file may say, the one-line message for what it may
// not, and the round trips through the saved text and the built-in header.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Profile.h"
#include "fixtures/ParamProfiles.h"
#include "support/TempFolder.h"

namespace {

// Ends in a slash, so the tests append a bare file name to it.
const std::string kProfiles = std::string(ARMOR_SOURCE_DIR) + "/profiles/";

// Binary mode keeps line endings as they are on disk, so comparing the result with generated text
// is byte for byte. A file that can't be opened reads as an empty string, not as an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The message parse_profile throws for `text`, or "" when it parses.
std::string error_of(const std::string& text) {
    // Only ProfileError counts as a refusal. An exception of another type leaves the helper and
    // fails the calling test, so it can't pass for a message.
    try {
        profile::parse_profile(text, "p.yaml");
    } catch (const profile::ProfileError& e) {
        return e.what();
    }
    return "";
}

TEST(Profile, BadProfilesGiveOneLineWithFileLineAndKey) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Some messages quote a default the text never sets: distance_ratio_min 4.0 is held against
    // the default maximum 3.0, and distance_ratio_max 0.5 against the default minimum 0.6.
    // Changing those defaults in Params means changing these entries too.
    const Case cases[] = {
        {"mask:\n  kernal_size: 3\n", "p.yaml:2: mask.kernal_size: unknown key"},
        {"colour: red\n", "p.yaml:1: colour: unknown key"},
        {"pairing:\n  ratio: 1\n", "p.yaml:2: pairing.ratio: unknown key"},
        {"target_color: green\n", "p.yaml:1: target_color: must be red or blue, not 'green'"},
        {"tracker:\n  process_noise: abc\n",
         "p.yaml:2: tracker.process_noise: expected a number, not 'abc'"},
        {"light_bars:\n  min_contour_points: 4.5\n",
         "p.yaml:2: light_bars.min_contour_points: expected a whole number, not '4.5'"},
        {"tracker:\n  process_noise: 0\n",
         "p.yaml:2: tracker.process_noise: 0.0 is out of range, must be above 0.0 and at most "
         "1000000.0"},
        {"light_bars:\n  min_bar_area: -1\n",
         "p.yaml:2: light_bars.min_bar_area: -1.0 is out of range, must be at least 0.0 and at "
         "most 1000000000.0"},
        {"light_bars:\n  min_candidate_fill: .nan\n",
         "p.yaml:2: light_bars.min_candidate_fill: nan is out of range, must be at least 0.0 and "
         "at most 1.0"},
        {"control:\n  send_every_n_frames: 0\n",
         "p.yaml:2: control.send_every_n_frames: 0 is out of range, must be at least 1 and at "
         "most 100000"},
        {"control:\n  baud_rate: 12345\n",
         "p.yaml:2: control.baud_rate: 12345 is not a standard rate"},
        {"mask:\n  kernel_size: 4\n", "p.yaml:2: mask.kernel_size: must be odd, not 4"},
        // A contradiction points at the key the file gives, whichever of the two it is.
        {"pairing:\n  distance_ratio_min: 4.0\n",
         "p.yaml:2: pairing.distance_ratio_min: 4.0 must be below pairing.distance_ratio_max 3.0"},
        {"\npairing:\n  distance_ratio_max: 0.5\n",
         "p.yaml:3: pairing.distance_ratio_min: 0.6 must be below pairing.distance_ratio_max 0.5"},
        {"mask:\n  red:\n    - {low: [0, 43, 49], high: [25, 255, 255]}\n"
         "    - {low: [30, 43, 49], high: [25, 255, 255]}\n",
         "p.yaml:4: mask.red[1]: low H 30 is above high H 25"},
        {"mask:\n  blue:\n    - {low: [0, 0, 0], high: [181, 255, 255]}\n",
         "p.yaml:3: mask.blue[0]: H bounds must lie in 0..180"},
        {"mask:\n  blue:\n    - {low: [0, 0], high: [10, 255, 255]}\n",
         "p.yaml:3: mask.blue[0].low: expected three whole numbers [H, S, V]"},
        {"mask:\n  blue:\n    - {low: [0, 0, 0]}\n", "p.yaml:3: mask.blue[0]: missing high"},
        {"mask:\n  blue:\n    - {low: [0, 0, 0], high: [9, 9, 9], mid: [1, 1, 1]}\n",
         "p.yaml:3: mask.blue[0].mid: unknown key"},
        {"mask:\n  blue: []\n", "p.yaml:2: mask.blue: needs one to eight HSV ranges"},
        {"mask:\n  red: 5\n",
         "p.yaml:2: mask.red: expected a list of {low: [H, S, V], high: [H, S, V]}"},
        {"aim: 16\n", "p.yaml:1: aim: expected keys with values"},
        {"aim:\n  bullet_speed: 16\n  bullet_speed: 18\n",
         "p.yaml:3: aim.bullet_speed: given twice"},
        {"aim:\n  bullet_speed: [16]\n", "p.yaml:2: aim.bullet_speed: expected a single value"},
        {"- 1\n- 2\n", "p.yaml:1: profile: expected keys with values"},
        {"aim: [1, 2\n", "p.yaml:2: syntax: end of sequence flow not found"},
    };
    for (const Case& c : cases) {
        // All cases share the same checks below, so a failure needs the input text to show which
        // case it came from.
        SCOPED_TRACE(c.text);
        const std::string message = error_of(c.text);
        EXPECT_EQ(message, c.message);
        // Holds for the table as well: an expected message that itself contained a line break
        // would pass the comparison above but fail here.
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

// Compares the whole Params, so a key that also changed some other value would fail just like one
// that was ignored.
TEST(Profile, KeysOverrideTheirValueAndNothingElse) {
    const Params p = profile::parse_profile(
        "# a comment\n"
        "target_color: blue\n"
        "mask:\n"
        "  blue:\n"
        "    - {low: [90, 180, 60], high: [125, 255, 255]}\n"
        "light_bars:\n"
        "  merge_iou: 0.1   # exactly the float nearest 0.1\n"
        "  min_bar_fill: 0.3\n"
        "tracker:\n"
        "  max_consecutive_predicts: 30\n",
        "p.yaml");
    Params expected;
    expected.target_color = "blue";
    // The file's list takes the place of the default ranges and isn't appended to them. Its low
    // and high triples become one six-number range, low H, S, V first.
    expected.mask.blue = {{90, 180, 60, 125, 255, 255}};
    expected.detector.light_bars.merge_iou = 0.1f;
    // A double, unlike merge_iou above: reading 0.3 through a float would give about 0.300000012
    // and no longer match.
    expected.detector.light_bars.min_bar_fill = 0.3;
    expected.tracker.max_consecutive_predicts = 30;
    EXPECT_EQ(p, expected);
    // An empty text is a valid profile and leaves every value at its default.
    EXPECT_EQ(profile::parse_profile("", "empty.yaml"), Params());
}

TEST(Profile, ShippedProfiles) {
    // default.yaml names every key at its default, each with its comment.
    EXPECT_EQ(read_file(kProfiles + "default.yaml"), profile::default_profile_text());
    // The text comparison only ties the file to the generator; this shows that its values also
    // parse back to the defaults.
    EXPECT_EQ(profile::load_profile(kProfiles + "default.yaml"), Params());

    Params blue;
    blue.target_color = "blue";
    EXPECT_EQ(profile::load_profile(kProfiles + "blue.yaml"), blue);
}

// Every profile of the identity table that a file may hold survives the
// saved text exactly; the text names only what differs from the defaults.
TEST(Profile, SavedTextReadsBackExactly) {
    TempFolder dir("profile");
    for (const param_profiles::NamedParams& named : param_profiles::identity_profiles()) {
        SCOPED_TRACE(named.name);
        // save_profile throws for values that check_params refuses, so such profiles have no file
        // to read back.
        if (!profile::check_params(named.params).empty()) continue;  // e.g. a negative IoU
        const std::string path = dir.file(named.name + ".yaml");
        profile::save_profile(path, named.params);
        EXPECT_EQ(profile::load_profile(path), named.params);
        const std::string text = read_file(path);
        if (named.name == "Default") {
            // With nothing differing from the defaults, there is nothing to name.
            EXPECT_EQ(profile::profile_text(named.params), "");
        } else {
            EXPECT_NE(text.find(" # "), std::string::npos) << "no comments:\n" << text;
            // A profile that keeps the default kernel size must not mention the key; Kernel5 is
            // exempt from this.
            EXPECT_EQ(text.find("kernel_size"),
                      named.name == "Kernel5" ? text.find("kernel_size") : std::string::npos)
                << text;
        }
    }
}

// Values set in code never pass through the parser, so check_params applies the range rules to
// them itself. Its message starts at the key, as there is no file or line to name.
TEST(Profile, ChecksParamsBuiltInCode) {
    Params p;
    EXPECT_EQ(profile::check_params(p), "");
    p.detector.light_bars.merge_iou = -0.5f;
    EXPECT_EQ(profile::check_params(p),
              "light_bars.merge_iou: -0.5 is out of range, must be at least 0.0 and at most 1.0");
    TempFolder dir("profile");
    EXPECT_THROW(profile::save_profile(dir.file("bad.yaml"), p), profile::ProfileError);
    // The parameters are valid here, so the exception comes from the missing folder: saving
    // doesn't create parent folders.
    EXPECT_THROW(profile::save_profile(dir.file("no/such/dir.yaml"), Params()),
                 profile::ProfileError);
}

}  // namespace

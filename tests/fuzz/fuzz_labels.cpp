// Arbitrary text through the label readers: plates with finite boxes of no
// negative size, every skipped line named by file and line, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameLabels.h"
#include "FuzzChecks.h"

namespace {

// Each input is read twice, as corner CSV and as plate text, sharing one warnings vector that is
// checked and cleared in between. The plates found for a 1280x1024 frame go through check_plates,
// which also calls is_on_plate at the plate's center and discards the answer.
void check_plates(const FrameLabel& label, cv::Size frame) {
    for (const LabelPlate& plate : plates_in_frame(label, frame)) {
        FUZZ_CHECK(std::isfinite(plate.box.x) && std::isfinite(plate.box.y));
        FUZZ_CHECK(std::isfinite(plate.box.width) && std::isfinite(plate.box.height));
        FUZZ_CHECK(plate.box.width >= 0.0f && plate.box.height >= 0.0f);
        FUZZ_CHECK(std::isfinite(plate.center.x) && std::isfinite(plate.center.y));
        (void)is_on_plate(plate, plate.center);
    }
}

void check_warnings(const std::vector<std::string>& warnings, const std::string& file) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that "c.csv:3" passes.
    for (const std::string& w : warnings) FUZZ_CHECK(w.rfind(file + ":", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cv::Size frame(1280, 1024);
    std::vector<std::string> warnings;
    fuzz::no_throw("parse_corner_csv", [&] {
        for (const auto& entry : parse_corner_csv(text, "c.csv", warnings)) {
            FUZZ_CHECK(!entry.second.plates.empty());
            check_plates(entry.second, frame);
        }
    });
    check_warnings(warnings, "c.csv");
    warnings.clear();
    fuzz::no_throw("parse_plate_text", [&] {
        LabelOptions options;
        // The first byte stays in the text too: a leading '1' (49) selects class 1.
        options.yolo_class = size > 0 ? data[0] % 4 : 0;
        check_plates(parse_plate_text(text, "p.txt", options, warnings), frame);
    });
    check_warnings(warnings, "p.txt");
    return 0;
}

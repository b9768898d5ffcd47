/*
 * Compares the plates found in each frame with its labels, adds up the results and writes them as
 * text, JSON or drawn boxes. LabelScorer::add drives it per frame: it looks up the label, scales
 * it to the frame, has judge_frame form a verdict and passes that to LabelScore. Found centres
 * must arrive best first, because the first one alone decides between hit and false target. The
 * label keys met along the way are remembered, so missing() is meaningful once all frames have
 * been added.
 */
#include "LabelScore.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "ReplayJson.h"

std::vector<cv::Point2f> plate_centers(const std::vector<ArmorPlate>& plates) {
    std::vector<cv::Point2f> centers;
    centers.reserve(plates.size());
    for (const ArmorPlate& plate : plates) centers.push_back(plate.center);
    return centers;
}

// Tests each centre against each label. Any centre can set any_on, but only centre 0 sets best_on,
// error and label, and it sets them together, so best_on implies that error has a value. Without
// labels a found plate simply ends up as best_off.
LabelVerdict judge_frame(const std::vector<LabelPlate>& labels,
                         const std::vector<cv::Point2f>& centers) {
    LabelVerdict verdict;
    verdict.plate = !centers.empty();
    for (std::size_t c = 0; c < centers.size(); ++c) {
        for (std::size_t l = 0; l < labels.size(); ++l) {
            if (!is_on_plate(labels[l], centers[c])) continue;
            verdict.any_on = true;
            if (c == 0) {
                // Of overlapping labels the nearest centre is the one aimed at.
                const double error = cv::norm(centers[0] - labels[l].center);
                // If the best centre lies on two grown boxes, 12 and 5 pixels from their centres,
                // the second one is kept; on a tie the earlier label stays.
                if (!verdict.error || error < *verdict.error) {
                    verdict.error = error;
                    verdict.label = static_cast<int>(l);
                }
                verdict.best_on = true;
            }
        }
    }
    return verdict;
}

void LabelScore::add_labelled(const std::vector<LabelPlate>& plates, const LabelVerdict& verdict) {
    if (plates.empty()) {
        ++empty_labelled_;
    } else {
        ++labelled_;
    }
    if (verdict.best_on) {
        ++best_on_;
        // Relies on judge_frame having set error along with best_on; a verdict built by hand must
        // do the same.
        errors_.push_back(*verdict.error);
    }
    if (verdict.any_on) ++any_on_;
    // Counted for frames labelled as empty too, where a shown plate is necessarily a false target.
    if (verdict.best_off()) ++best_off_;
}

void LabelScore::add_unlabelled(bool plate) {
    ++unlabelled_;
    if (plate) ++unlabelled_with_plate_;
}

namespace {

// The 100.0 forces floating-point division, so 1 of 3 gives 33.3%; a total of zero gives 0.0%
// instead of dividing by it.
std::string percent_of(int part, int whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

}  // namespace

std::string LabelScore::text(const std::vector<std::string>& missing) const {
    // Denominator for false targets, which can occur in any labelled entry. Hits are possible only
    // where a plate is labelled, so their rates use labelled_ alone.
    const int entries = labelled_ + empty_labelled_;
    std::string out =
        "labels (hit: best plate centre inside the label box grown by a quarter each side):\n";
    out += "  labelled frames: " + std::to_string(labelled_);
    if (empty_labelled_ > 0)
        out += " (and " + std::to_string(empty_labelled_) + " labelled as holding no plate)";
    out += "\n";
    out += "  best plate on a label: " + std::to_string(best_on_) + " (" +
           percent_of(best_on_, labelled_) + ")\n";
    out += "  any plate on a label: " + std::to_string(any_on_) + " (" +
           percent_of(any_on_, labelled_) + ")\n";
    out += "  best plate off every label (false target): " + std::to_string(best_off_) + " (" +
           percent_of(best_off_, entries) + ")\n";
    out += "  frames without a label: " + std::to_string(unlabelled_) +
           ", with a plate: " + std::to_string(unlabelled_with_plate_) + "\n";
    const SeriesStats error = centre_error();
    char line[128];
    std::snprintf(line, sizeof line, "  centre error of hits (px): mean %.2f, p95 %.2f\n",
                  error.mean, error.p95);
    out += line;
    out += "  labels for frames not in the source: " + std::to_string(missing.size());
    // Names at most five keys: with seven missing, five are listed, followed by ", ...)". With
    // none, neither bracket is written.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i)
        out += (i == 0 ? " (" : ", ") + missing[i];
    if (!missing.empty()) out += missing.size() > 5 ? ", ...)" : ")";
    out += "\n";
    return out;
}

std::optional<FrameJudgement> LabelScorer::add(const std::string& path, int index, cv::Size size,
                                               const std::vector<cv::Point2f>& centers) {
    // Built in the form that LabelSet::keys() returns, as missing() compares the two.
    const std::string key =
        labels_.matches_by_index() ? "#" + std::to_string(index) : frame_key(path);
    // An empty path, as for a video, gives an empty key: such a frame can match by index but
    // counts as unlabelled in a set matched by name.
    const FrameLabel* label = labels_.find(path.empty() ? std::string() : frame_key(path), index);
    if (label == nullptr) {
        score_.add_unlabelled(!centers.empty());
        return std::nullopt;
    }
    matched_.insert(key);
    FrameJudgement judgement{key, plates_in_frame(*label, size), {}};
    judgement.verdict = judge_frame(judgement.plates, centers);
    score_.add_labelled(judgement.plates, judgement.verdict);
    return judgement;
}

std::vector<std::string> LabelScorer::missing() const {
    std::vector<std::string> keys;
    for (const std::string& key : labels_.keys())
        if (matched_.count(key) == 0) keys.push_back(key);
    return keys;
}

// Returns a bare member without enclosing braces or a comma, for the caller to place inside an
// object.
std::string label_member_json(const std::optional<FrameJudgement>& judgement) {
    std::string out = "\"label\":";
    if (!judgement) return out + "null";
    out += "{\"key\":";
    append_json_string(out, judgement->key);
    out += ",\"plates\":[";
    for (std::size_t i = 0; i < judgement->plates.size(); ++i) {
        const LabelPlate& plate = judgement->plates[i];
        if (i > 0) out += ',';
        out += "{\"box\":[";
        append_json_number(out, plate.box.x);
        out += ',';
        append_json_number(out, plate.box.y);
        out += ',';
        // The box is written as two corners, not as origin and size: x = 10 with width 20 is
        // output as 10 and 30.
        append_json_number(out, plate.box.x + plate.box.width);
        out += ',';
        append_json_number(out, plate.box.y + plate.box.height);
        out += "],\"center\":";
        append_json_point(out, plate.center);
        out += '}';
    }
    const LabelVerdict& verdict = judgement->verdict;
    out += "],\"outcome\":";
    // best_on is tested first because a hit also has plate set; the order tells hits from false
    // targets.
    out += verdict.best_on ? "\"hit\"" : verdict.plate ? "\"false\"" : "\"none\"";
    out += ",\"any_plate_on_label\":";
    out += verdict.any_on ? "true" : "false";
    out += ",\"error\":";
    if (verdict.error) {
        append_json_number(out, *verdict.error);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

void draw_label_boxes(cv::Mat& frame, const FrameJudgement& judgement) {
    for (std::size_t i = 0; i < judgement.plates.size(); ++i) {
        const cv::Rect2f& box = judgement.plates[i].box;
        // Has to match the growth in is_on_plate: a quarter on both sides makes 1.5 times the
        // size.
        const cv::Rect2f grown(box.x - box.width / 4.0f, box.y - box.height / 4.0f,
                               box.width * 1.5f, box.height * 1.5f);
        // Without a hit the verdict's label is -1, which equals no index, so all boxes are drawn
        // white.
        const bool hit = judgement.verdict.label == static_cast<int>(i);
        cv::rectangle(frame, grown, hit ? cv::Scalar(0, 255, 0) : cv::Scalar(255, 255, 255), 1);
    }
}

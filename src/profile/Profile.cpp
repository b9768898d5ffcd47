#include "Profile.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace profile {
namespace {

enum class Kind { kInt, kFloat, kDouble };

// One scalar parameter: where it lives in the YAML and in Params, its type,
// the values it may take, and what it does.
struct Field {
    std::string section;
    std::string name;
    std::string member;  // path below Params, as C++ spells it
    Kind kind;
    double low, high;  // allowed values, `low` excluded when low_open
    bool low_open;
    std::string comment;
    std::function<double(const Params&)> get;
    std::function<void(Params&, double)> set;

    std::string key() const { return section + "." + name; }
};

// `Access` returns a reference to the member in a Params.
template <typename Access>
Field field(const std::string& section, const std::string& name, const std::string& member,
            Access access, double low, double high, bool low_open, const std::string& comment) {
    using T = std::remove_reference_t<decltype(access(std::declval<Params&>()))>;
    const Kind kind = std::is_integral_v<T>      ? Kind::kInt
                      : std::is_same_v<T, float> ? Kind::kFloat
                                                 : Kind::kDouble;
    return {
        section,
        name,
        member,
        kind,
        low,
        high,
        low_open,
        comment,
        [access](const Params& p) { return static_cast<double>(access(const_cast<Params&>(p))); },
        [access](Params& p, double v) { access(p) = static_cast<T>(v); }};
}

constexpr double kPi = 3.141592653589793;

const std::vector<Field>& fields() {
    static const std::vector<Field> table = {
        field(
            "mask", "kernel_size", "mask.kernel_size",
            [](Params & p) -> auto& { return p.mask.kernel_size; }, 1, 31, false,
            "side of the square kernel of the opening and the closing, pixels (odd)"),

        field(
            "light_bars", "min_contour_points", "detector.light_bars.min_contour_points",
            [](Params & p) -> auto& { return p.detector.light_bars.min_contour_points; }, 1,
            1000000, false, "a contour with fewer points is no light bar candidate"),
        field(
            "light_bars", "min_candidate_area", "detector.light_bars.min_candidate_area",
            [](Params & p) -> auto& { return p.detector.light_bars.min_candidate_area; }, 0, 1e9,
            false, "a candidate's rotated rectangle must be larger than this, px^2"),
        field(
            "light_bars", "min_candidate_fill", "detector.light_bars.min_candidate_fill",
            [](Params & p) -> auto& { return p.detector.light_bars.min_candidate_fill; }, 0, 1,
            false, "contour area / rectangle area of a candidate must exceed this, ratio"),
        field(
            "light_bars", "merge_distance", "detector.light_bars.merge_distance",
            [](Params & p) -> auto& { return p.detector.light_bars.merge_distance; }, 0, 1e6, false,
            "candidates closer than this may merge, px (centre distance)"),
        field(
            "light_bars", "merge_iou", "detector.light_bars.merge_iou",
            [](Params & p) -> auto& { return p.detector.light_bars.merge_iou; }, 0, 1, false,
            "candidates whose upright boxes overlap by more than this merge, IoU"),
        field(
            "light_bars", "min_box_points", "detector.light_bars.min_box_points",
            [](Params & p) -> auto& { return p.detector.light_bars.min_box_points; }, 1, 4, false,
            "a merged box with fewer corners is dropped"),
        field(
            "light_bars", "min_bar_area", "detector.light_bars.min_bar_area",
            [](Params & p) -> auto& { return p.detector.light_bars.min_bar_area; }, 0, 1e9, false,
            "a light bar's rotated rectangle must be larger than this, px^2"),
        field(
            "light_bars", "min_bar_fill", "detector.light_bars.min_bar_fill",
            [](Params & p) -> auto& { return p.detector.light_bars.min_bar_fill; }, 0, 1, false,
            "box area / rectangle area of a light bar must exceed this, ratio"),
        field(
            "light_bars", "angle_threshold_rad", "detector.light_bars.angle_threshold_rad",
            [](Params & p) -> auto& { return p.detector.light_bars.angle_threshold_rad; }, 0,
            kPi / 2, false,
            "a light bar's long axis must stand steeper than this from horizontal, radians"),

        field(
            "pairing", "angle_diff_threshold", "detector.pairing.angle_diff_threshold",
            [](Params & p) -> auto& { return p.detector.pairing.angle_diff_threshold; }, 0, kPi,
            false, "largest difference of the two bars' axes in a plate, radians"),
        field(
            "pairing", "distance_ratio_min", "detector.pairing.distance_ratio_min",
            [](Params & p) -> auto& { return p.detector.pairing.distance_ratio_min; }, 0, 1000,
            false, "centre distance / mean bar length must exceed this, ratio"),
        field(
            "pairing", "distance_ratio_max", "detector.pairing.distance_ratio_max",
            [](Params & p) -> auto& { return p.detector.pairing.distance_ratio_max; }, 0, 1000,
            true, "centre distance / mean bar length must stay below this, ratio"),
        field(
            "pairing", "length_diff_ratio", "detector.pairing.length_diff_ratio",
            [](Params & p) -> auto& { return p.detector.pairing.length_diff_ratio; }, 0, 2, false,
            "largest |length difference| / mean bar length in a plate, ratio"),

        field(
            "tracker", "process_noise", "tracker.process_noise",
            [](Params & p) -> auto& { return p.tracker.process_noise; }, 0, 1e6, true,
            "Kalman process noise: its covariance is the identity times this, px^2"),
        field(
            "tracker", "measurement_noise", "tracker.measurement_noise",
            [](Params & p) -> auto& { return p.tracker.measurement_noise; }, 0, 1e6, true,
            "Kalman measurement noise: its covariance is the identity times this, px^2"),
        field(
            "tracker", "max_consecutive_predicts", "tracker.max_consecutive_predicts",
            [](Params & p) -> auto& { return p.tracker.max_consecutive_predicts; }, 1, 1000000,
            false, "the first this-minus-one frames of a gap are bridged by prediction, frames"),

        field(
            "aim", "bullet_speed", "aim.bullet_speed",
            [](Params & p) -> auto& { return p.aim.bullet_speed; }, 0, 10000, false,
            "bullet speed, m/s (0: aim at the predicted centre)"),
        field(
            "aim", "armor_width", "aim.armor_width",
            [](Params & p) -> auto& { return p.aim.armor_width; }, 0, 10000, true,
            "armor plate width, mm"),
        field(
            "aim", "armor_height", "aim.armor_height",
            [](Params & p) -> auto& { return p.aim.armor_height; }, 0, 10000, true,
            "armor plate height, mm"),
        field(
            "aim", "focal_length", "aim.focal_length",
            [](Params & p) -> auto& { return p.aim.focal_length; }, 0, 1e6, true,
            "camera focal length of the distance estimate, px"),
        field(
            "aim", "near_center_pixels", "aim.near_center_pixels",
            [](Params & p) -> auto& { return p.aim.near_center_pixels; }, 0, 1e6, false,
            "a target closer than this to the image centre is taken at near_center_distance, px"),
        field(
            "aim", "near_center_distance", "aim.near_center_distance",
            [](Params & p) -> auto& { return p.aim.near_center_distance; }, 0, 1e6, true,
            "distance assumed for a target near the image centre, m"),
        field(
            "aim", "min_distance", "aim.min_distance",
            [](Params & p) -> auto& { return p.aim.min_distance; }, 0, 1e6, true,
            "the distance estimate never falls below this, m"),

        field(
            "control", "send_every_n_frames", "control.send_every_n_frames",
            [](Params & p) -> auto& { return p.control.send_every_n_frames; }, 1, 100000, false,
            "only frames whose counter is a multiple of this may send a control message"),
        field(
            "control", "baud_rate", "control.baud_rate",
            [](Params & p) -> auto& { return p.control.baud_rate; }, 1, 4000000, false,
            "serial link speed, baud (a standard rate)"),
    };
    return table;
}

const std::vector<std::string>& section_order() {
    static const std::vector<std::string> order = {"mask",    "light_bars", "pairing",
                                                   "tracker", "aim",        "control"};
    return order;
}

const std::set<int>& standard_baud_rates() {
    static const std::set<int> rates = {9600,   19200,  38400,  57600,   115200,  230400,  460800,
                                        500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000};
    return rates;
}

// The shortest decimal that reads back as exactly `value`.
std::string exact_decimal(double value, Kind kind) {
    if (kind == Kind::kInt) return std::to_string(static_cast<long long>(value));
    char text[64];
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        const bool exact = kind == Kind::kFloat
                               ? std::strtof(text, nullptr) == static_cast<float>(value)
                               : std::strtod(text, nullptr) == value;
        if (exact) break;
    }
    std::string s = text;
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string range_text(const HsvRange& r) {
    std::ostringstream out;
    out << "{low: [" << r.h_min << ", " << r.s_min << ", " << r.v_min << "], high: [" << r.h_max
        << ", " << r.s_max << ", " << r.v_max << "]}";
    return out.str();
}

// "KEY: reason" of the first fault of one range, or empty.
std::string range_fault(const HsvRange& r, const std::string& key) {
    const int low[3] = {r.h_min, r.s_min, r.v_min};
    const int high[3] = {r.h_max, r.s_max, r.v_max};
    const int top[3] = {180, 255, 255};
    const char* channel[3] = {"H", "S", "V"};
    for (int c = 0; c < 3; ++c) {
        if (low[c] < 0 || high[c] > top[c] || high[c] < 0 || low[c] > top[c])
            return key + ": " + channel[c] + " bounds must lie in 0.." + std::to_string(top[c]);
        if (low[c] > high[c])
            return key + ": low " + channel[c] + " " + std::to_string(low[c]) + " is above high " +
                   channel[c] + " " + std::to_string(high[c]);
    }
    return "";
}

// A fault and the keys it concerns, the one to point at first.
struct Fault {
    std::vector<std::string> keys;
    std::string message;  // "KEY: reason"
    bool empty() const { return message.empty(); }
};

Fault field_fault(const Field& f, double v) {
    const bool below = f.low_open ? !(v > f.low) : !(v >= f.low);
    if (!std::isfinite(v) || below || !(v <= f.high)) {
        std::ostringstream out;
        out << f.key() << ": " << exact_decimal(v, f.kind) << " is out of range, must be "
            << (f.low_open ? "above " : "at least ") << exact_decimal(f.low, f.kind)
            << " and at most " << exact_decimal(f.high, f.kind);
        return {{f.key()}, out.str()};
    }
    return {};
}

Fault first_fault(const Params& p) {
    if (p.target_color != "red" && p.target_color != "blue")
        return {{"target_color"},
                "target_color: must be red or blue, not '" + p.target_color + "'"};
    for (const char* colour : {"red", "blue"}) {
        const std::vector<HsvRange>& ranges =
            std::string(colour) == "red" ? p.mask.red : p.mask.blue;
        const std::string key = std::string("mask.") + colour;
        if (ranges.empty() || ranges.size() > 8)
            return {{key}, key + ": needs one to eight HSV ranges"};
        for (size_t i = 0; i < ranges.size(); ++i) {
            const std::string item = key + "[" + std::to_string(i) + "]";
            const std::string fault = range_fault(ranges[i], item);
            if (!fault.empty()) return {{item, key}, fault};
        }
    }
    for (const Field& f : fields()) {
        Fault fault = field_fault(f, f.get(p));
        if (!fault.empty()) return fault;
    }
    if (p.mask.kernel_size % 2 == 0)
        return {{"mask.kernel_size"},
                "mask.kernel_size: must be odd, not " + std::to_string(p.mask.kernel_size)};
    const PairingParams& pairing = p.detector.pairing;
    if (!(pairing.distance_ratio_min < pairing.distance_ratio_max))
        return {{"pairing.distance_ratio_min", "pairing.distance_ratio_max"},
                "pairing.distance_ratio_min: " +
                    exact_decimal(pairing.distance_ratio_min, Kind::kFloat) +
                    " must be below pairing.distance_ratio_max " +
                    exact_decimal(pairing.distance_ratio_max, Kind::kFloat)};
    if (standard_baud_rates().count(p.control.baud_rate) == 0)
        return {{"control.baud_rate"},
                "control.baud_rate: " + std::to_string(p.control.baud_rate) +
                    " is not a standard rate"};
    return {};
}

// Reading one file: every key seen with its line, so a fault found after
// the whole file is read still points at a line.
class Reader {
public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    Params read(const std::string& text) {
        YAML::Node root;
        try {
            root = YAML::Load(text);
        } catch (const YAML::ParserException& e) {
            fail(e.mark.line + 1, "syntax", e.msg);
        }
        Params params;
        if (root.IsNull()) return params;
        if (!root.IsMap()) fail(line_of(root), "profile", "expected keys with values");
        std::set<std::string> seen;
        for (const auto& entry : root) {
            const std::string key = key_text(entry.first, seen, "");
            if (key == "target_color") {
                params.target_color = scalar_text(entry.second, key);
            } else if (key == "mask") {
                read_mask(entry.second, params);
            } else if (is_section(key)) {
                read_section(key, entry.second, params);
            } else {
                fail(line_of(entry.first), key, "unknown key");
            }
        }
        const Fault fault = first_fault(params);
        if (!fault.empty()) fail(line_for(fault.keys), fault.message);
        return params;
    }

private:
    [[noreturn]] void fail(int line, const std::string& message) const {
        throw ProfileError(name_ + ":" + std::to_string(line) + ": " + message);
    }
    [[noreturn]] void fail(int line, const std::string& key, const std::string& reason) const {
        fail(line, key + ": " + reason);
    }
    static int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

    int line_for(const std::vector<std::string>& keys) const {
        for (const std::string& key : keys) {
            const auto it = lines_.find(key);
            if (it != lines_.end()) return it->second;
        }
        return 1;
    }

    static bool is_section(const std::string& key) {
        for (const std::string& s : section_order())
            if (s == key && s != "mask") return true;
        return false;
    }

    std::string key_text(const YAML::Node& key, std::set<std::string>& seen,
                         const std::string& prefix) {
        if (!key.IsScalar()) fail(line_of(key), prefix + "?", "keys must be plain names");
        const std::string full = prefix + key.Scalar();
        if (!seen.insert(full).second) fail(line_of(key), full, "given twice");
        lines_[full] = line_of(key);
        return full;
    }

    std::string scalar_text(const YAML::Node& value, const std::string& key) const {
        if (!value.IsScalar()) fail(line_of(value), key, "expected a single value");
        return value.Scalar();
    }

    void read_mask(const YAML::Node& node, Params& params) {
        if (!node.IsMap()) fail(line_of(node), "mask", "expected keys with values");
        std::set<std::string> seen;
        for (const auto& entry : node) {
            const std::string key = key_text(entry.first, seen, "mask.");
            if (key == "mask.red") {
                params.mask.red = read_ranges(entry.second, key);
            } else if (key == "mask.blue") {
                params.mask.blue = read_ranges(entry.second, key);
            } else if (key == "mask.kernel_size") {
                read_field(field_named(key), entry.second, params);
            } else {
                fail(line_of(entry.first), key, "unknown key");
            }
        }
    }

    std::vector<HsvRange> read_ranges(const YAML::Node& node, const std::string& key) {
        if (!node.IsSequence())
            fail(line_of(node), key, "expected a list of {low: [H, S, V], high: [H, S, V]}");
        std::vector<HsvRange> ranges;
        for (size_t i = 0; i < node.size(); ++i) {
            const YAML::Node item = node[i];
            const std::string item_key = key + "[" + std::to_string(i) + "]";
            lines_[item_key] = line_of(item);
            if (!item.IsMap())
                fail(line_of(item), item_key, "expected {low: [H, S, V], high: [H, S, V]}");
            int low[3] = {-1, -1, -1}, high[3] = {-1, -1, -1};
            bool has_low = false, has_high = false;
            for (const auto& bound : item) {
                const std::string name = bound.first.IsScalar() ? bound.first.Scalar() : "?";
                if (name == "low" && !has_low) {
                    read_triple(bound.second, item_key + ".low", low);
                    has_low = true;
                } else if (name == "high" && !has_high) {
                    read_triple(bound.second, item_key + ".high", high);
                    has_high = true;
                } else {
                    fail(line_of(bound.first), item_key + "." + name,
                         name == "low" || name == "high" ? "given twice" : "unknown key");
                }
            }
            if (!has_low || !has_high)
                fail(line_of(item), item_key, std::string("missing ") + (has_low ? "high" : "low"));
            const HsvRange range{low[0], low[1], low[2], high[0], high[1], high[2]};
            const std::string fault = range_fault(range, item_key);
            if (!fault.empty()) fail(line_of(item), fault);
            ranges.push_back(range);
        }
        return ranges;
    }

    void read_triple(const YAML::Node& node, const std::string& key, int (&out)[3]) const {
        if (!node.IsSequence() || node.size() != 3)
            fail(line_of(node), key, "expected three whole numbers [H, S, V]");
        for (size_t c = 0; c < 3; ++c) {
            try {
                out[c] = node[c].as<int>();
            } catch (const YAML::Exception&) {
                fail(line_of(node[c]), key,
                     "expected a whole number, not '" +
                         (node[c].IsScalar() ? node[c].Scalar() : "...") + "'");
            }
        }
    }

    static const Field& field_named(const std::string& key) {
        for (const Field& f : fields())
            if (f.key() == key) return f;
        throw std::logic_error("no field " + key);
    }

    void read_section(const std::string& section, const YAML::Node& node, Params& params) {
        if (!node.IsMap()) fail(line_of(node), section, "expected keys with values");
        std::set<std::string> seen;
        for (const auto& entry : node) {
            const std::string key = key_text(entry.first, seen, section + ".");
            const Field* match = nullptr;
            for (const Field& f : fields())
                if (f.key() == key) match = &f;
            if (match == nullptr) fail(line_of(entry.first), key, "unknown key");
            read_field(*match, entry.second, params);
        }
    }

    void read_field(const Field& f, const YAML::Node& value, Params& params) const {
        const std::string text = scalar_text(value, f.key());
        double v = 0.0;
        try {
            switch (f.kind) {
                case Kind::kInt:
                    v = value.as<int>();
                    break;
                case Kind::kFloat:
                    v = value.as<float>();
                    break;
                case Kind::kDouble:
                    v = value.as<double>();
                    break;
            }
        } catch (const YAML::Exception&) {
            fail(line_of(value), f.key(),
                 std::string(f.kind == Kind::kInt ? "expected a whole number"
                                                  : "expected a number") +
                     ", not '" + text + "'");
        }
        const Fault fault = field_fault(f, v);
        if (!fault.empty()) fail(line_of(value), fault.message);
        f.set(params, v);
    }

    std::string name_;
    std::map<std::string, int> lines_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ProfileError(path + ":0: profile: cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The comment column: values and comments line up within a section.
std::string with_comment(const std::string& line, const std::string& comment) {
    std::string out = line;
    if (out.size() < 34) out.append(34 - out.size(), ' ');
    return out + "  # " + comment + "\n";
}

}  // namespace

Params load_profile(const std::string& path) { return parse_profile(read_file(path), path); }

Params parse_profile(const std::string& text, const std::string& name) {
    return Reader(name).read(text);
}

std::string check_params(const Params& params) { return first_fault(params).message; }

namespace {

// The keys of `params` that differ from `base`, or all of them.
std::string text_of(const Params& params, const Params& base, bool every_key) {
    std::ostringstream out;
    if (every_key || params.target_color != base.target_color)
        out << with_comment("target_color: " + params.target_color,
                            "the colour targeted: red or blue");
    for (const std::string& section : section_order()) {
        std::ostringstream body;
        if (section == "mask") {
            for (const char* colour : {"red", "blue"}) {
                const bool red = std::string(colour) == "red";
                const std::vector<HsvRange>& ranges = red ? params.mask.red : params.mask.blue;
                if (!every_key && ranges == (red ? base.mask.red : base.mask.blue)) continue;
                body << with_comment(std::string("  ") + colour + ":",
                                     std::string("a pixel is ") + colour +
                                         " when its HSV lies in one of these boxes (H 0..180, "
                                         "S and V 0..255, bounds inclusive)");
                for (const HsvRange& r : ranges) body << "    - " << range_text(r) << "\n";
            }
        }
        for (const Field& f : fields()) {
            if (f.section != section || (!every_key && f.get(params) == f.get(base))) continue;
            body << with_comment("  " + f.name + ": " + exact_decimal(f.get(params), f.kind),
                                 f.comment);
        }
        if (!body.str().empty()) out << section << ":\n" << body.str();
    }
    return out.str();
}

}  // namespace

std::string profile_text(const Params& params, const Params& base) {
    return text_of(params, base, false);
}

std::string default_profile_text() {
    return "# armor-aim profile with every key at its default. A profile names any\n"
           "# subset of these keys; the rest keep their defaults. Build the program\n"
           "# with one: cmake -DARMOR_PROFILE=path/to/profile.yaml; try one offline\n"
           "# first: armor_replay --params path/to/profile.yaml.\n" +
           text_of(Params(), Params(), true);
}

void save_profile(const std::string& path, const Params& params) {
    const std::string fault = check_params(params);
    if (!fault.empty()) throw ProfileError(path + ":0: " + fault);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "# armor-aim profile: only the values that differ from the defaults.\n"
        << profile_text(params);
    out.flush();
    if (!out) throw ProfileError(path + ":0: profile: cannot be written");
}

std::string built_in_header(const Params& params, const std::string& name) {
    std::string safe_name;
    for (const char c : name)
        safe_name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'
                         ? c
                         : '_';
    std::ostringstream out;
    out << "#pragma once\n"
        << "// Generated by armor_profile from the build's profile; do not edit.\n"
        << "#include \"Params.h\"\n\n"
        << "#define ARMOR_PROFILE_NAME \"" << safe_name << "\"\n\n"
        << "inline Params built_in_params() {\n"
        << "    Params p;\n"
        << "    p.target_color = \"" << params.target_color << "\";\n";
    for (const char* colour : {"red", "blue"}) {
        const std::vector<HsvRange>& ranges =
            std::string(colour) == "red" ? params.mask.red : params.mask.blue;
        out << "    p.mask." << colour << " = {";
        for (size_t i = 0; i < ranges.size(); ++i) {
            const HsvRange& r = ranges[i];
            out << (i ? ", " : "") << "{" << r.h_min << ", " << r.s_min << ", " << r.v_min << ", "
                << r.h_max << ", " << r.s_max << ", " << r.v_max << "}";
        }
        out << "};\n";
    }
    for (const Field& f : fields()) {
        out << "    p." << f.member << " = " << exact_decimal(f.get(params), f.kind)
            << (f.kind == Kind::kFloat ? "f" : "") << ";\n";
    }
    out << "    return p;\n}\n";
    return out.str();
}

}  // namespace profile

#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// FNV-1a 64-bit hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t hash = kFnv1a64Offset);
// Over an image's pixel bytes, row by row with the rows packed (no padding).
std::uint64_t fnv1a64(const cv::Mat& image);
// 16 lowercase hex digits.
std::string hex64(std::uint64_t value);

// Small JSON writer helpers; each appends to `out`.
void append_json_string(std::string& out, std::string_view text);
// Nine significant digits, enough for a float to read back as the same float;
// a non-finite value is written as null. Independent of the C locale.
void append_json_number(std::string& out, float value);
void append_json_number(std::string& out, double value);
void append_json_point(std::string& out, const cv::Point2f& point);
// [x,y] or null.
void append_json_point(std::string& out, const cv::Point2f* point);

// A parsed JSON document. Objects keep their keys in document order.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;

    bool is_null() const { return type == Type::Null; }
    // The member named `key`, or null when absent or when this is not an object.
    const JsonValue* find(std::string_view key) const;
};

// Parses one complete JSON text (RFC 8259; nesting limited to 256 levels).
// On failure returns nothing and sets `error` to a message with the byte offset.
std::optional<JsonValue> parse_json(std::string_view text, std::string& error);

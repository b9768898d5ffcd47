/*
 * Hashes bytes and image pixels, writes JSON fragments, and parses JSON text into a JsonValue
 * tree. The writers append straight to the caller's string and put nothing between two values, so
 * the caller places those commas. The parser is a recursive descent over one string_view:
 * parse_value looks at the first character and hands over to the method for that type, which moves
 * pos_ past what it accepts. A failure records its message and travels up as false until
 * parse_document turns it into an empty result.
 */
#include "ReplayJson.h"

#include <charconv>
#include <cmath>
#include <system_error>

// Passing an earlier result as hash continues it, so hashing two pieces in turn gives the same
// value as hashing them joined. Size 0 returns hash unchanged.
std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t hash) {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kPrime;
    }
    return hash;
}

std::uint64_t fnv1a64(const cv::Mat& image) {
    std::uint64_t hash = kFnv1a64Offset;
    // A row of a cv::Mat may be followed by padding or, in a view, by pixels of the larger image.
    // Hashing only row_bytes of each row gives a view and its clone the same hash. The width and
    // height themselves are not hashed.
    const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * image.elemSize();
    for (int y = 0; y < image.rows; ++y) hash = fnv1a64(image.ptr(y), row_bytes, hash);
    return hash;
}

std::string hex64(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Filled from the right, lowest four bits first: 0x1f ends as fourteen zeros and "1f".
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
        value >>= 4;
    }
    return text;
}

void append_json_string(std::string& out, std::string_view text) {
    static const char kDigits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kDigits[byte >> 4];
                    out += kDigits[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

namespace {

template <typename T>
void append_number(std::string& out, T value) {
    // JSON has no notation for infinity or NaN, and to_chars would write "inf" or "nan".
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Nine digits with a sign, a point and an exponent take far less than 64 characters, so the
    // error code of the result is not tested. The float 0.1f is written as 0.100000001.
    char buffer[64];
    // Same text as printf's %.9g, but never affected by the locale.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
    out.append(buffer, result.ptr);
}

}  // namespace

void append_json_number(std::string& out, float value) { append_number(out, value); }
// A double is cut to nine digits as well: 1234567891.0 is written as 1.23456789e+09.
void append_json_number(std::string& out, double value) { append_number(out, value); }

void append_json_point(std::string& out, const cv::Point2f& point) {
    out += '[';
    append_json_number(out, point.x);
    out += ',';
    append_json_number(out, point.y);
    out += ']';
}

void append_json_point(std::string& out, const cv::Point2f* point) {
    if (point == nullptr) {
        out += "null";
    } else {
        append_json_point(out, *point);
    }
}

const JsonValue* JsonValue::find(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    // With duplicate keys the first one wins. The pointer leads into this object and lasts only
    // until its members change.
    for (const auto& member : object)
        if (member.first == key) return &member.second;
    return nullptr;
}

namespace {

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    std::optional<JsonValue> parse_document(std::string& error) {
        JsonValue value;
        skip_space();
        if (!parse_value(value, 0)) {
            error = error_;
            return std::nullopt;
        }
        skip_space();
        // A second value or stray text after the first is an error: "1 2" fails at byte 2.
        if (pos_ != text_.size()) {
            fail("unexpected text after the JSON value");
            error = error_;
            return std::nullopt;
        }
        return value;
    }

private:
    static constexpr int kMaxDepth = 256;

    // Keeps the first message and returns false, so a caller can report and leave in one
    // statement. The offset is wherever pos_ stands at the call; for a control character in a
    // string that is one past it.
    bool fail(const char* message) {
        if (error_.empty()) error_ = std::string(message) + " at byte " + std::to_string(pos_);
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool consume_literal(std::string_view literal) {
        // pos_ never passes the end, so substr cannot throw; a text cut short, such as "tru", just
        // compares unequal.
        if (text_.substr(pos_, literal.size()) != literal) return fail("invalid literal");
        pos_ += literal.size();
        return true;
    }

    // Expects pos_ on the first character of the value, with spaces already skipped, and a fresh
    // value, since strings, arrays and objects are appended to. depth bounds the recursion, so
    // deeply nested text ends in an error instead of exhausting the stack.
    bool parse_value(JsonValue& value, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= text_.size()) return fail("unexpected end of text");
        switch (text_[pos_]) {
            case 'n':
                value.type = JsonValue::Type::Null;
                return consume_literal("null");
            case 't':
                value.type = JsonValue::Type::Bool;
                value.boolean = true;
                return consume_literal("true");
            case 'f':
                value.type = JsonValue::Type::Bool;
                value.boolean = false;
                return consume_literal("false");
            case '"':
                value.type = JsonValue::Type::String;
                return parse_string(value.string);
            case '[':
                value.type = JsonValue::Type::Array;
                return parse_array(value, depth);
            case '{':
                value.type = JsonValue::Type::Object;
                return parse_object(value, depth);
            // Any other character goes to parse_number, which refuses it with "invalid value"
            // unless it starts a number.
            default:
                value.type = JsonValue::Type::Number;
                return parse_number(value.number);
        }
    }

    bool parse_array(JsonValue& value, int depth) {
        ++pos_;  // '['
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            // The element is added first and filled in place. The reference from back() stays
            // valid because the nested call grows only the element's own containers.
            value.array.emplace_back();
            skip_space();
            if (!parse_value(value.array.back(), depth + 1)) return false;
            skip_space();
            if (pos_ >= text_.size()) return fail("unterminated array");
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') return fail("expected ',' or ']'");
            // After a comma the loop demands another value, so "[1,]" fails on the ']'.
            ++pos_;
        }
    }

    bool parse_object(JsonValue& value, int depth) {
        ++pos_;  // '{'
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
            std::string key;
            if (!parse_string(key)) return false;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            // Members with the same name are all kept, in document order.
            value.object.emplace_back(std::move(key), JsonValue{});
            if (!parse_value(value.object.back().second, depth + 1)) return false;
            skip_space();
            if (pos_ >= text_.size()) return fail("unterminated object");
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') return fail("expected ',' or '}'");
            ++pos_;
        }
    }

    bool parse_hex4(unsigned& code) {
        // Subtracting this way round cannot wrap, because pos_ is at most the size.
        if (text_.size() - pos_ < 4) return fail("short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("bad \\u escape");
        }
        return true;
    }

    // The lead byte carries the highest bits and each later byte six more: 0xe9 becomes c3 a9, and
    // 0x20ac becomes e2 82 ac. parse_escape has already refused lone surrogates, which have no
    // valid UTF-8 form.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    bool parse_escape(std::string& out) {
        if (pos_ >= text_.size()) return fail("unterminated string");
        const char c = text_[pos_++];
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail("bad escape");
        }
        unsigned code = 0;
        if (!parse_hex4(code)) return false;
        if (code >= 0xd800 && code < 0xdc00) {  // high surrogate: a low one must follow
            unsigned low = 0;
            if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate");
            pos_ += 2;
            if (!parse_hex4(low)) return false;
            if (low < 0xdc00 || low >= 0xe000) return fail("unpaired surrogate");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code < 0xe000) {
            return fail("unpaired surrogate");
        }
        append_utf8(out, code);
        return true;
    }

    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ >= text_.size()) return fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return true;
            // Without the cast, a signed char would put UTF-8 bytes below 0x20 and refuse them.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c == '\\') {
                if (!parse_escape(out)) return false;
            } else {
                out += c;
            }
        }
    }

    bool skip_digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool parse_number(double& number) {
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        // After a leading 0 no more digits are taken, so "01" yields 0 and the caller then refuses
        // the "1".
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (!skip_digits()) {
            return fail("invalid value");
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!skip_digits()) return fail("invalid number");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!skip_digits()) return fail("invalid number");
        }
        // The grammar is checked by hand first because from_chars also takes forms that JSON
        // forbids, such as "inf", "nan" and "01". It must then use exactly the checked span, and
        // it ignores the locale.
        const auto result = std::from_chars(text_.data() + start, text_.data() + pos_, number);
        // The form was valid but a double cannot hold the value, as with 1e999.
        if (result.ec == std::errc::result_out_of_range) return fail("number out of range");
        if (result.ec != std::errc() || result.ptr != text_.data() + pos_)
            return fail("invalid number");
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text, std::string& error) {
    return JsonParser(text).parse_document(error);
}

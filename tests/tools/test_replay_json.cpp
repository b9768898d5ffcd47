/*
 * Checks the FNV-1a hash, the JSON writing functions and the JSON parser. Most writer tests feed
 * the written text back through parse_json, so writer and parser have to agree, while fixed
 * strings and known hash values pin results without that loop. A failed parse gives an empty
 * result and a message in `error`. The locale test changes process-wide state and has to put it
 * back before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ReplayJson.h"

namespace {

TEST(Fnv1a64, KnownVectors) {
    struct Case {
        const char* input;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fnv1a64(c.input, std::strlen(c.input)), c.hash) << '"' << c.input << '"';
    }
    EXPECT_EQ(hex64(0xaf63dc4c8601ec8cULL), "af63dc4c8601ec8c");
    // Small values are padded with zeros to sixteen digits, so every hash has the same width.
    EXPECT_EQ(hex64(0x1ULL), "0000000000000001");
}

TEST(Fnv1a64, ImageRowsArePackedWithoutPadding) {
    // A view into a wider image has padded rows; only the view's own bytes count.
    cv::Mat wide(3, 8, CV_8UC1);
    // A freshly allocated Mat has no gaps between rows, so one running index fills it: row 0 holds
    // 0 to 7, row 1 holds 8 to 15, row 2 holds 16 to 23.
    for (int i = 0; i < wide.rows * wide.cols; ++i) wide.data[i] = static_cast<unsigned char>(i);
    const cv::Mat view = wide(cv::Rect(2, 0, 3, 3));
    ASSERT_FALSE(view.isContinuous());
    // Columns 2 to 4 of each row. Each row starts 8 further on, which gives 2, 10 and 18 as the
    // first values.
    const unsigned char packed[] = {2, 3, 4, 10, 11, 12, 18, 19, 20};
    EXPECT_EQ(fnv1a64(view), fnv1a64(packed, sizeof packed));
    EXPECT_EQ(fnv1a64(view), fnv1a64(view.clone()));
}

TEST(JsonWriter, StringEscapesReadBackExactly) {
    // The NUL is added as a single char because a string literal converted to std::string would
    // end there. The last two bytes are one UTF-8 character.
    const std::string text =
        std::string("quote\" back\\ nl\n tab\t cr\r bell\x07 nul") + '\0' + " end \xc3\xa9";
    std::string out;
    append_json_string(out, text);
    // A raw line break inside a string would split a record that has to stay on one line.
    EXPECT_EQ(out.find('\n'), std::string::npos);
    std::string error;
    const auto parsed = parse_json(out, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->string, text);
}

TEST(JsonWriter, FloatsRoundTripAndNonFiniteIsNull) {
    // Covers both zeros, a value just below 363, the largest float and the smallest denormal,
    // where too few digits would show up first.
    const float values[] = {
        0.0f,        -0.0f,  1.0f / 3.0f,   362.999969f,
        1.57079637f, 1e-30f, 3.4028235e38f, std::numeric_limits<float>::denorm_min(),
        -123456.789f};
    for (float value : values) {
        std::string out;
        append_json_number(out, value);
        std::string error;
        const auto parsed = parse_json(out, error);
        ASSERT_TRUE(parsed) << out << ": " << error;
        // The parser yields a double; narrowed to float it must equal the input exactly, not just
        // closely.
        EXPECT_EQ(static_cast<float>(parsed->number), value) << out;
    }
    const float non_finite[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (float value : non_finite) {
        std::string out;
        append_json_number(out, value);
        EXPECT_EQ(out, "null");
    }
    std::string point;
    append_json_point(point, static_cast<const cv::Point2f*>(nullptr));
    EXPECT_EQ(point, "null");
}

TEST(JsonWriter, NumbersIgnoreTheLocale) {
    // A locale with a decimal comma must not leak into the records.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // When setlocale returns null it has changed nothing, so skipping here leaves no locale to
    // restore.
    if (previous == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    std::string out;
    append_json_number(out, 1.5f);
    // Reset before the check, since the text is already written and later tests must not run with
    // a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(out, "1.5");
}

TEST(JsonParser, ReadsNestedDocuments) {
    std::string error;
    const auto doc =
        parse_json(R"( {"frames":[[1.5,-2e2],null,true,"x\u00e9\ud83d\ude00"],"n":{}} )", error);
    ASSERT_TRUE(doc) << error;
    const JsonValue* frames = doc->find("frames");
    ASSERT_NE(frames, nullptr);
    ASSERT_EQ(frames->array.size(), 4u);
    EXPECT_EQ(frames->array[0].array[0].number, 1.5);
    EXPECT_EQ(frames->array[0].array[1].number, -200.0);
    EXPECT_TRUE(frames->array[1].is_null());
    EXPECT_TRUE(frames->array[2].boolean);
    EXPECT_EQ(frames->array[3].string, "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(doc->find("missing"), nullptr);
}

// Every text must give both an empty result and a message. The list includes input cut short,
// stray commas, number forms that JSON forbids such as "01" and "1.", a lone surrogate, a raw tab
// and text after a complete value.
TEST(JsonParser, RejectsMalformedText) {
    const char* bad[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "01",
        "1.",
        "-",
        ".5",
        "1e",
        "+1",
        "nul",
        "tru",
        "\"open",
        "\"bad \\x escape\"",
        "\"\\ud800\"",
        "\"raw\ttab\"",
        "[1] x",
        "{1:2}",
        "NaN",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(parse_json(text, error)) << "accepted: " << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(JsonParser, DeepNestingIsAnErrorNotACrash) {
    // A parser that recursed for each bracket without a limit could run out of stack here, so the
    // depth has to be cut off with an error.
    const std::string deep(100000, '[');
    std::string error;
    EXPECT_FALSE(parse_json(deep, error));
    EXPECT_NE(error.find("deep"), std::string::npos) << error;
}

}  // namespace

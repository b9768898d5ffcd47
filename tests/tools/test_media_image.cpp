/*
 * Checks that image bytes and files either come out as 8-bit BGR or are refused with a message
 * that says why. The first tests take real encoder output and cut, flip or patch it; the later
 * ones build headers byte by byte with small helpers, so that a few bytes can claim a picture of
 * any size. The same claims are tried on the header check, on the decoder and on the file reader,
 * because each has to refuse them before costly work begins. Messages are mostly compared by their
 * start, leaving the details after it free to change. Folder listing and the escaping of names for
 * display are covered as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ImageFile.h"
#include "support/ImageBytes.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
using namespace media;

namespace {

TEST(DecodeImageBytes, DecodesToEightBitBgr) {
    const cv::Mat colour = small_bgr();
    std::string error;
    const auto png = decode_image_bytes(encode(colour, ".png"), error);
    ASSERT_TRUE(png) << error;
    EXPECT_EQ(png->type(), CV_8UC3);
    // PNG is lossless, so the largest difference over all channels must be exactly zero; a swap of
    // red and blue would show here.
    EXPECT_EQ(cv::norm(*png, colour, cv::NORM_INF), 0.0);

    // Grey and 16-bit files still give 8-bit BGR, three equal channels for grey.
    cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(77));
    const auto from_grey = decode_image_bytes(encode(grey, ".png"), error);
    ASSERT_TRUE(from_grey) << error;
    EXPECT_EQ(from_grey->type(), CV_8UC3);
    // Row 3, column 4 is the last pixel of the 4 x 5 picture.
    EXPECT_EQ(from_grey->at<cv::Vec3b>(3, 4), cv::Vec3b(77, 77, 77));

    // Scaling to 8 bits takes 65535 to 255 and 32768 to 128. Plain clipping would turn the last
    // channel into 255 instead.
    cv::Mat deep(4, 5, CV_16UC3, cv::Scalar(65535, 0, 32768));
    const auto from_deep = decode_image_bytes(encode(deep, ".png"), error);
    ASSERT_TRUE(from_deep) << error;
    EXPECT_EQ(from_deep->type(), CV_8UC3);
    EXPECT_EQ(from_deep->at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 128));
}

TEST(DecodeImageBytes, BadBytesGiveAnErrorNotACrash) {
    const std::vector<unsigned char> png = encode(small_bgr(), ".png");
    const std::vector<unsigned char> jpg = encode(small_bgr(), ".jpg");
    std::vector<unsigned char> flipped = png;
    // Starting at 16 spares the signature and the length and type of the first chunk, so the bytes
    // still pass as a PNG. Byte 16 is the top byte of the width, which turns from 0 into 0x5a and
    // makes the claimed width enormous.
    for (std::size_t i = 16; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
    // A BMP that ends right after its size fields, with width and height both 0x7fffffff: their
    // product does not fit in 32 bits.
    const std::vector<unsigned char> bmp_header = {'B',  'M',  0xff, 0xff, 0xff, 0x7f, 0,    0,   0,
                                                   0,    54,   0,    0,    0,    40,   0,    0,   0,
                                                   0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x7f};
    const std::vector<std::vector<unsigned char>> cases = {
        {},
        {0x00},
        std::vector<unsigned char>(1000, 0xff),
        std::vector<unsigned char>(png.begin(), png.begin() + 8),   // signature only
        std::vector<unsigned char>(png.begin(), png.begin() + 40),  // truncated header chunk
        std::vector<unsigned char>(jpg.begin(), jpg.begin() + 4),
        flipped,
        bmp_header,
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string error;
        // Declared outside the macro, which runs its statement in a block of its own, so that the
        // result can be inspected afterwards.
        std::optional<cv::Mat> image;
        EXPECT_NO_THROW(image = decode_image_bytes(cases[i], error)) << "case " << i;
        // Either outcome is accepted, but a refusal has to come with a message.
        if (!image) {
            EXPECT_FALSE(error.empty()) << "case " << i;
        } else {
            // A damaged file OpenCV still decodes must at least come out as BGR.
            EXPECT_EQ(image->type(), CV_8UC3) << "case " << i;
        }
    }
    std::string error;
    EXPECT_FALSE(decode_image_bytes({}, error));
    EXPECT_EQ(error, "empty file");
}

// The decoder is chosen from the bytes: formats other than the listed ones
// (here DICOM, whose reader aborts on a short stream) never reach OpenCV.
TEST(DecodeImageBytes, OnlyListedFormatsReachTheDecoder) {
    // DICOM is recognised by "DICM" after a preamble of 128 bytes, which may be zero.
    std::vector<unsigned char> dicom(128, 0);
    for (char c : std::string("DICM")) dicom.push_back(static_cast<unsigned char>(c));
    // A well-formed picture that OpenCV itself wrote, so its refusal comes from the list of
    // formats and not from damage.
    const std::vector<unsigned char> pgm = encode(cv::Mat(4, 5, CV_8UC1, cv::Scalar(9)), ".pgm");
    for (const auto& bytes : {dicom, pgm}) {
        std::string error;
        EXPECT_FALSE(decode_image_bytes(bytes, error));
        EXPECT_EQ(error, "not a png, jpeg, bmp or tiff image");
    }
    // The counterpart of the refusals: the two listed formats that the tests above do not decode
    // successfully.
    std::string error;
    EXPECT_TRUE(decode_image_bytes(encode(small_bgr(), ".bmp"), error)) << error;
    EXPECT_TRUE(decode_image_bytes(encode(small_bgr(), ".tiff"), error)) << error;
}

// A few header bytes must not make the decoder reserve gigabytes: a header
// that claims more than 8192 x 8192 pixels is refused before decoding.
TEST(DecodeImageBytes, HeadersClaimingHugePicturesAreRefused) {
    // Works on a copy, so one encoded picture can serve several cases. The bytes are overwritten
    // in place and the length stays the same; std::copy checks no bounds, so the offset plus the
    // value has to fit.
    auto patched = [](std::vector<unsigned char> bytes, size_t at,
                      std::initializer_list<unsigned char> value) {
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    const auto png = encode(small_bgr(), ".png");
    const auto bmp = encode(small_bgr(), ".bmp");
    const auto jpg = encode(small_bgr(), ".jpg");
    // Where each format keeps its size: PNG's IHDR, BMP's info header, JPEG's start of frame.
    size_t sof = 2;
    while (!(jpg[sof] == 0xFF && jpg[sof + 1] >= 0xC0 && jpg[sof + 1] <= 0xC2)) {
        // A segment is a two-byte marker followed by a big-endian length that counts itself, so a
        // segment at 2 with length 16 leads to 2 + 2 + 16 = 20. The walk has no end check and
        // relies on the encoder having written a frame header.
        sof += 2 + (size_t(jpg[sof + 2]) << 8 | jpg[sof + 3]);
    }
    // The offsets follow from the layouts. PNG: 8 signature bytes, 4 of length and 4 of type make
    // 16. BMP: a 14-byte file header and the 4-byte header size make 18, with values stored lowest
    // byte first, so 30000 = 0x7530 is written 30 75. JPEG: marker, length and one precision byte
    // make 5.
    const std::vector<std::vector<unsigned char>> huge = {
        patched(png, 16, {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0}),  // 100000 x 100000
        patched(bmp, 18, {0x30, 0x75, 0, 0, 0x30, 0x75, 0, 0}),              // 30000 x 30000
        patched(bmp, 18, {0x30, 0x75, 0, 0, 0xD0, 0x8A, 0xFF, 0xFF}),        // 30000 x -30000
        patched(jpg, sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}),                     // 65535 x 65535
    };
    for (std::size_t i = 0; i < huge.size(); ++i) {
        std::string error;
        EXPECT_FALSE(decode_image_bytes(huge[i], error)) << "case " << i;
        EXPECT_EQ(error.rfind("image too large (", 0), 0u) << "case " << i << ": " << error;
    }
    // The size just within the bound is still handed to the decoder.
    std::string error;
    // A single column of 8192 rows brings one side to 8192 while keeping the picture tiny.
    EXPECT_TRUE(
        decode_image_bytes(encode(cv::Mat(8192, 1, CV_8UC3, cv::Scalar(1, 2, 3)), ".png"), error))
        << error;
}

TEST(ReadImageFile, MissingFileIsAnError) {
    std::string error;
    EXPECT_FALSE(read_image_file("/nonexistent/replay/frame.png", error));
    EXPECT_EQ(error, "not found");
}

TEST(ImageFolder, TakesImageExtensionsInAnyCaseInNameOrder) {
    TempFolder folder("replay-source");
    const auto png = encode(small_bgr(), ".png");
    // Every file holds the same PNG bytes whatever its extension, so the listing has to go by name
    // alone. b.PNG is written before a.jpg so that creation order differs from name order.
    for (const char* name : {"b.PNG", "a.jpg", "c.Jpeg", "d.bmp", "e.TIF", "f.tiff", "notes.txt",
                             "g.png.bak", "noext"})
        write_bytes(folder.file(name), png);
    fs::create_directory(folder.file("h.png"));  // a folder named like an image is no image

    std::vector<std::string> names;
    std::string error;
    const auto files = list_image_files(folder.path(), error);
    ASSERT_TRUE(files) << error;
    // The temporary folder's path changes from run to run, so just the file names are compared.
    for (const auto& path : *files) names.push_back(fs::path(path).filename().string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"a.jpg", "b.PNG", "c.Jpeg", "d.bmp", "e.TIF", "f.tiff"}));
}

}  // namespace

namespace {

using Bytes = std::vector<unsigned char>;

// Lowest byte first; bytes of the value beyond size are dropped. A negative number converted to 64
// bits keeps its two's complement form: -30000 in 4 bytes is D0 8A FF FF. The size must not exceed
// 8, since a shift by 64 bits is undefined.
Bytes le(std::uint64_t value, int size) {
    Bytes out;
    for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}
// The same bytes in reverse, after le has cut them to size: 30000 in 2 bytes is 75 30.
Bytes be(std::uint64_t value, int size) {
    Bytes out = le(value, size);
    std::reverse(out.begin(), out.end());
    return out;
}
// Joins the parts in order with nothing between them, so a header reads as the list of its fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// The characters alone, with no terminating zero, as signatures and tags are stored.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A JPEG's bytes with the frame header's marker and size replaced and, before
// the frame header, `before` inserted (padding, other segments).
Bytes jpeg_with(unsigned marker, unsigned width, unsigned height, const Bytes& before = {}) {
    Bytes jpg = encode(small_bgr(), ".jpg");
    // The same walk over segments as in the huge-picture test, here looking for the baseline
    // marker 0xC0 alone, since that is what gets replaced.
    std::size_t sof = 2;
    while (!(jpg[sof] == 0xFF && jpg[sof + 1] == 0xC0))
        sof += 2 + (std::size_t(jpg[sof + 2]) << 8 | jpg[sof + 3]);
    jpg[sof + 1] = static_cast<unsigned char>(marker);
    // JPEG stores the height before the width, the reverse of this function's parameters.
    const Bytes size = cat({be(height, 2), be(width, 2)});
    std::copy(size.begin(), size.end(), jpg.begin() + static_cast<long>(sof + 5));
    // Inserted last: it shifts everything from the frame header on, after which sof would no
    // longer point at the fields patched above.
    jpg.insert(jpg.begin() + static_cast<long>(sof), before.begin(), before.end());
    return jpg;
}

// The 12-byte header stores its sizes in 2 bytes each, the longer ones in 4. Width and height are
// signed and 64 bits wide so that cases can pass negative sizes as well as 65535.
Bytes bmp_with(std::uint32_t header_size, std::int64_t width, std::int64_t height) {
    const int field = header_size == 12 ? 2 : 4;
    // The file header takes 14 bytes: signature, file size, reserved bytes and pixel offset. File
    // size and reserved bytes stay zero, so the reader cannot depend on them.
    Bytes bytes = cat({text("BM"), le(0, 4), le(0, 4), le(54, 4), le(header_size, 4),
                       le(static_cast<std::uint64_t>(width), field),
                       le(static_cast<std::uint64_t>(height), field)});
    // Zeros fill the rest of the header and 16 bytes after it, for example 14 + 40 + 16 = 70 bytes
    // in all. A refusal is then about the stated size and not about a cut header.
    bytes.resize(14 + header_size + 16, 0);
    return bytes;
}

// A classic TIFF whose first directory holds `entries` (tag, type, value).
Bytes tiff_with(bool big_endian, std::vector<std::array<unsigned, 3>> entries) {
    // Picks the byte order once, so the layout below is written a single time for both kinds of
    // TIFF.
    auto num = [&](std::uint64_t v, int size) { return big_endian ? be(v, size) : le(v, size); };
    // The first directory is at offset 8, right behind the 8 header bytes, and starts with its
    // two-byte entry count.
    Bytes bytes =
        cat({text(big_endian ? "MM" : "II"), num(42, 2), num(8, 4), num(entries.size(), 2)});
    for (const auto& e : entries) {
        // Type 3 is a 2-byte number placed at the front of the 4-byte value field. In big-endian
        // order this matters: 60000 is EA 60 00 00, while the same number written as 4 bytes would
        // be 00 00 EA 60.
        const Bytes value = e[1] == 3 ? cat({num(e[2], 2), Bytes(2, 0)}) : num(e[2], 4);
        // Each entry is 12 bytes: tag, type, a count of 1 and the value.
        bytes = cat({bytes, num(e[0], 2), num(e[1], 2), num(1, 4), value});
    }
    // A next-directory offset of zero ends the chain.
    return cat({bytes, num(0, 4)});
}

// The name appears in failure messages, since a table of bytes would not tell which case broke.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    const char* error_start;  // nullptr: accepted
};

// Every legal way each format can state its size is read, and a claim above
// 8192 x 8192 pixels is refused from the header alone.
TEST(ImageHeader, EveryLegalFormOfEachFormatIsSizeChecked) {
    // JPEG allows extra FF bytes before a marker. They have to be skipped one by one, not taken
    // for a marker with a length.
    const Bytes fill = {0xFF, 0xFF, 0xFF};
    // The length field counts its own two bytes, hence 2 + 60000. With its marker the segment
    // takes 60004 bytes, so the frame header lies far from the start of the file.
    const Bytes app_segment = cat({Bytes{0xFF, 0xE1}, be(2 + 60000, 2), Bytes(60000, 'x')});
    const Bytes comment = cat({Bytes{0xFF, 0xFE}, be(6, 2), text("note")});
    // A restart marker stands alone. Reading a length after it would take the FF C0 of the frame
    // header for a number and jump past the size.
    const Bytes restart_marker = {0xFF, 0xD3};
    // The limit itself, 8192 x 8192, is accepted. The BMP height INT32_MIN needs care because its
    // absolute value, 2147483648, does not fit in 32 bits. One TIFF lists tag 257 before 256, so
    // the size must be found in either order, and another points to a directory at 2^30 in a file
    // of 8 bytes.
    const std::vector<HeaderCase> cases = {
        {"jpeg baseline", jpeg_with(0xC0, 30000, 30000), "image too large"},
        {"jpeg fill bytes before the frame header", jpeg_with(0xC0, 30000, 30000, fill),
         "image too large"},
        {"jpeg frame header after a 60 kB segment", jpeg_with(0xC0, 30000, 30000, app_segment),
         "image too large"},
        {"jpeg frame header after a comment", jpeg_with(0xC1, 30000, 30000, comment),
         "image too large"},
        {"jpeg after a standalone marker", jpeg_with(0xC0, 30000, 30000, restart_marker),
         "image too large"},
        {"jpeg progressive", jpeg_with(0xC2, 65535, 65535), "image too large"},
        {"jpeg lossless", jpeg_with(0xC3, 65535, 65535), "image too large"},
        {"jpeg hierarchical", jpeg_with(0xC5, 65535, 65535), "image too large"},
        {"jpeg arithmetic", jpeg_with(0xC9, 65535, 65535), "image too large"},
        {"jpeg arithmetic progressive", jpeg_with(0xCA, 65535, 65535), "image too large"},
        {"jpeg arithmetic lossless", jpeg_with(0xCB, 65535, 65535), "image too large"},
        {"jpeg arithmetic hierarchical", jpeg_with(0xCF, 65535, 65535), "image too large"},
        {"jpeg zero height", jpeg_with(0xC0, 8, 0), "bad header: zero"},
        {"jpeg just within the limit", jpeg_with(0xC2, 8192, 8192), nullptr},
        {"jpeg without frame header", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, "bad JPEG header"},
        {"jpeg cut in a segment", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x10}, "truncated JPEG header"},
        {"png",
         cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, be(13, 4), text("IHDR"),
              be(100000, 4), be(100000, 4)}),
         "image too large"},
        {"png without IHDR first",
         cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, be(13, 4), text("tEXt"), be(8, 4),
              be(8, 4)}),
         "bad PNG header"},
        {"bmp os/2 core header", bmp_with(12, 65535, 65535), "image too large"},
        {"bmp os/2 2.x short header", bmp_with(16, 30000, 30000), "image too large"},
        {"bmp os/2 2.x header", bmp_with(64, 30000, 30000), "image too large"},
        {"bmp info header", bmp_with(40, 30000, 30000), "image too large"},
        {"bmp v2 header", bmp_with(52, 30000, 30000), "image too large"},
        {"bmp v3 header", bmp_with(56, 30000, 30000), "image too large"},
        {"bmp v4 header", bmp_with(108, 30000, 30000), "image too large"},
        {"bmp v5 header", bmp_with(124, 30000, 30000), "image too large"},
        {"bmp top-down", bmp_with(40, 30000, -30000), "image too large"},
        {"bmp most negative height", bmp_with(124, 1, INT32_MIN), "image too large"},
        {"bmp negative width", bmp_with(40, -8, 8), "bad header: zero"},
        {"bmp unknown header size", bmp_with(41, 8, 8), "bad BMP header"},
        {"bmp top-down within the limit", bmp_with(40, 8192, -8192), nullptr},
        {"tiff little-endian long", tiff_with(false, {{256, 4, 20000}, {257, 4, 20000}}),
         "image too large"},
        {"tiff big-endian long", tiff_with(true, {{256, 4, 20000}, {257, 4, 20000}}),
         "image too large"},
        {"tiff little-endian short", tiff_with(false, {{257, 3, 60000}, {256, 3, 60000}}),
         "image too large"},
        {"tiff big-endian short", tiff_with(true, {{256, 3, 60000}, {257, 3, 60000}}),
         "image too large"},
        {"tiff size after other tags",
         tiff_with(false, {{254, 4, 0}, {256, 4, 20000}, {259, 3, 1}, {257, 4, 20000}}),
         "image too large"},
        {"tiff without length", tiff_with(false, {{256, 4, 8}}), "bad TIFF header"},
        {"tiff size of another type", tiff_with(false, {{256, 5, 8}, {257, 4, 8}}),
         "bad TIFF header"},
        {"tiff within the limit", tiff_with(true, {{256, 3, 8192}, {257, 4, 8192}}), nullptr},
        {"tiff directory beyond the end", cat({text("II"), le(42, 2), le(1u << 30, 4)}),
         "truncated TIFF header"},
        {"bigtiff", cat({text("II"), le(43, 2), le(8, 2), le(0, 2), le(16, 8)}),
         "BigTIFF is not supported"},
        {"gif", text("GIF89a\x01\x00\x01\x00"), "not a png, jpeg, bmp or tiff image"},
        {"webp", text("RIFF\x10\x00\x00\x00WEBPVP8 "), "not a png, jpeg, bmp or tiff image"},
    };
    for (const HeaderCase& c : cases) {
        std::string error;
        const auto header = check_image_header(c.bytes, error);
        // Accepted headers stop here and are not decoded: they claim 8192 x 8192 pixels, but the
        // picture data behind them is missing or belongs to a much smaller image.
        if (c.error_start == nullptr) {
            EXPECT_TRUE(header) << c.name << ": " << error;
            continue;
        }
        EXPECT_FALSE(header) << c.name;
        // Compared before the decoder is handed the same string below.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
        // The decoder refuses them the same way, before decoding.
        EXPECT_FALSE(decode_image_bytes(c.bytes, error)) << c.name;
    }
}

// The checked JPEG forms still decode when their size is sensible.
TEST(ImageHeader, PaddedAndSegmentedJpegStillDecode) {
    const Bytes fill = {0xFF, 0xFF};
    const Bytes comment = cat({Bytes{0xFF, 0xFE}, be(6, 2), text("note")});
    for (const Bytes& before : {fill, comment}) {
        std::string error;
        // 8 x 6 is the size the picture really has, so the inserted bytes are the one difference
        // from the encoder's output.
        const auto image = decode_image_bytes(jpeg_with(0xC0, 8, 6, before), error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->size(), cv::Size(8, 6));
    }
}

// Files are checked from their first bytes: neither a huge (sparse) file nor
// a FIFO or device is ever read whole or waited on.
TEST(ReadImageFile, RefusesBeforeReadingFromTheFirstBytes) {
    TempFolder folder("media-image");
    const std::string huge_header = folder.file("claims.png");
    // Just 24 bytes: the signature and the start of the header chunk up to the height. That is
    // enough to read the claim of 100000 x 100000.
    write_bytes(huge_header, cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, be(13, 4),
                                  text("IHDR"), be(100000, 4), be(100000, 4)}));
    const std::string sparse = folder.file("sparse.png");
    write_bytes(sparse, encode(small_bgr(), ".png"));
    // 3 GiB, which needs the 64-bit literal. The file still starts with a complete small PNG, so
    // its length is the one reason to refuse it, and being sparse it takes hardly any disk space.
    fs::resize_file(sparse, 3ull << 30);
    const std::string fifo = folder.file("pipe.png");
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
    // The ASSERT matters because without the pipe the case would report "not found" instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* error_start;
    };
    // /dev/zero has no end, so reading it whole would not return; it has to be refused by its file
    // type.
    for (const Case& c :
         {Case{huge_header, "image too large"}, Case{sparse, "file too large"},
          Case{fifo, "not a regular file (a FIFO)"},
          Case{"/dev/zero", "not a regular file (a device)"}, Case{folder.path(), "is a folder"},
          Case{folder.file("none.png"), "not found"}}) {
        std::string error;
        EXPECT_FALSE(read_image_file(c.path, error)) << c.path;
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.path << ": " << error;
    }
}

TEST(Printable, EscapesControlCharactersOnly) {
    EXPECT_EQ(printable("a/b c.png"), "a/b c.png");
    // The backslash is doubled as well, so that a real newline and a name containing the two
    // characters \n stay distinguishable in the output.
    EXPECT_EQ(printable("x\ny\tz\x1b[31m\\"), "x\\ny\\tz\\x1b[31m\\\\");
    // 0x7f counts as a control character too, and the hex form keeps its leading zero.
    EXPECT_EQ(printable(std::string("\x7f\x01", 2)), "\\x7f\\x01");
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
    EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace

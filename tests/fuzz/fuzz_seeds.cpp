// Writes seed inputs for every fuzz target into <output dir>/<target>/:
// masks and frames of the synthetic scene at several sizes, the same from the
// real footage under [data dir]/real when it is there, frame sequences, and
// encoded images. The seeds are build products; none is kept in the repository.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FuzzInput.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"

namespace fs = std::filesystem;

namespace {

// Builds seed bytes in the layouts the fuzz targets read and hands them to one SeedWriter, which
// files each under its target's directory and counts it. main passes that writer through the
// scene, shape, sequence and label functions, and on to the real footage only when a data
// directory is given. The layouts must stay in step with the targets: a changed input format there
// needs the same change here. An exception from a writer ends the run with status 1 and leaves the
// seeds already written on disk.
class SeedWriter {
public:
    explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

    // A repeated target and name replaces the earlier file but still raises the count, so names
    // must be unique within a target.
    void write(const std::string& target, const std::string& name,
               const std::vector<uint8_t>& bytes) {
        const fs::path dir = root_ / target;
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A failed open also leaves the stream in a failed state, so this test covers it as well
        // as a failed write.
        if (!out) throw std::runtime_error("cannot write seed " + (dir / name).string());
        ++count_;
    }
    int count() const { return count_; }

private:
    fs::path root_;
    int count_ = 0;
};

// Fits a frame within the fuzzers' largest size by cropping the centre.
cv::Mat crop_to_limit(const cv::Mat& image) {
    const int w = std::min(image.cols, fuzz::kMaxWidth);
    const int h = std::min(image.rows, fuzz::kMaxHeight);
    // An image already within the limits gets offsets of 0 and keeps its full size. The clone
    // gives the result its own pixels instead of a view into the caller's image.
    return image(cv::Rect((image.cols - w) / 2, (image.rows - h) / 2, w, h)).clone();
}

std::vector<uint8_t> encoded(const cv::Mat& image, const std::string& ext,
                             const std::vector<int>& params = {}) {
    std::vector<uint8_t> out;
    cv::imencode(ext, image, out, params);
    return out;
}

// One frame of the kind a camera delivers: masks for both colours, a small
// copy of the frame, and the frame encoded in the replay tool's formats.
void write_frame_seeds(SeedWriter& seeds, const std::string& stem, const cv::Mat& bgr) {
    ImagePreprocessor preprocessor;
    const cv::Mat frame = crop_to_limit(bgr);
    for (const char* color : {"red", "blue"}) {
        // The masks come from the cropped frame at full resolution, not from the small copy made
        // below.
        seeds.write("fuzz_detect", stem + "_" + color,
                    fuzz::encode_mask_runs(preprocessor.get_mask(frame, color)));
    }
    // Raw pixel seeds are kept small so the fuzzer's input length stays modest.
    cv::Mat small;
    // Shrinks to 160 columns but never enlarges: a 640x480 frame gets 0.25 and becomes 160x120,
    // while a 33x17 one stays as it is.
    const double scale = std::min(1.0, 160.0 / frame.cols);
    cv::resize(frame, small, cv::Size(), scale, scale, cv::INTER_AREA);
    seeds.write("fuzz_mask", stem + "_small", fuzz::encode_frame_pixels(small));
    seeds.write("fuzz_source", stem + ".png", encoded(small, ".png"));
    seeds.write("fuzz_source", stem + ".jpg",
                encoded(small, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 80}));
}

void write_scene_seeds(SeedWriter& seeds) {
    // Five sizes times three scene indices give 15 scenes. Each yields five files from
    // write_frame_seeds and one extra mask, so 90 seeds.
    const cv::Size sizes[] = {{640, 480}, {641, 479}, {320, 240}, {1280, 1024}, {33, 17}};
    for (const cv::Size& size : sizes) {
        for (int index : {0, 45, 200}) {
            const std::string stem = "scene_" + std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + "_" + std::to_string(index);
            write_frame_seeds(seeds, stem, mvsim::render_synthetic_frame(index, size, 10000.0));
            // The suffix keeps this mask from overwriting the stem_blue file that
            // write_frame_seeds has just written.
            seeds.write("fuzz_detect", stem + "_blue4000",
                        fuzz::encode_mask_runs(ImagePreprocessor().get_mask(
                            mvsim::render_synthetic_frame(index, size, 4000.0), "blue")));
        }
    }
    const cv::Mat frame = mvsim::render_synthetic_frame(0);
    seeds.write("fuzz_source", "scene.bmp", encoded(frame, ".bmp"));
    seeds.write("fuzz_source", "scene.tiff", encoded(frame(cv::Rect(0, 0, 64, 48)), ".tiff"));
    // A single-channel picture, because fuzz_source expects BGR from whatever the decoder accepts.
    std::vector<uint8_t> grey = encoded(cv::Mat(8, 8, CV_8UC1, cv::Scalar(200)), ".png");
    seeds.write("fuzz_source", "grey.png", grey);
    std::vector<uint8_t> truncated = encoded(frame, ".png");
    // Half the file keeps the PNG header at its front but loses the end of the pixel data, so the
    // header can be read while the picture is incomplete.
    truncated.resize(truncated.size() / 2);
    seeds.write("fuzz_source", "truncated.png", truncated);
}

void write_shape_and_cell_seeds(SeedWriter& seeds) {
    // Two upright bars that pair, on a 640x480 mask.
    std::vector<uint8_t> shapes;
    fuzz::put_size(shapes, {640, 480});
    shapes.push_back(fuzz::kMaskShapes);
    // The two centres lie 60 pixels apart, on either side of the mask's middle at (320, 240).
    for (int cx : {290, 350}) {
        fuzz::put_u16(shapes, cx);
        fuzz::put_u16(shapes, 240);
        shapes.insert(shapes.end(), {40, 8, 3});
    }
    seeds.write("fuzz_detect", "shapes_pair", shapes);
    std::vector<uint8_t> cells;
    fuzz::put_size(cells, {1280, 1024});
    cells.insert(cells.end(), {fuzz::kMaskCells, 20, 0x5A, 0xC3, 0x0F});
    seeds.write("fuzz_detect", "cells", cells);
    std::vector<uint8_t> one_pixel;
    fuzz::put_size(one_pixel, {1, 1});
    one_pixel.insert(one_pixel.end(), {fuzz::kMaskRuns, 0, 1});
    seeds.write("fuzz_detect", "one_pixel", one_pixel);

    std::vector<uint8_t> palette;
    fuzz::put_size(palette, {96, 64});
    palette.push_back(fuzz::kFramePalette);
    palette.push_back(8);
    // The cast wraps modulo 256, so i = 7 gives 259 - 256 = 3. As 37 is odd, the 96 bytes are all
    // different.
    for (int i = 0; i < 96; ++i) palette.push_back(static_cast<uint8_t>(i * 37));
    seeds.write("fuzz_mask", "palette", palette);
}

// Frame sequences: op/parameter pairs (see fuzz_pipeline.cpp).
void write_sequence_seeds(SeedWriter& seeds) {
    struct Sequence {
        const char* name;
        cv::Size size;
        uint8_t color;  // 0 red, 1 blue
        std::vector<uint8_t> ops;
    };
    // A gap pair {1, n} stands for 1 + n % 32 blank frames, so 18 gives 19 and 19 gives 20, just
    // below and exactly at the tracker's limit. The two gaps of long_gap ask for 64, more than the
    // 48 frames the target runs in total. In the occlusion sequence, {2, 0xF0} covers the whole
    // width.
    const Sequence sequences[] = {
        {"track_then_gap19", {640, 480}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 18, 0, 0, 0, 0}},
        {"track_then_gap20", {640, 480}, 0, {0, 0, 0, 0, 0, 0, 1, 19, 0, 0, 0, 0}},
        {"long_gap", {320, 240}, 1, {0, 0, 0, 0, 1, 31, 1, 31, 0, 0}},
        {"occlusion_and_jumps", {641, 479}, 0, {0, 0, 2, 0x35, 3, 40, 3, 0xD0, 0, 3, 2, 0xF0}},
        {"tiny", {7, 5}, 0, {0, 0, 1, 3, 0, 0}},
    };
    for (const Sequence& s : sequences) {
        std::vector<uint8_t> bytes;
        // The order must match fuzz_pipeline's reads: size, colour byte, 16-bit starting scene
        // index, then the pairs. A missing or extra byte would shift all that follows.
        fuzz::put_size(bytes, s.size);
        bytes.push_back(s.color);
        fuzz::put_u16(bytes, 0);
        bytes.insert(bytes.end(), s.ops.begin(), s.ops.end());
        seeds.write("fuzz_pipeline", s.name, bytes);
    }
}

// Label lines of each format, well and badly formed.
void write_label_seeds(SeedWriter& seeds) {
    // The bad lines mix too few fields, 1e400, which is beyond the range of a double, a negative
    // class and text where a number belongs.
    const std::pair<const char*, const char*> labels[] = {
        {"corners",
         "file,width,height,x0,y0,x1,y1,x2,y2,x3,y3,source_row\n"
         "a.jpg,1288,720,603.75,475.31,602.74,506.95,705.38,475.31,705.38,508.36,12\n"},
        {"plate13", "6 0.479 0.251 0.080 0.088 0.449 0.206 0.439 0.258 0.510 0.295 0.519 0.253\n"},
        {"yolo", "0 0.180719 0.161812 0.029687 0.041812\n1 0.184133 0.123885 0.089641 0.167700\n"},
        {"bad", "0 0.5\n0 1e400 0.5 0.1 0.1\n-1 0.5 0.5 0.1 0.1\nx,1,2\n"},
    };
    for (const auto& [name, text] : labels) {
        // The copy into a string supplies the length and iterators, and leaves the terminating
        // zero out of the seed.
        const std::string bytes = text;
        seeds.write("fuzz_labels", name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
}

void write_real_seeds(SeedWriter& seeds, const fs::path& data_dir) {
    const fs::path real = data_dir / "real";
    // Missing footage is not an error: the synthetic seeds are already written and the run still
    // ends with status 0.
    if (!fs::is_directory(real)) {
        std::cout << "fuzz_seeds: no real footage under " << real << ", synthetic seeds only"
                  << std::endl;
        return;
    }
    std::vector<fs::path> images;
    for (const auto& entry : fs::recursive_directory_iterator(real)) {
        const std::string ext = entry.path().extension().string();
        // The comparison is case-sensitive, so a file ending in .JPG is passed over.
        if (entry.is_regular_file() && (ext == ".jpg" || ext == ".png"))
            images.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes the choice of every fourth image
    // repeatable.
    std::sort(images.begin(), images.end());
    // Every fourth image is plenty: the seeds only need to show real structure.
    for (size_t i = 0; i < images.size(); i += 4) {
        const cv::Mat image = cv::imread(images[i].string(), cv::IMREAD_COLOR);
        // imread reports an unreadable file as an empty image, which is skipped without ending the
        // run.
        if (image.empty()) continue;
        std::string stem = fs::relative(images[i], real).replace_extension().string();
        // Flattens the relative path, so day1/a.jpg becomes real_day1_a. With the slash left in,
        // the seed name would point into a subdirectory that SeedWriter does not create, and the
        // write would throw.
        std::replace(stem.begin(), stem.end(), '/', '_');
        write_frame_seeds(seeds, "real_" + stem, image);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: fuzz_seeds <output dir> [data dir]" << std::endl;
        // Status 2 marks wrong usage, apart from the 1 returned when writing fails.
        return 2;
    }
    try {
        SeedWriter seeds(argv[1]);
        write_scene_seeds(seeds);
        write_shape_and_cell_seeds(seeds);
        write_sequence_seeds(seeds);
        write_label_seeds(seeds);
        if (argc == 3) write_real_seeds(seeds, argv[2]);
        std::cout << "fuzz_seeds: wrote " << seeds.count() << " seeds to " << argv[1] << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "fuzz_seeds: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

#pragma once
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Ground truth of a source: per frame, the true target centre or nothing.
// File format: {"frames":[[x,y],null,...]}; other members are ignored.
using GroundTruth = std::vector<std::optional<cv::Point2f>>;

std::string ground_truth_json(const GroundTruth& truth, const std::string& color);
// `color`, when given, receives the file's "color" member (empty if none).
std::optional<GroundTruth> parse_ground_truth(const std::string& text, std::string& error,
                                              std::string* color = nullptr);

// File wrappers; false/nothing with `error` set on failure.
bool write_ground_truth(const std::string& path, const GroundTruth& truth, const std::string& color,
                        std::string& error);
std::optional<GroundTruth> read_ground_truth(const std::string& path, std::string& error,
                                             std::string* color = nullptr);

// The synthetic scene's truth for frames 0 .. frames-1 at 640x480.
GroundTruth synthetic_ground_truth(int frames, const std::string& color);

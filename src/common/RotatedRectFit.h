#pragma once
#include <opencv2/core.hpp>

// The minimum-area rotated rectangle of a point set and the corners of a
// rotated rectangle, computed as cv::minAreaRect and cv::RotatedRect::points
// compute them (convex hull, then rotating calipers; the same float
// operations in the same order) but compiled with this program's flags.
// OpenCV's own builds may fuse multiply-adds (GCC does by default on aarch64),
// which moves the last bits of centres and corners between machines; these
// give the same bits on every machine.

// Same result as cv::minAreaRect(points) on a build without fused multiply-add.
cv::RotatedRect min_area_rect(cv::InputArray points);

// Same result as rect.points(corners) on a build without fused multiply-add.
void rotated_rect_points(const cv::RotatedRect& rect, cv::Point2f corners[4]);

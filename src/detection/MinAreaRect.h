#pragma once
#include <vector>

#include <opencv2/core.hpp>

// Exact stand-ins for cv::minAreaRect and cv::contourArea on point arrays.
//
// The results are bit for bit those of the OpenCV calls: the same convex hull
// (Sklansky's scan over the points sorted by x then y, started and oriented
// as OpenCV starts and orients it), the same rotating calipers with the same
// float and double steps in the same order, and the same tie rules. What they
// leave out is the per-call overhead that dominates on the handful of points
// detection fits: the InputArray dispatch, the hull's output matrix, its
// conversion to float and the scratch allocations (the scratch here is kept
// between calls). Tests hold both to OpenCV on every contour they produce.
class MinAreaRectFit {
public:
    // cv::minAreaRect(points): integer points are hulled as integers, as
    // OpenCV does, float points as floats.
    cv::RotatedRect fit(const cv::Point* points, int count);
    cv::RotatedRect fit(const cv::Point2f* points, int count);

private:
    template <typename Point>
    cv::RotatedRect fit_points(const Point* points, int count);

    // Fills hull_ as cv::convexHull(points, hull, false, true) would.
    template <typename Point>
    void convex_hull(const Point* points, int count);

    // Fills order_ with the indices of the points the hull scan needs, in
    // the hull's sort order; returns their number.
    int sort_points(const cv::Point* points, int count);
    int sort_points(const cv::Point2f* points, int count);
    template <typename Point>
    int sort_all(const Point* points, int count);

    // Scratch kept between calls.
    std::vector<int> column_top_, column_bottom_, slot_starts_;
    std::vector<int> order_, stack_, hull_indices_, shift_;
    std::vector<cv::Point2f> hull_;
    std::vector<cv::Point2f> edges_;
    std::vector<float> inverse_lengths_;
};

// cv::contourArea(points) (not oriented): the shoelace sum in double over
// the points converted to float.
double contour_area(const cv::Point* points, int count);
double contour_area(const cv::Point2f* points, int count);

// cv::boundingRect(points) of float points: the integer rectangle from the
// floor of the least to the floor of the largest coordinate, both included,
// without the InputArray dispatch. Coordinates that are not finite or lie far
// outside any image go to cv::boundingRect itself.
cv::Rect bounding_rect(const cv::Point2f* points, int count);

// rect.points(corners), with the same float steps in the same order, but
// compiled with this program's flags: OpenCV's own builds may fuse
// multiply-adds (GCC does by default on aarch64), which would move the last
// bits of the corners between machines.
void rotated_rect_points(const cv::RotatedRect& rect, cv::Point2f corners[4]);

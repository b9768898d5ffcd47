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

    // The same, with every hull found by the scan: the twin of fit's
    // shortcut for four corners of a plainly convex quadrilateral.
    cv::RotatedRect fit_by_scan(const cv::Point2f* points, int count);

    // The same with every point sorted and scanned, none left out by
    // column: the twin of the column bucketing of integer points and of
    // the hull taken straight from the columns' ends.
    cv::RotatedRect fit_by_full_sort(const cv::Point* points, int count);

private:
    // A point and its position in the input, as the hull scan reads them.
    template <typename Point>
    struct Ranked {
        Point point;
        int index;
    };

    template <typename Point>
    cv::RotatedRect fit_points(const Point* points, int count);

    // The rectangle of hull_, as cv::minAreaRect finds it from its hull.
    cv::RotatedRect box_of_hull();

    // Fills hull_ and returns true when the four points are the corners of
    // a quadrilateral convex enough that the hull's order is certain.
    bool hull_of_convex_quad(const cv::Point2f* points);

    // Fills hull_ as cv::convexHull(points, hull, false, true) would.
    template <typename Point>
    void convex_hull(const Point* points, int count);

    // Fills hull_indices_ from the points the ranked array holds, sorted.
    template <typename Point>
    void scan_sorted(int count);

    // Fills the ranked array with the points the hull scan needs, in the
    // hull's sort order, and returns their number; for integer points, 0
    // when hull_indices_ already holds the hull.
    int sort_points(const cv::Point* points, int count);
    int sort_points(const cv::Point2f* points, int count);
    template <typename Point>
    int sort_all(const Point* points, int count, std::vector<Ranked<Point>>& ranked);

    const Ranked<cv::Point>* ranked(const cv::Point*) const { return ranked_ints_.data(); }
    const Ranked<cv::Point2f>* ranked(const cv::Point2f*) const { return ranked_floats_.data(); }

    // A column's topmost and bottommost y and the first input point at each
    // (-1: none); further points at the same place follow in next_top_ and
    // next_bottom_.
    struct Column {
        int top, bottom;
        int top_head, bottom_head;
    };

    // A corner candidate of one side of the hull: its place and its first
    // input index.
    struct SidePoint {
        int x, y, index;
    };

    // Integer points by column (returns the number of columns, 0 when not
    // worth it), the columns' ends in the scan's order, and the hull from
    // the columns' ends into hull_indices_ (false: left to the scan).
    int bucket_columns(const cv::Point* points, int count);
    int sort_columns(int width, int count);
    bool hull_of_columns(int width);

    // Set while fit_by_full_sort runs.
    bool full_sort_ = false;

    // Scratch kept between calls.
    std::vector<Column> columns_;
    int x_min_ = 0;  // the first column's x
    std::vector<SidePoint> top_side_, bottom_side_;
    std::vector<int> next_top_, next_bottom_;
    std::vector<Ranked<cv::Point>> ranked_ints_;
    std::vector<Ranked<cv::Point2f>> ranked_floats_;
    std::vector<int> stack_, hull_indices_, shift_;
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

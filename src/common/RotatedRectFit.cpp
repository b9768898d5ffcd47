/*
 * Fits the smallest enclosing rectangle by reducing the points to their convex hull and turning
 * four perpendicular support lines around it, since a minimum-area rectangle has a side along a
 * hull edge. The calipers hand back one corner and two side vectors, from which min_area_rect
 * derives centre, size and angle; hulls of one or two points skip the calipers.
 * rotated_rect_points goes the other way, from centre, size and angle in degrees to corners.
 * Neither function keeps state between calls.
 */
#include "RotatedRectFit.h"

#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <vector>

namespace {

// The calipers' best placement: the rectangle's corner on the hull's left
// support edge, its two sides as vectors, and which hull points touch them.
struct CaliperFit {
    cv::Point2f corner;
    // Holds length and direction together, so the box's width and angle both come from this one
    // vector.
    cv::Point2f width_side;
    cv::Point2f height_side;
};

// True when v lies clockwise of w.
bool is_right_of(const cv::Point2f& v, const cv::Point2f& w) {
    // A quarter turn makes the dot product below the negated cross product: v = (1, 0) and w = (0,
    // 1) give -1, hence true. Parallel vectors give 0, hence false.
    const cv::Point2f v_turned(v.y, -v.x);
    return v_turned.x * w.x + v_turned.y * w.y < 0;
}

// Rotating calipers over a convex polygon of n > 2 points.
CaliperFit rotating_calipers(const cv::Point2f* points, int n) {
    std::vector<cv::Point2f> edge(static_cast<size_t>(n));
    std::vector<float> inv_length(static_cast<size_t>(n));
    int left = 0, bottom = 0, right = 0, top = 0;
    cv::Point2f pt0 = points[0];
    float left_x = pt0.x, right_x = pt0.x, top_y = pt0.y, bottom_y = pt0.y;
    for (int i = 0; i < n; ++i) {
        // Strict comparisons keep the first of several equally extreme points. "Bottom" means
        // smallest y here, which is the upper edge in image coordinates.
        if (pt0.x < left_x) left_x = pt0.x, left = i;
        if (pt0.x > right_x) right_x = pt0.x, right = i;
        if (pt0.y > top_y) top_y = pt0.y, top = i;
        if (pt0.y < bottom_y) bottom_y = pt0.y, bottom = i;
        const cv::Point2f pt = points[i + 1 < n ? i + 1 : 0];
        const double dx = pt.x - pt0.x;
        const double dy = pt.y - pt0.y;
        edge[static_cast<size_t>(i)] = cv::Point2f(static_cast<float>(dx), static_cast<float>(dy));
        // Neighbouring points must differ, as a zero-length edge would make this infinite.
        inv_length[static_cast<size_t>(i)] = static_cast<float>(1. / std::sqrt(dx * dx + dy * dy));
        pt0 = pt;
    }

    // The hull's turning direction: the first non-zero cross product of
    // consecutive edges.
    float orientation = 0;
    {
        // Starting from the closing edge makes the first cross product the turn at point 0.
        double ax = edge[static_cast<size_t>(n - 1)].x;
        double ay = edge[static_cast<size_t>(n - 1)].y;
        for (int i = 0; i < n; ++i) {
            const double bx = edge[static_cast<size_t>(i)].x;
            const double by = edge[static_cast<size_t>(i)].y;
            const double convexity = ax * by - ay * bx;
            if (convexity != 0) {
                orientation = convexity > 0 ? 1.f : -1.f;
                break;
            }
            ax = bx;
            ay = by;
        }
        // Fails when all edges are parallel, because points on one line have no turning direction.
        CV_Assert(orientation != 0);
    }

    // The calipers' sides are (a,b), (-b,a), (-a,-b), (b,-a); they start on
    // the bottom, right, top and left extreme points.
    float base_a = orientation;
    float base_b = 0;
    int seq[4] = {bottom, right, top, left};
    float min_area = FLT_MAX;
    int best_left = 0, best_bottom = 0;
    float best_a = 0, best_b = 0, best_width = 0, best_height = 0;
    const auto at = [&](int index) -> const cv::Point2f& { return edge[static_cast<size_t>(index)]; };
    // Each step lays one caliper side along a hull edge. The four sides share the n edges between
    // them, so n steps amount to about a quarter turn, after which the placements repeat.
    for (int k = 0; k < n; ++k) {
        // Each caliper side's next edge, turned into the first side's frame;
        // the one that turns least is the rightmost of them.
        const cv::Point2f turned[4] = {
            at(seq[0]),
            cv::Point2f(at(seq[1]).y, -at(seq[1]).x),
            cv::Point2f(-at(seq[2]).x, -at(seq[2]).y),
            cv::Point2f(-at(seq[3]).y, at(seq[3]).x),
        };
        int main_element = 0;
        for (int i = 1; i < 4; ++i)
            if (is_right_of(turned[i], turned[main_element])) main_element = i;
        // This edge becomes the new direction of its side; the switch turns its unit vector back
        // into the first side's frame. For side 1, (-b, a) = lead, so a = lead_y and b = -lead_x.
        const int lead = seq[main_element];
        const float lead_x = at(lead).x * inv_length[static_cast<size_t>(lead)];
        const float lead_y = at(lead).y * inv_length[static_cast<size_t>(lead)];
        switch (main_element) {
            case 0: base_a = lead_x;  base_b = lead_y;  break;
            case 1: base_a = lead_y;  base_b = -lead_x; break;
            case 2: base_a = -lead_x; base_b = -lead_y; break;
            default: base_a = -lead_y; base_b = lead_x; break;
        }
        // Moving to the edge's far end leaves the measurements below unchanged, since both ends
        // lie on the same support line.
        seq[main_element] = seq[main_element] + 1 == n ? 0 : seq[main_element] + 1;

        // Width is the right-to-left support distance along (a, b), height the top-to-bottom one
        // along (-b, a).
        float dx = points[seq[1]].x - points[seq[3]].x;
        float dy = points[seq[1]].y - points[seq[3]].y;
        const float width = dx * base_a + dy * base_b;
        dx = points[seq[2]].x - points[seq[0]].x;
        dy = points[seq[2]].y - points[seq[0]].y;
        const float height = -dx * base_b + dy * base_a;
        const float area = width * height;
        // On equal areas the later placement wins; a strict comparison could return a different
        // rectangle, for example for a square.
        if (area <= min_area) {
            min_area = area;
            best_left = seq[3];
            best_a = base_a;
            best_width = width;
            best_b = base_b;
            best_height = height;
            best_bottom = seq[0];
        }
    }

    // The corner where the left support line meets the bottom one.
    const float a1 = best_a, b1 = best_b, a2 = -best_b, b2 = best_a;
    // Both lines are written as a * x + b * y = c and intersected by Cramer's rule.
    const float c1 = a1 * points[best_left].x + points[best_left].y * b1;
    const float c2 = a2 * points[best_bottom].x + points[best_bottom].y * b2;
    // The determinant is a * a + b * b, so about 1; dividing by it takes out the rounding left in
    // the unit vector.
    const float idet = 1.f / (a1 * b2 - a2 * b1);
    CaliperFit fit;
    fit.corner = cv::Point2f((c1 * b2 - c2 * b1) * idet, (a1 * c2 - a2 * c1) * idet);
    fit.width_side = cv::Point2f(a1 * best_width, b1 * best_width);
    fit.height_side = cv::Point2f(a2 * best_height, b2 * best_height);
    return fit;
}

}  // namespace

cv::RotatedRect min_area_rect(cv::InputArray points) {
    cv::Mat hull;
    cv::convexHull(points, hull, false, true);
    // Integer input yields an integer hull, whose bytes must not be read as the floats the pointer
    // below expects.
    if (hull.depth() != CV_32F) {
        cv::Mat as_float;
        hull.convertTo(as_float, CV_32F);
        hull = as_float;
    }
    const int n = hull.checkVector(2);
    const cv::Point2f* hull_points = hull.ptr<cv::Point2f>();

    cv::RotatedRect box;
    if (n > 2) {
        const CaliperFit fit = rotating_calipers(hull_points, n);
        const cv::Point2f w = fit.width_side, h = fit.height_side;
        // Half of each side vector leads from the corner to the centre.
        box.center.x = fit.corner.x + (w.x + h.x) * 0.5f;
        box.center.y = fit.corner.y + (w.y + h.y) * 0.5f;
        box.size.width = static_cast<float>(std::sqrt(static_cast<double>(w.x) * w.x + static_cast<double>(w.y) * w.y));
        box.size.height = static_cast<float>(std::sqrt(static_cast<double>(h.x) * h.x + static_cast<double>(h.y) * h.y));
        box.angle = static_cast<float>(std::atan2(static_cast<double>(w.y), static_cast<double>(w.x)));
    } else if (n == 2) {
        box.center.x = (hull_points[0].x + hull_points[1].x) * 0.5f;
        box.center.y = (hull_points[0].y + hull_points[1].y) * 0.5f;
        const double dx = hull_points[1].x - hull_points[0].x;
        const double dy = hull_points[1].y - hull_points[0].y;
        // Two hull points give a segment: its length becomes the width, the height is zero and the
        // angle follows the segment.
        box.size.width = static_cast<float>(std::sqrt(dx * dx + dy * dy));
        box.size.height = 0;
        box.angle = static_cast<float>(std::atan2(dy, dx));
    } else if (n == 1) {
        // Size and angle keep their zero defaults for a single point.
        box.center = hull_points[0];
    }
    // The branches above leave radians, while cv::RotatedRect holds degrees.
    box.angle = static_cast<float>(box.angle * 180 / CV_PI);
    return box;
}

void rotated_rect_points(const cv::RotatedRect& rect, cv::Point2f corners[4]) {
    const double angle = rect.angle * CV_PI / 180.;
    // The half is folded in here, so the products below are already half sides.
    const float b = static_cast<float>(std::cos(angle)) * 0.5f;
    const float a = static_cast<float>(std::sin(angle)) * 0.5f;
    const cv::Point2f c = rect.center;
    const cv::Size2f s = rect.size;
    // With centre (10, 10), size 4 x 2 and angle 0, b is 0.5 and a is 0: the corners are (8, 11),
    // (8, 9), (12, 9) and (12, 11).
    corners[0].x = c.x - a * s.height - b * s.width;
    corners[0].y = c.y + b * s.height - a * s.width;
    corners[1].x = c.x + a * s.height - b * s.width;
    corners[1].y = c.y - b * s.height - a * s.width;
    // The last two corners mirror the first two through the centre.
    corners[2].x = 2 * c.x - corners[0].x;
    corners[2].y = 2 * c.y - corners[0].y;
    corners[3].x = 2 * c.x - corners[1].x;
    corners[3].y = 2 * c.y - corners[1].y;
}

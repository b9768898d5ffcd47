#include "MinAreaRect.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The wide type the hull's turn test multiplies in, as OpenCV's for each input.
template <typename Coordinate>
struct TurnProduct;
template <>
struct TurnProduct<int> {
    using type = int64_t;
};
template <>
struct TurnProduct<float> {
    using type = double;
};

// One monotone half of the hull by Sklansky's scan over sorted[start..end]
// (the points in the hull's sort order), walking toward `end`, `Step` (+1 or
// -1) at a time. `YSign` is the sign of a y step that leaves a point in
// place, `TurnSign` the sign of a convex turn; as template arguments they
// turn the sign tests into single comparisons, written so that a NaN step or
// turn takes the branch a sign test would. Writes the kept positions to
// `stack` and returns their count.
template <int Step, int YSign, int TurnSign, typename Ranked>
int sklansky(const Ranked* sorted, int start, int end, int* stack) {
    using Point = decltype(Ranked::point);
    using Coordinate = decltype(Point::x);
    using Product = typename TurnProduct<Coordinate>::type;
    auto at = [sorted](int position) -> const Point& { return sorted[position].point; };

    constexpr int step = Step;
    int previous = start, current = previous + step, next = current + step;
    int size = 3;
    if (start == end || (at(start).x == at(end).x && at(start).y == at(end).y)) {
        stack[0] = start;
        return 1;
    }
    stack[0] = previous;
    stack[1] = current;
    stack[2] = next;
    const int after_end = end + step;
    while (next != after_end) {
        const Coordinate current_y = at(current).y;
        const Coordinate by = at(next).y - current_y;
        if (YSign > 0 ? !(by > 0) : !(by < 0)) {
            const Coordinate ax = at(current).x - at(previous).x;
            const Coordinate bx = at(next).x - at(current).x;
            const Coordinate ay = current_y - at(previous).y;
            const Product turn = static_cast<Product>(ay) * bx - static_cast<Product>(ax) * by;
            if ((TurnSign > 0 ? turn > 0 : turn < 0) && (ax != 0 || ay != 0)) {
                previous = current;
                current = next;
                next += step;
                stack[size++] = next;
            } else if (previous == start) {
                current = next;
                stack[1] = current;
                next += step;
                stack[2] = next;
            } else {
                stack[size - 2] = next;
                current = previous;
                previous = stack[size - 4];
                --size;
            }
        } else {
            next += step;
            stack[size - 1] = next;
        }
    }
    return size - 1;
}

// The hull indices are rotated so that they ascend or descend where a cyclic
// shift can make them do so, as OpenCV's hull does before it returns.
void rotate_to_monotone(std::vector<int>& hull, std::vector<int>& scratch) {
    const int count = static_cast<int>(hull.size());
    if (count < 3) return;
    int min_at = 0, max_at = 0, rises = 0;
    for (int i = 1; i < count; ++i) {
        const int index = hull[i];
        rises += hull[i - 1] < index;
        if (rises > 1 && i - rises > 1) break;  // neither way monotone
        if (index < hull[min_at]) min_at = i;
        if (index > hull[max_at]) max_at = i;
    }
    const int span = std::abs(max_at - min_at);
    if (!((span == 1 || span == count - 1) && (rises <= 1 || rises >= count - 2))) return;
    const bool ascending = (max_at + 1) % count == min_at;
    const int first = ascending ? min_at : max_at;
    if (first == 0) return;
    scratch.resize(hull.size());
    int j = first, i = 0;
    for (; i < count; ++i) {
        const int index = scratch[i] = hull[j];
        const int next_j = j + 1 < count ? j + 1 : 0;
        if (i < count - 1 && ascending != (index < hull[next_j])) break;
        j = next_j;
    }
    if (i == count) hull.swap(scratch);
}

// True when `first` points clockwise of `second` (turned a quarter clockwise,
// `first` has a negative dot product with `second`).
bool first_is_right(const cv::Point2f& first, const cv::Point2f& second) {
    const cv::Point2f turned(first.y, -first.x);
    return turned.x * second.x + turned.y * second.y < 0;
}

// Each edge's inverse length, 1 / sqrt(dx^2 + dy^2) in double narrowed to
// float, for `count` edges, a multiple of four. Square roots and quotients
// are correctly rounded in every lane, so the vector steps give the scalar
// steps' bits.
void inverse_lengths_of(const cv::Point2f* edges, size_t count, float* inverse) {
    size_t i = 0;
#if CV_SIMD128_64F
    const cv::v_float64x2 one = cv::v_setall_f64(1.0);
    for (; i < count; i += 4) {
        cv::v_float32x4 x, y;
        cv::v_load_deinterleave(&edges[i].x, x, y);
        const cv::v_float64x2 x_low = cv::v_cvt_f64(x), x_high = cv::v_cvt_f64_high(x);
        const cv::v_float64x2 y_low = cv::v_cvt_f64(y), y_high = cv::v_cvt_f64_high(y);
        const cv::v_float64x2 low = one / cv::v_sqrt(x_low * x_low + y_low * y_low);
        const cv::v_float64x2 high = one / cv::v_sqrt(x_high * x_high + y_high * y_high);
        cv::v_store(inverse + i, cv::v_cvt_f32(low, high));
    }
#endif
    for (; i < count; ++i) {
        const double dx = edges[i].x, dy = edges[i].y;
        inverse[i] = static_cast<float>(1.0 / std::sqrt(dx * dx + dy * dy));
    }
}

// The rotating calipers over a hull of n > 2 points: writes the rectangle as
// a corner and its two side vectors, as OpenCV's minimum-area mode does.
void rotating_calipers(const cv::Point2f* points, int n, std::vector<cv::Point2f>& edges,
                       std::vector<float>& inverse_lengths, cv::Point2f out[3]) {
    // Whole groups of four, the tail padded with unit edges.
    const size_t padded = (static_cast<size_t>(n) + 3) & ~size_t{3};
    edges.resize(padded);
    inverse_lengths.resize(padded);
    int left = 0, bottom = 0, right = 0, top = 0;
    float left_x, right_x, top_y, bottom_y;
    cv::Point2f p0 = points[0];
    left_x = right_x = p0.x;
    top_y = bottom_y = p0.y;
    for (int i = 0; i < n; ++i) {
        if (p0.x < left_x) left_x = p0.x, left = i;
        if (p0.x > right_x) right_x = p0.x, right = i;
        if (p0.y > top_y) top_y = p0.y, top = i;
        if (p0.y < bottom_y) bottom_y = p0.y, bottom = i;
        const cv::Point2f p = points[i + 1 < n ? i + 1 : 0];
        edges[i] = cv::Point2f(p.x - p0.x, p.y - p0.y);
        p0 = p;
    }
    for (size_t i = static_cast<size_t>(n); i < padded; ++i) edges[i] = cv::Point2f(1.0f, 0.0f);
    inverse_lengths_of(edges.data(), padded, inverse_lengths.data());

    // The hull's orientation, from the first turn that is not straight.
    float orientation = 0.0f;
    {
        double ax = edges[n - 1].x, ay = edges[n - 1].y;
        for (int i = 0; i < n; ++i) {
            const double bx = edges[i].x, by = edges[i].y;
            const double convexity = ax * by - ay * bx;
            if (convexity != 0) {
                orientation = convexity > 0 ? 1.0f : -1.0f;
                break;
            }
            ax = bx;
            ay = by;
        }
        CV_Assert(orientation != 0.0f);
    }

    // Caliper sides are (a, b), (-b, a), (-a, -b), (b, -a) for the base (a, b).
    float base_a = orientation, base_b = 0.0f;
    int seq[4] = {bottom, right, top, left};
    float min_area = FLT_MAX;
    int best_left = 0, best_bottom = 0;
    float best_a = 0.0f, best_b = 0.0f, best_width = 0.0f, best_height = 0.0f;
    for (int k = 0; k < n; ++k) {
        // The caliper whose edge turns least: each caliper's next edge is
        // turned into the first caliper's frame and the directions compared
        // by the sign of their cross product.
        const cv::Point2f turned[4] = {
            edges[seq[0]],
            {edges[seq[1]].y, -edges[seq[1]].x},
            {-edges[seq[2]].x, -edges[seq[2]].y},
            {-edges[seq[3]].y, edges[seq[3]].x},
        };
        int main = 0;
        for (int i = 1; i < 4; ++i)
            if (first_is_right(turned[i], turned[main])) main = i;
        const int lead = seq[main];
        const float lead_x = edges[lead].x * inverse_lengths[lead];
        const float lead_y = edges[lead].y * inverse_lengths[lead];
        switch (main) {
            case 0:
                base_a = lead_x, base_b = lead_y;
                break;
            case 1:
                base_a = lead_y, base_b = -lead_x;
                break;
            case 2:
                base_a = -lead_x, base_b = -lead_y;
                break;
            default:
                base_a = -lead_y, base_b = lead_x;
                break;
        }
        seq[main] = seq[main] + 1 == n ? 0 : seq[main] + 1;

        float dx = points[seq[1]].x - points[seq[3]].x;
        float dy = points[seq[1]].y - points[seq[3]].y;
        const float width = dx * base_a + dy * base_b;
        dx = points[seq[2]].x - points[seq[0]].x;
        dy = points[seq[2]].y - points[seq[0]].y;
        const float height = -dx * base_b + dy * base_a;
        const float area = width * height;
        if (area <= min_area) {  // a later equal area wins
            min_area = area;
            best_left = seq[3];
            best_a = base_a;
            best_width = width;
            best_b = base_b;
            best_height = height;
            best_bottom = seq[0];
        }
    }

    const float a1 = best_a, b1 = best_b;
    const float a2 = -best_b, b2 = best_a;
    const float c1 = a1 * points[best_left].x + points[best_left].y * b1;
    const float c2 = a2 * points[best_bottom].x + points[best_bottom].y * b2;
    const float inverse_det = 1.0f / (a1 * b2 - a2 * b1);
    out[0] = cv::Point2f((c1 * b2 - c2 * b1) * inverse_det, (a1 * c2 - a2 * c1) * inverse_det);
    out[1] = cv::Point2f(a1 * best_width, b1 * best_width);
    out[2] = cv::Point2f(a2 * best_height, b2 * best_height);
}

template <typename Point>
double shoelace(const Point* points, int count) {
    if (count <= 0) return 0.0;
    auto as_float = [](const Point& p) {
        return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    };
    double sum = 0.0;
    cv::Point2f previous = as_float(points[count - 1]);
    for (int i = 0; i < count; ++i) {
        const cv::Point2f p = as_float(points[i]);
        sum += static_cast<double>(previous.x) * p.y - static_cast<double>(previous.y) * p.x;
        previous = p;
    }
    return std::fabs(sum * 0.5);
}

// Puts point `i` at the head of a group linked through `next`; `fresh`
// starts the group anew.
void join_group(int i, bool fresh, int& head, int* next) {
    next[i] = fresh ? -1 : head;
    head = i;
}

}  // namespace

// By x, then y; equal points keep their input order, as in OpenCV's hull,
// which matters because the hull's start is chosen by index.
template <typename Point>
int MinAreaRectFit::sort_all(const Point* points, int count, std::vector<Ranked<Point>>& ranked) {
    ranked.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ranked[i] = {points[i], i};
    auto before = [](const Ranked<Point>& a, const Ranked<Point>& b) {
        if (a.point.x != b.point.x) return a.point.x < b.point.x;
        if (a.point.y != b.point.y) return a.point.y < b.point.y;
        return a.index < b.index;
    };
    std::sort(ranked.begin(), ranked.end(), before);
    return count;
}

int MinAreaRectFit::sort_points(const cv::Point2f* points, int count) {
    return sort_all(points, count, ranked_floats_);
}

// Integer points, as contours bring them: only a column's topmost and
// bottommost points can be hull corners (any other lies between two points
// of its column, inside the hull or on a straight edge, which the scan
// drops). Buckets the points by column; returns the number of columns, or
// 0 when the columns would be too sparse (or the points too few) to pay.
// Walking the input backwards and putting each point at the head of its
// group leaves every group in input order; a new extreme starts its group
// afresh.
int MinAreaRectFit::bucket_columns(const cv::Point* points, int count) {
    if (count < 8) return 0;
    int x_min = points[0].x, x_max = x_min;
    for (int i = 1; i < count; ++i) {
        x_min = std::min(x_min, points[i].x);
        x_max = std::max(x_max, points[i].x);
    }
    const int64_t width = int64_t{x_max} - x_min + 1;
    if (width > 4 * int64_t{count} || width > INT_MAX / 2) return 0;  // too sparse
    x_min_ = x_min;

    columns_.assign(static_cast<size_t>(width), Column{INT_MAX, INT_MIN, -1, -1});
    next_top_.resize(static_cast<size_t>(count));
    next_bottom_.resize(static_cast<size_t>(count));
    Column* columns = columns_.data();
    for (int i = count - 1; i >= 0; --i) {
        Column& column = columns[points[i].x - x_min];
        const int y = points[i].y;
        if (y <= column.top) {
            join_group(i, y < column.top, column.top_head, next_top_.data());
            column.top = y;
        }
        if (y >= column.bottom) {
            join_group(i, y > column.bottom, column.bottom_head, next_bottom_.data());
            column.bottom = y;
        }
    }
    return static_cast<int>(width);
}

// The columns' ends placed in the hull's sort order: per column the top
// group, then the bottom one, each in input order, the same total order as
// sort_all's. Returns their number.
int MinAreaRectFit::sort_columns(int width, int count) {
    ranked_ints_.resize(static_cast<size_t>(count));
    Ranked<cv::Point>* out = ranked_ints_.data();
    const Column* columns = columns_.data();
    int kept = 0;
    for (int c = 0; c < width; ++c) {
        const Column& column = columns[c];
        if (column.top_head < 0) continue;
        const int x = x_min_ + c;
        for (int i = column.top_head; i >= 0; i = next_top_[i]) out[kept++] = {{x, column.top}, i};
        // A column of one y has the same points in both groups.
        if (column.bottom == column.top) continue;
        for (int i = column.bottom_head; i >= 0; i = next_bottom_[i])
            out[kept++] = {{x, column.bottom}, i};
    }
    return kept;
}

namespace {

// Twice the signed area of a, b, c: positive when a, b, c turn clockwise on
// screen (y down). Exact in 64 bits: hull_of_columns only takes points
// whose columns span at most kSideSpan, so with row steps below 2^32 each
// product is below 2^47.
constexpr int kSideSpan = 1 << 15;

template <typename SidePoint>
int64_t turn_of(const SidePoint& a, const SidePoint& b, const SidePoint& c) {
    const int64_t ax = int64_t{b.x} - a.x, ay = int64_t{b.y} - a.y;
    const int64_t bx = int64_t{c.x} - b.x, by = int64_t{c.y} - b.y;
    return ax * by - ay * bx;
}

// Adds p to one side's chain, left to right, first dropping every point
// that p shows is not a strict corner of that side: `Sign` +1 keeps only
// clockwise turns (the top side), -1 only counter-clockwise ones (the
// bottom side). Collinear and repeated points are dropped.
template <int Sign, typename SidePoint>
inline __attribute__((always_inline)) void push_side(SidePoint* side, int& size,
                                                     const SidePoint& p) {
    int kept = size;
    while (kept >= 2 && !(Sign * turn_of(side[kept - 2], side[kept - 1], p) > 0)) --kept;
    side[kept] = p;
    size = kept + 1;
}

}  // namespace

// The hull straight from the columns (Andrew's monotone chain): the top
// side over the columns' tops, the bottom side over their bottoms. Both run
// from L, the first column's top (the least point by x, then y), to R, the
// last column's bottom (the greatest); the first column's bottom belongs
// to the bottom side only and the last column's top to the top side only,
// as in the chain over all points sorted by x, then y. So each side reads
// its points in that sorted order, and the points it leaves out (a column's
// bottom for the top side, its top for the bottom side, away from the end
// columns) lie strictly beyond that side's chain: leaving them out changes
// neither side. The turns are exact, so each side keeps exactly its strict
// corners.
//
// Sklansky's scan over the same sorted points, its turns exact in 64 bits,
// also keeps exactly the strict corners, and lists them from R along the
// bottom side to L, then along the top side back towards R (its runs from
// the last sorted point to the lowest one and on to the first, then from
// the first to the highest and on towards the last), before the index
// rotation. So the same list comes out here, with each corner's index, as
// long as no corner is shared by two input points (the scan's choice of
// index among them is its own) and the points do not all lie on one line;
// those sets return false and go to the scan.
bool MinAreaRectFit::hull_of_columns(int width) {
    if (width > kSideSpan) return false;
    const size_t capacity = static_cast<size_t>(width) + 2;
    if (top_side_.size() < capacity) top_side_.resize(capacity);
    if (bottom_side_.size() < capacity) bottom_side_.resize(capacity);
    SidePoint* top = top_side_.data();
    SidePoint* bottom = bottom_side_.data();

    const Column* columns = columns_.data();
    int first = 0, last = width - 1;
    while (columns[first].top_head < 0) ++first;
    while (columns[last].top_head < 0) --last;
    if (first == last) return false;  // one column: all on one line

    const int x_first = x_min_ + first;
    top[0] = bottom[0] = {x_first, columns[first].top, columns[first].top_head};
    int top_count = 1, bottom_count = 1;
    if (columns[first].bottom != columns[first].top)
        bottom[bottom_count++] = {x_first, columns[first].bottom, columns[first].bottom_head};
    for (int c = first + 1; c <= last; ++c) {
        const Column& column = columns[c];
        if (column.top_head < 0) continue;
        const int x = x_min_ + c;
        push_side<1>(top, top_count, SidePoint{x, column.top, column.top_head});
        push_side<-1>(bottom, bottom_count, SidePoint{x, column.bottom, column.bottom_head});
    }
    const Column& last_column = columns[last];
    if (last_column.bottom != last_column.top)
        push_side<1>(top, top_count,
                     SidePoint{x_min_ + last, last_column.bottom, last_column.bottom_head});

    const int corners = top_count + bottom_count - 2;
    if (corners < 3) return false;  // all on one line
    // A corner shared by input points: the first of the bottom side is L,
    // a top; the rest of it are bottoms; the top side's inner ones are tops.
    bool shared = next_top_[bottom[0].index] >= 0;
    for (int i = 1; i < bottom_count; ++i) shared |= next_bottom_[bottom[i].index] >= 0;
    for (int i = 1; i < top_count - 1; ++i) shared |= next_top_[top[i].index] >= 0;
    if (shared) return false;
    hull_indices_.resize(static_cast<size_t>(corners));
    int* out = hull_indices_.data();
    for (int i = bottom_count - 1; i >= 0; --i) *out++ = bottom[i].index;
    for (int i = 1; i < top_count - 1; ++i) *out++ = top[i].index;
    rotate_to_monotone(hull_indices_, shift_);
    return true;
}

// The columns' ends, sorted, or every point where the bucketing does not
// pay; 0 when the hull came straight from the columns.
int MinAreaRectFit::sort_points(const cv::Point* points, int count) {
    if (full_sort_) return sort_all(points, count, ranked_ints_);
    const int width = bucket_columns(points, count);
    if (width == 0) return sort_all(points, count, ranked_ints_);
    if (hull_of_columns(width)) return 0;
    return sort_columns(width, count);
}

template <typename Point>
void MinAreaRectFit::convex_hull(const Point* points, int count) {
    count = sort_points(points, count);
    if (count > 0) scan_sorted<Point>(count);
    hull_.resize(hull_indices_.size());
    for (size_t i = 0; i < hull_indices_.size(); ++i) {
        const Point& p = points[hull_indices_[i]];
        hull_[i] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
}

template <typename Point>
void MinAreaRectFit::scan_sorted(int count) {
    const Ranked<Point>* sorted = ranked(static_cast<const Point*>(nullptr));
    int min_y = 0, max_y = 0;
    for (int i = 1; i < count; ++i) {
        const auto y = sorted[i].point.y;
        if (sorted[min_y].point.y > y) min_y = i;
        if (sorted[max_y].point.y < y) max_y = i;
    }
    auto same_point = [sorted](int a, int b) {
        return sorted[a].point.x == sorted[b].point.x && sorted[a].point.y == sorted[b].point.y;
    };

    hull_indices_.clear();
    if (same_point(0, count - 1)) {
        hull_indices_.push_back(sorted[0].index);
    } else {
        stack_.resize(static_cast<size_t>(count) + 2);
        // Upper half: the left run to the top point, then the right run back.
        int* left_stack = stack_.data();
        int left_count = sklansky<1, -1, 1>(sorted, 0, max_y, left_stack);
        int* right_stack = stack_.data() + left_count;
        int right_count = sklansky<-1, -1, -1>(sorted, count - 1, max_y, right_stack);
        // Counter-clockwise output in OpenCV's sense takes the right run first.
        std::swap(left_stack, right_stack);
        std::swap(left_count, right_count);
        for (int i = 0; i < left_count - 1; ++i)
            hull_indices_.push_back(sorted[left_stack[i]].index);
        for (int i = right_count - 1; i > 0; --i)
            hull_indices_.push_back(sorted[right_stack[i]].index);
        const int stop = right_count > 2  ? right_stack[1]
                         : left_count > 2 ? left_stack[left_count - 2]
                                          : -1;

        // Lower half.
        int* bottom_left = stack_.data();
        int bottom_left_count = sklansky<1, 1, -1>(sorted, 0, min_y, bottom_left);
        int* bottom_right = stack_.data() + bottom_left_count;
        int bottom_right_count = sklansky<-1, 1, 1>(sorted, count - 1, min_y, bottom_right);
        if (stop >= 0) {
            const int check = bottom_left_count > 2 ? bottom_left[1]
                              : bottom_left_count + bottom_right_count > 2
                                  ? bottom_right[2 - bottom_left_count]
                                  : -1;
            if (check == stop || (check >= 0 && same_point(check, stop))) {
                // All points on one line: the lower half mirrors the upper.
                bottom_left_count = std::min(bottom_left_count, 2);
                bottom_right_count = std::min(bottom_right_count, 2);
            }
        }
        for (int i = 0; i < bottom_left_count - 1; ++i)
            hull_indices_.push_back(sorted[bottom_left[i]].index);
        for (int i = bottom_right_count - 1; i > 0; --i)
            hull_indices_.push_back(sorted[bottom_right[i]].index);
        rotate_to_monotone(hull_indices_, shift_);
    }
}

template <typename Point>
cv::RotatedRect MinAreaRectFit::fit_points(const Point* points, int count) {
    if (count <= 0) {
        cv::RotatedRect box;
        box.angle = 0.0f;
        return box;
    }
    convex_hull(points, count);
    return box_of_hull();
}

cv::RotatedRect MinAreaRectFit::box_of_hull() {
    cv::RotatedRect box;
    const int n = static_cast<int>(hull_.size());
    const cv::Point2f* h = hull_.data();
    if (n > 2) {
        cv::Point2f out[3];
        rotating_calipers(h, n, edges_, inverse_lengths_, out);
        box.center.x = out[0].x + (out[1].x + out[2].x) * 0.5f;
        box.center.y = out[0].y + (out[1].y + out[2].y) * 0.5f;
        box.size.width = static_cast<float>(std::sqrt(static_cast<double>(out[1].x) * out[1].x +
                                                      static_cast<double>(out[1].y) * out[1].y));
        box.size.height = static_cast<float>(std::sqrt(static_cast<double>(out[2].x) * out[2].x +
                                                       static_cast<double>(out[2].y) * out[2].y));
        box.angle = static_cast<float>(
            std::atan2(static_cast<double>(out[1].y), static_cast<double>(out[1].x)));
    } else if (n == 2) {
        box.center.x = (h[0].x + h[1].x) * 0.5f;
        box.center.y = (h[0].y + h[1].y) * 0.5f;
        const double dx = h[1].x - h[0].x;
        const double dy = h[1].y - h[0].y;
        box.size.width = static_cast<float>(std::sqrt(dx * dx + dy * dy));
        box.size.height = 0.0f;
        box.angle = static_cast<float>(std::atan2(dy, dx));
    } else {
        box.center = h[0];
    }
    box.angle = static_cast<float>(box.angle * 180 / CV_PI);
    return box;
}

// Four points that go round a quadrilateral so plainly convex that the hull
// scan cannot misjudge a turn are their own hull, and the hull's order is
// known without the scan. The scan takes each turn's sign from float
// differences, whose rounding moves a turn by less than 4 u S^2 (u = 2^-24,
// S the larger side of the points' bounding box); every turn here is at
// least 2^-16 S^2 away from zero, computed in double. Any three of four
// points are consecutive round the quadrilateral, so these four turns are
// all the scan can meet. With the turns judged right the scan lists the
// corners with positive turns, and the cyclic shift that makes their indices
// ascend or descend starts at corner 0 or corner 3.
bool MinAreaRectFit::hull_of_convex_quad(const cv::Point2f* points) {
    double x_min = points[0].x, x_max = x_min, y_min = points[0].y, y_max = y_min;
    for (int i = 1; i < 4; ++i) {
        x_min = std::min(x_min, static_cast<double>(points[i].x));
        x_max = std::max(x_max, static_cast<double>(points[i].x));
        y_min = std::min(y_min, static_cast<double>(points[i].y));
        y_max = std::max(y_max, static_cast<double>(points[i].y));
    }
    const double side = std::max(x_max - x_min, y_max - y_min);
    const double margin = side * side * 0x1p-16;
    // NaN or infinite coordinates fail the comparisons below.
    if (!(margin > 0.0 && margin < DBL_MAX)) return false;
    int positive = 0, negative = 0;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f& a = points[i];
        const cv::Point2f& b = points[(i + 1) & 3];
        const cv::Point2f& c = points[(i + 2) & 3];
        const double ax = static_cast<double>(b.x) - a.x, ay = static_cast<double>(b.y) - a.y;
        const double bx = static_cast<double>(c.x) - b.x, by = static_cast<double>(c.y) - b.y;
        const double turn = ax * by - ay * bx;
        positive += turn > margin;
        negative += turn < -margin;
    }
    if (positive != 4 && negative != 4) return false;
    hull_.resize(4);
    for (int i = 0; i < 4; ++i) hull_[static_cast<size_t>(i)] = points[positive == 4 ? i : 3 - i];
    return true;
}

cv::RotatedRect MinAreaRectFit::fit(const cv::Point* points, int count) {
    return fit_points(points, count);
}

cv::RotatedRect MinAreaRectFit::fit(const cv::Point2f* points, int count) {
    if (count == 4 && hull_of_convex_quad(points)) return box_of_hull();
    return fit_points(points, count);
}

cv::RotatedRect MinAreaRectFit::fit_by_full_sort(const cv::Point* points, int count) {
    full_sort_ = true;
    const cv::RotatedRect box = fit_points(points, count);
    full_sort_ = false;
    return box;
}

cv::RotatedRect MinAreaRectFit::fit_by_scan(const cv::Point2f* points, int count) {
    return fit_points(points, count);
}

double contour_area(const cv::Point* points, int count) { return shoelace(points, count); }

double contour_area(const cv::Point2f* points, int count) { return shoelace(points, count); }

cv::Rect bounding_rect(const cv::Point2f* points, int count) {
    if (count <= 0) return cv::Rect();
    // Within this range a float's floor is exact in int and the width and
    // height cannot overflow.
    constexpr float kSafeCoordinate = 1.0e9f;
    float x_min = points[0].x, x_max = x_min, y_min = points[0].y, y_max = y_min;
    bool in_range = true;
    for (int i = 0; i < count; ++i) {
        const cv::Point2f p = points[i];
        in_range = in_range && std::fabs(p.x) < kSafeCoordinate && std::fabs(p.y) < kSafeCoordinate;
        x_min = std::min(x_min, p.x);
        x_max = std::max(x_max, p.x);
        y_min = std::min(y_min, p.y);
        y_max = std::max(y_max, p.y);
    }
    if (!in_range) {
        return cv::boundingRect(std::vector<cv::Point2f>(points, points + count));
    }
    const int left = static_cast<int>(std::floor(x_min));
    const int top = static_cast<int>(std::floor(y_min));
    return cv::Rect(left, top, static_cast<int>(std::floor(x_max)) - left + 1,
                    static_cast<int>(std::floor(y_max)) - top + 1);
}

void rotated_rect_points(const cv::RotatedRect& rect, cv::Point2f corners[4]) {
    const double angle = rect.angle * CV_PI / 180.;
    const float b = static_cast<float>(std::cos(angle)) * 0.5f;
    const float a = static_cast<float>(std::sin(angle)) * 0.5f;
    const cv::Point2f c = rect.center;
    const cv::Size2f s = rect.size;
    corners[0].x = c.x - a * s.height - b * s.width;
    corners[0].y = c.y + b * s.height - a * s.width;
    corners[1].x = c.x + a * s.height - b * s.width;
    corners[1].y = c.y - b * s.height - a * s.width;
    corners[2].x = 2 * c.x - corners[0].x;
    corners[2].y = 2 * c.y - corners[0].y;
    corners[3].x = 2 * c.x - corners[1].x;
    corners[3].y = 2 * c.y - corners[1].y;
}

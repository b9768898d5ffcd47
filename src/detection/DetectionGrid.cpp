#include "DetectionGrid.h"

#include <algorithm>
#include <limits>

namespace {

// Bounds that keep the grid's memory linear in the number of items.
int64_t max_cells(size_t item_count) {
    return std::max<int64_t>(4096, 4 * static_cast<int64_t>(item_count));
}
int64_t max_entries(size_t item_count) { return 4096 + 32 * static_cast<int64_t>(item_count); }

// floor(value / 2^shift); GCC and Clang shift signed values arithmetically.
int64_t floor_shift(int64_t value, int shift) { return value >> shift; }

// The power of two nearest to `size` (at least 1), as a shift.
int nearest_power_of_two_shift(int64_t size) {
    int shift = 0;
    while (shift < 62 && (int64_t{1} << (shift + 1)) <= size) ++shift;
    // Between 2^shift and 2^(shift + 1): the nearer one.
    const bool round_up = shift < 62 && size - (int64_t{1} << shift) > (int64_t{2} << shift) - size;
    return shift + (round_up ? 1 : 0);
}

}  // namespace

DetectionGrid::CellSpan DetectionGrid::cells_of(const cv::Rect& area) const {
    // The rectangle covers [x, x + width) x [y, y + height); clamp to the grid.
    const int64_t x0 = area.x, y0 = area.y;
    const int64_t x1 = x0 + area.width - 1, y1 = y0 + area.height - 1;
    CellSpan span{
        floor_shift(x0 - origin_x_, cell_shift_), floor_shift(x1 - origin_x_, cell_shift_),
        floor_shift(y0 - origin_y_, cell_shift_), floor_shift(y1 - origin_y_, cell_shift_)};
    span.first_col = std::max<int64_t>(span.first_col, 0);
    span.first_row = std::max<int64_t>(span.first_row, 0);
    span.last_col = std::min(span.last_col, cols_ - 1);
    span.last_row = std::min(span.last_row, rows_ - 1);
    return span;
}

// The bounding box of the rectangles with area: [min_x, max_x) x [min_y, max_y),
// empty (min_x > max_x) when there are none.
DetectionGrid::Bounds DetectionGrid::bounds_of(const std::vector<cv::Rect>& rects) {
    Bounds b{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
             std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
    for (const cv::Rect& r : rects) {
        if (!has_area(r)) continue;
        b.min_x = std::min<int64_t>(b.min_x, r.x);
        b.min_y = std::min<int64_t>(b.min_y, r.y);
        b.max_x = std::max<int64_t>(b.max_x, int64_t{r.x} + r.width);
        b.max_y = std::max<int64_t>(b.max_y, int64_t{r.y} + r.height);
    }
    return b;
}

// Cells of about `cell_size` over the bounds, doubled until the count fits
// the limit. Cell sides are powers of two, so that finding a cell is a shift
// rather than a division.
void DetectionGrid::lay_out_cells(const Bounds& b, int64_t cell_size, size_t item_count) {
    origin_x_ = b.min_x;
    origin_y_ = b.min_y;
    cell_shift_ = nearest_power_of_two_shift(cell_size);
    const int64_t cell_limit = max_cells(item_count);
    for (;;) {
        const int64_t side = int64_t{1} << cell_shift_;
        cols_ = (b.max_x - b.min_x + side - 1) >> cell_shift_;
        rows_ = (b.max_y - b.min_y + side - 1) >> cell_shift_;
        if (cols_ * rows_ <= cell_limit) break;
        ++cell_shift_;
    }
}

// Counts each cell's entries into cell_start_ (then its running sum, so the
// entries live in one block laid out cell by cell). Returns the entry count,
// or -1 when it passes the bound.
int64_t DetectionGrid::count_entries(const std::vector<cv::Rect>& rects) {
    cell_start_.assign(static_cast<size_t>(cols_ * rows_ + 1), 0);
    int64_t entry_count = 0;
    for (const cv::Rect& r : rects) {
        if (!has_area(r)) continue;
        const CellSpan s = cells_of(r);
        entry_count += (s.last_col - s.first_col + 1) * (s.last_row - s.first_row + 1);
        if (entry_count > max_entries(rects.size())) return -1;
        for (int64_t row = s.first_row; row <= s.last_row; ++row)
            for (int64_t col = s.first_col; col <= s.last_col; ++col)
                ++cell_start_[static_cast<size_t>(row * cols_ + col + 1)];
    }
    for (size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
    return entry_count;
}

void DetectionGrid::fill_entries(const std::vector<cv::Rect>& rects, int64_t entry_count) {
    int64_t indexed_items = 0;
    for (const cv::Rect& r : rects) indexed_items += has_area(r) ? 1 : 0;
    one_cell_per_item_ = entry_count == indexed_items;
    entries_.resize(static_cast<size_t>(entry_count));
    std::vector<int> fill(cell_start_.begin(), cell_start_.end() - 1);
    for (size_t k = 0; k < rects.size(); ++k) {
        if (!has_area(rects[k])) continue;
        const CellSpan s = cells_of(rects[k]);
        for (int64_t row = s.first_row; row <= s.last_row; ++row)
            for (int64_t col = s.first_col; col <= s.last_col; ++col)
                entries_[static_cast<size_t>(fill[static_cast<size_t>(row * cols_ + col)]++)] =
                    static_cast<int>(k);
    }
}

bool DetectionGrid::build(const std::vector<cv::Rect>& rects, int64_t cell_size) {
    cols_ = rows_ = 0;
    cell_start_.clear();
    entries_.clear();
    seen_.assign(rects.size(), 0);
    query_id_ = 0;

    const Bounds bounds = bounds_of(rects);
    if (bounds.min_x > bounds.max_x) return true;  // nothing to index: every query comes back empty
    lay_out_cells(bounds, cell_size, rects.size());
    const int64_t entry_count = count_entries(rects);
    if (entry_count < 0) {
        cols_ = rows_ = 0;
        cell_start_.clear();
        return false;
    }
    fill_entries(rects, entry_count);
    return true;
}

void DetectionGrid::query(const cv::Rect& area, std::vector<int>& items) {
    items.clear();
    if (cols_ == 0 || !has_area(area)) return;
    const CellSpan s = cells_of(area);
    if (s.empty()) return;

    if (one_cell_per_item_) {
        for (int64_t row = s.first_row; row <= s.last_row; ++row) {
            const size_t first = static_cast<size_t>(row * cols_ + s.first_col);
            const size_t last = static_cast<size_t>(row * cols_ + s.last_col);
            items.insert(items.end(), entries_.begin() + cell_start_[first],
                         entries_.begin() + cell_start_[last + 1]);
        }
        return;
    }
    if (++query_id_ == 0) {  // the stamp wrapped: forget every old stamp
        std::fill(seen_.begin(), seen_.end(), 0);
        query_id_ = 1;
    }
    for (int64_t row = s.first_row; row <= s.last_row; ++row) {
        for (int64_t col = s.first_col; col <= s.last_col; ++col) {
            const size_t cell = static_cast<size_t>(row * cols_ + col);
            for (int e = cell_start_[cell]; e < cell_start_[cell + 1]; ++e) {
                const int item = entries_[static_cast<size_t>(e)];
                if (seen_[static_cast<size_t>(item)] == query_id_) continue;
                seen_[static_cast<size_t>(item)] = query_id_;
                items.push_back(item);
            }
        }
    }
}

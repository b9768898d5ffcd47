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

// Counts each cell's entries into cell_start_ and sums them up, so that
// cell_start_[c] is where cell c's entries end in one block laid out cell by
// cell. Returns the entry count, or -1 when it passes the bound.
int64_t DetectionGrid::count_entries(const std::vector<cv::Rect>& rects) {
    const size_t cell_count = static_cast<size_t>(cols_ * rows_);
    cell_start_.assign(cell_count + 1, 0);
    int64_t entry_count = 0;
    for (const cv::Rect& r : rects) {
        if (!has_area(r)) continue;
        const CellSpan s = cells_of(r);
        entry_count += (s.last_col - s.first_col + 1) * (s.last_row - s.first_row + 1);
        if (entry_count > max_entries(rects.size())) return -1;
        for (int64_t row = s.first_row; row <= s.last_row; ++row)
            for (int64_t col = s.first_col; col <= s.last_col; ++col)
                ++cell_start_[static_cast<size_t>(row * cols_ + col)];
    }
    for (size_t c = 1; c < cell_count; ++c) cell_start_[c] += cell_start_[c - 1];
    cell_start_[cell_count] = static_cast<int>(entry_count);
    return entry_count;
}

// Places the items from the last down, each at the end of its cells' free
// room, so every cell lists its items ascending and cell_start_[c] ends at
// the cell's first entry.
void DetectionGrid::fill_entries(const std::vector<cv::Rect>& rects, int64_t entry_count) {
    entries_.resize(static_cast<size_t>(entry_count));
    for (size_t k = rects.size(); k-- > 0;) {
        if (!has_area(rects[k])) continue;
        const CellSpan s = cells_of(rects[k]);
        for (int64_t row = s.first_row; row <= s.last_row; ++row)
            for (int64_t col = s.first_col; col <= s.last_col; ++col) {
                int& cell_end = cell_start_[static_cast<size_t>(row * cols_ + col)];
                entries_[static_cast<size_t>(--cell_end)] = static_cast<int>(k);
            }
    }
}

bool DetectionGrid::build(const std::vector<cv::Rect>& rects, int64_t cell_size) {
    cols_ = rows_ = 0;
    cell_start_.clear();
    entries_.clear();

    const Bounds bounds = bounds_of(rects);
    if (bounds.min_x > bounds.max_x) return true;  // nothing to index: every walk visits nothing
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


#pragma once
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// A uniform grid of square cells over integer rectangles: a walk over the
// cells that meet an area yields the items whose rectangles share a cell with
// it, so nearby items are found without looking at every item. It only
// narrows the search; the caller still runs its exact test on every item.
class DetectionGrid {
public:
    // Indexes `rects` (item k is rects[k]; rectangles with no area are left out)
    // in cells of about `cell_size` pixels (the nearest power of two), coarser
    // when the rectangles are spread so far that the cell count would grow past
    // a bound. Returns false, leaving the grid empty, when the items would need
    // too many cell entries (rectangles overlapping many cells); the caller
    // then compares all pairs.
    bool build(const std::vector<cv::Rect>& rects, int64_t cell_size);

    // Calls visit(first, last) once per row of cells that meets `area`, the
    // bottom row first, with the items [first, last) of that row's cells
    // within `area`, ascending within each cell. Every item whose rectangle
    // meets `area` is among them; an item covering several cells comes once
    // per cell, so the caller must not mind a repeat.
    template <class Visit>
    void for_each_row_upwards(const cv::Rect& area, Visit visit) const {
        if (cols_ == 0 || !has_area(area)) return;
        const CellSpan s = cells_of(area);
        if (s.empty()) return;
        const int* entries = entries_.data();
        for (int64_t row = s.last_row; row >= s.first_row; --row) {
            const size_t first = static_cast<size_t>(row * cols_ + s.first_col);
            const size_t last = static_cast<size_t>(row * cols_ + s.last_col);
            visit(entries + cell_start_[first], entries + cell_start_[last + 1]);
        }
    }

private:
    struct CellSpan {
        int64_t first_col, last_col, first_row, last_row;
        bool empty() const { return first_col > last_col || first_row > last_row; }
    };
    CellSpan cells_of(const cv::Rect& area) const;
    static bool has_area(const cv::Rect& r) { return r.width > 0 && r.height > 0; }

    // The steps of build().
    struct Bounds {
        int64_t min_x, min_y, max_x, max_y;
    };
    static Bounds bounds_of(const std::vector<cv::Rect>& rects);
    void lay_out_cells(const Bounds& bounds, int64_t cell_size, size_t item_count);
    int64_t count_entries(const std::vector<cv::Rect>& rects);
    void fill_entries(const std::vector<cv::Rect>& rects, int64_t entry_count);

    int64_t origin_x_ = 0, origin_y_ = 0;
    int cell_shift_ = 0;  // cells are 2^cell_shift_ pixels square
    int64_t cols_ = 0, rows_ = 0;
    // The items of cell c are entries_[cell_start_[c]] up to entries_[cell_start_[c + 1]].
    std::vector<int> cell_start_;
    std::vector<int> entries_;
};

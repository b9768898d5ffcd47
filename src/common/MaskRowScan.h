#pragma once
#include <opencv2/core.hpp>

// Finding where the non-zero bytes of one mask row lie. Most rows of a
// camera mask are empty, so this scan runs over every row of every frame and
// has a wide-vector path on CPUs that have AVX2; all paths give the same
// extents.
namespace mask_rows {

// The columns [first, end) of a row holding its non-zero bytes: first is the
// first non-zero column, end one past the last. first == end == 0 when the
// row is all zero.
struct RowExtent {
    int first = 0;
    int end = 0;
    bool empty() const { return first == end; }
};

// The extent of the `cols` bytes at `row`, by the fastest path this CPU has.
RowExtent row_extent(const uchar* row, int cols);

// The same with 128-bit vectors (or plain words where OpenCV has none).
RowExtent row_extent_portable(const uchar* row, int cols);

// True when this CPU and build can use the AVX2 path.
bool avx2_available();

// The same with AVX2. Only call it when avx2_available() is true.
RowExtent row_extent_avx2(const uchar* row, int cols);

}  // namespace mask_rows

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DetectionGrid.h"

namespace {

bool overlaps(const cv::Rect& a, const cv::Rect& b) { return (a & b).area() > 0; }

struct GridCase {
    const char* name;
    int count;
    int spread;    // rectangles start within [-spread/4, spread)
    int max_side;  // and have sides of 1 .. max_side px (0: also empty ones)
    int cell_size;
};

class GridQueries : public ::testing::TestWithParam<GridCase> {};

// The items of every cell the area meets, in the order a walk gives them.
std::vector<int> walk(const DetectionGrid& grid, const cv::Rect& area) {
    std::vector<int> items;
    grid.for_each_row_upwards(area, [&](const int* first, const int* last) {
        items.insert(items.end(), first, last);
    });
    return items;
}

// Every rectangle that meets the walked area comes back at least once (once
// per cell it covers), and rectangles without area never; nothing else is
// promised, so extra items are allowed.
TEST_P(GridQueries, ReturnEveryOverlappingItem) {
    const GridCase& c = GetParam();
    cv::RNG rng(static_cast<uint64_t>(c.count) * 31 + c.spread);
    std::vector<cv::Rect> rects;
    for (int k = 0; k < c.count; ++k) {
        const int min_side = c.max_side == 0 ? 0 : 1;
        const int max_side = std::max(c.max_side, 3);
        rects.emplace_back(
            rng.uniform(-c.spread / 4, c.spread), rng.uniform(-c.spread / 4, c.spread),
            rng.uniform(min_side, max_side + 1), rng.uniform(min_side, max_side + 1));
    }
    DetectionGrid grid;
    ASSERT_TRUE(grid.build(rects, c.cell_size));

    for (int q = 0; q < 300; ++q) {
        const cv::Rect area(rng.uniform(-c.spread / 2, c.spread + c.spread / 2),
                            rng.uniform(-c.spread / 2, c.spread + c.spread / 2),
                            rng.uniform(1, c.spread / 3 + 2), rng.uniform(1, c.spread / 3 + 2));
        const std::multiset<int> returned = [&] {
            const std::vector<int> items = walk(grid, area);
            return std::multiset<int>(items.begin(), items.end());
        }();
        for (size_t k = 0; k < rects.size(); ++k) {
            const int item = static_cast<int>(k);
            if (overlaps(rects[k], area)) {
                ASSERT_TRUE(returned.count(item)) << "missed item " << k;
            }
            if (rects[k].area() == 0) {
                ASSERT_FALSE(returned.count(item)) << "empty item " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GridQueries,
    ::testing::Values(GridCase{"small_rects", 2000, 1000, 12, 10},
                      GridCase{"points", 2000, 1000, 1, 25},
                      GridCase{"mixed_with_empty", 1000, 500, 0, 7},
                      GridCase{"large_rects_coarse_cells", 300, 2000, 400, 64},
                      GridCase{"cells_finer_than_rects", 500, 300, 40, 1},
                      GridCase{"spread_forces_coarser_cells", 50, 1000000, 20, 1}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(DetectionGrid, RefusesRectanglesCoveringTooManyCells) {
    // Many rectangles each spanning the whole indexed area.
    std::vector<cv::Rect> rects(500, cv::Rect(0, 0, 4000, 4000));
    rects.emplace_back(0, 0, 1, 1);
    DetectionGrid grid;
    EXPECT_FALSE(grid.build(rects, 1));
    EXPECT_TRUE(walk(grid, cv::Rect(0, 0, 10, 10)).empty());
}

TEST(DetectionGrid, EmptyInputAndEmptyAreasGiveNothing) {
    DetectionGrid grid;
    ASSERT_TRUE(grid.build({}, 8));
    EXPECT_TRUE(walk(grid, cv::Rect(0, 0, 100, 100)).empty());

    ASSERT_TRUE(grid.build({cv::Rect(0, 0, 5, 5), cv::Rect(0, 0, 0, 0)}, 8));
    EXPECT_TRUE(walk(grid, cv::Rect(2, 2, 0, 3)).empty());
    EXPECT_EQ(walk(grid, cv::Rect(2, 2, 1, 1)), std::vector<int>{0});
}

// Searches for the smallest passing item rely on each cell listing its items
// ascending, and find small partners early by walking rows bottom up.
TEST(DetectionGrid, CellsListItemsAscendingAndRowsGoBottomUp) {
    // Items 0..19 placed top to bottom, a few per row, in one column of cells
    // 4 px wide: every cell holds several items, and a rectangle two cells
    // tall comes in both.
    std::vector<cv::Rect> rects;
    for (int k = 0; k < 20; ++k) rects.emplace_back(k % 3, k, 1, 1);
    rects.emplace_back(0, 2, 1, 5);  // item 20, across the first two cells
    DetectionGrid grid;
    ASSERT_TRUE(grid.build(rects, 4));
    std::vector<std::vector<int>> rows;
    grid.for_each_row_upwards(cv::Rect(0, 0, 3, 20), [&](const int* first, const int* last) {
        rows.emplace_back(first, last);
    });
    ASSERT_EQ(rows.size(), 5u);
    for (size_t r = 0; r < rows.size(); ++r) {
        EXPECT_TRUE(std::is_sorted(rows[r].begin(), rows[r].end())) << "row " << r;
        // Bottom row first: its items are the last ones placed.
        const int top = static_cast<int>(4 * (rows.size() - 1 - r));
        for (int item : rows[r]) {
            if (item == 20) continue;
            EXPECT_TRUE(item >= top && item < top + 4) << item << " in row " << r;
        }
    }
    EXPECT_EQ(std::count(rows[4].begin(), rows[4].end(), 20), 1);
    EXPECT_EQ(std::count(rows[3].begin(), rows[3].end(), 20), 1);
}

}  // namespace

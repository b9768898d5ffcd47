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

// Every rectangle that meets the queried area comes back, once from a query
// and at least once from a row walk; nothing else is promised, so extra
// items are allowed.
TEST_P(GridQueries, ReturnEveryOverlappingItemOnce) {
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

    std::vector<int> items;
    for (int q = 0; q < 300; ++q) {
        const cv::Rect area(rng.uniform(-c.spread / 2, c.spread + c.spread / 2),
                            rng.uniform(-c.spread / 2, c.spread + c.spread / 2),
                            rng.uniform(1, c.spread / 3 + 2), rng.uniform(1, c.spread / 3 + 2));
        grid.query(area, items);
        const std::set<int> returned(items.begin(), items.end());
        ASSERT_EQ(returned.size(), items.size()) << "an item came back twice";
        // The row walk may repeat an item (once per cell) but must miss none.
        std::set<int> walked;
        grid.for_each_row_upwards(area, [&](const int* first, const int* last) {
            walked.insert(first, last);
        });
        for (size_t k = 0; k < rects.size(); ++k) {
            const int item = static_cast<int>(k);
            if (overlaps(rects[k], area)) {
                ASSERT_TRUE(returned.count(item)) << "missed item " << k;
                ASSERT_TRUE(walked.count(item)) << "row walk missed item " << k;
            }
            if (rects[k].area() == 0) {
                ASSERT_FALSE(returned.count(item)) << "empty item " << k;
                ASSERT_FALSE(walked.count(item)) << "row walk gave empty item " << k;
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
    std::vector<int> items{7};
    grid.query(cv::Rect(0, 0, 10, 10), items);
    EXPECT_TRUE(items.empty());
    bool visited = false;
    grid.for_each_row_upwards(cv::Rect(0, 0, 10, 10), [&](const int*, const int*) { visited = true; });
    EXPECT_FALSE(visited);
}

TEST(DetectionGrid, EmptyInputAndEmptyAreasGiveNothing) {
    DetectionGrid grid;
    ASSERT_TRUE(grid.build({}, 8));
    std::vector<int> items{1, 2};
    grid.query(cv::Rect(0, 0, 100, 100), items);
    EXPECT_TRUE(items.empty());

    ASSERT_TRUE(grid.build({cv::Rect(0, 0, 5, 5), cv::Rect(0, 0, 0, 0)}, 8));
    grid.query(cv::Rect(2, 2, 0, 3), items);
    EXPECT_TRUE(items.empty());
    grid.query(cv::Rect(2, 2, 1, 1), items);
    EXPECT_EQ(items, std::vector<int>{0});
}

}  // namespace

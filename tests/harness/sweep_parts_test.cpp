#include "support/kill_proxy.hpp"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace dizazuzaviru::testkit::sweep_parts_test {
namespace {

// A sweep split into parts still visits every crash point, each once, and no part is left with
// only the early (short) or only the late (long) points.
TEST(SweepParts, TogetherVisitEveryPointOnceAndEachSpansTheSweep) {
    for (const std::size_t count : {0u, 1u, 2u, 7u, 100u}) {
        std::vector<std::size_t> points(count);
        std::iota(points.begin(), points.end(), std::size_t{1});
        for (const std::size_t of : {1u, 2u, 3u, 4u}) {
            std::vector<std::size_t> seen;
            for (std::size_t index = 0; index < of; ++index) {
                const auto part = part_of(points, {index, of});
                EXPECT_LE(part.size(), (count + of - 1) / of) << count << " in " << of;
                if (count >= 2 * of) {
                    EXPECT_LE(part.front(), of) << count << " in " << of;
                    EXPECT_GT(part.back(), count - of) << count << " in " << of;
                }
                seen.insert(seen.end(), part.begin(), part.end());
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, points) << count << " in " << of;
        }
    }
    EXPECT_EQ(part_name({0, 1}), "whole");
    EXPECT_EQ(part_name({2, 3}), "Part3of3");
}

} // namespace
} // namespace dizazuzaviru::testkit::sweep_parts_test

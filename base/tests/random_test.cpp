#include "zarvi/base/random.hpp"

#include <gtest/gtest.h>

namespace zarvi::base {
namespace {

TEST(Random, KeysDiffer) { EXPECT_NE(random_key16(), random_key16()); }

TEST(Random, FractionsStayInTheHalfOpenUnitRangeAndSpreadOverIt) {
    int low = 0;
    int high = 0;
    for (int i = 0; i < 10000; ++i) {
        const double f = random_fraction();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        low += f < 0.5;
        high += f >= 0.5;
    }
    // Far outside what a fair source gives (about 14 standard deviations).
    EXPECT_GT(low, 4300);
    EXPECT_GT(high, 4300);
}

}  // namespace
}  // namespace zarvi::base

#include <gtest/gtest.h>

#include "support/filter_process.h"

using funnels_test::run_filter;

TEST(Frame, EmptyInputEndsWithZero) {
    auto r = run_filter({}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

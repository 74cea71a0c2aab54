// When the frame gives memory back as it waits: only when what it holds is
// large and far beyond its usual lines.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "give_back.h"

namespace {

constexpr size_t kKB = 1024, kMB = 1024 * 1024;

// `n` lines of `usual` bytes, then one of `last`.
std::vector<size_t> lines_then(size_t n, size_t usual, size_t last) {
    // With n = 15 this makes 16 sizes, the odd one last, so the usual size fills all but one
    // place.
    std::vector<size_t> sizes(n, usual);
    sizes.push_back(last);
    return sizes;
}

TEST(GiveBack, OnlyWhatIsLargeAndFarBeyondTheUsualLines) {
    // The last two rows pin the ratio, with the limit itself included: 8 * 128 kB is exactly 1 MB
    // and counts, while 8 * 160 kB is 1280 kB, more than the 1 MB line, and does not.
    const struct {
        const char* name;
        std::vector<size_t> sizes;
        bool worth_it;
    } cases[] = {
        {"small lines only", std::vector<size_t>(20, 4 * kKB), false},
        {"one large line after small ones", {4 * kKB, 4 * kKB, 4 * kKB, 90 * kMB}, true},
        {"one large line as the first", {90 * kMB}, true},
        {"small lines after a large one", {4 * kKB, 90 * kMB, 4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB}, true},
        {"a run of equally large lines", std::vector<size_t>(20, 10 * kMB), false},
        {"the first few of such a run", std::vector<size_t>(7, 10 * kMB), true},
        {"large lines make up most of the recent ones",
         {4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB, 4 * kKB, 10 * kMB, 10 * kMB, 4 * kKB, 10 * kMB,
          10 * kMB, 10 * kMB, 10 * kMB, 10 * kMB, 10 * kMB},
         false},
        {"below 1 MB it is small anyway", {4 * kKB, 4 * kKB, 4 * kKB, 900 * kKB}, false},
        {"eight times the usual line", lines_then(15, 128 * kKB, 1 * kMB), true},
        {"less than eight times", lines_then(15, 160 * kKB, 1 * kMB), false},
    };
    for (const auto& c : cases) {
        // A new object for each row, since the answer depends on the lines seen before.
        funnels::GiveBack give_back;
        for (size_t size : c.sizes) give_back.after_line(size);
        EXPECT_EQ(give_back.worth_it(), c.worth_it) << c.name;
    }
}

TEST(GiveBack, WhatWentBackIsNotGivenBackAgain) {
    funnels::GiveBack give_back;
    for (size_t size : {4 * kKB, 4 * kKB, 90 * kMB}) give_back.after_line(size);
    // Stops here on failure, as the checks below mean nothing unless there was something to give
    // back.
    ASSERT_TRUE(give_back.worth_it());
    give_back.given_back();
    EXPECT_FALSE(give_back.worth_it());
    // A small line must not bring the 90 MB back into account.
    give_back.after_line(4 * kKB);
    EXPECT_FALSE(give_back.worth_it());
    // Smaller than the 90 MB already returned, yet it must count: the old peak may not hide new
    // growth.
    give_back.after_line(50 * kMB);
    EXPECT_TRUE(give_back.worth_it());
}

}  // namespace

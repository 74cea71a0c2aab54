// The value forms the options and the connection string share.
#include <gtest/gtest.h>

#include "base/text_values.h"

using ember::parseBool;
using ember::trim;

TEST(TextValues, BooleanWords) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
    for (const char* bad : {"", "yes", "on", "tRUE", "2", "true "}) EXPECT_FALSE(parseBool(bad)) << bad;
}

TEST(TextValues, TrimTakesOnlyTheGivenSpacesFromBothEnds) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" CPU\n ", " \t"), "CPU\n");
}

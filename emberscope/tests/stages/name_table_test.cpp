#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "stages/name_table.h"

using ember::NameTable;
using ember::RawNames;

namespace {

// Names that join to the same bytes split elsewhere, that differ in one byte
// of any word (the last overlapping the one before, short names read in
// halves or bytes) or only in being the global file.
const std::vector<RawNames> kAlike = {
    {"h1", "q12", "CPU"},
    {"h1q", "12", "CPU"},
    {"h1", "q1", "2CPU"},
    {"h1", "q", "CPU"},
    {"h1", "r", "CPU"},
    {"h1", "ab", "CPU"},
    {"h1", "ac", "CPU"},
    {"h1", "abc", "CPU"},
    {"h1", "abd", "CPU"},
    {"h1", "abcd", "CPU"},
    {"h1", "abce", "CPU"},
    {"h1", "Xbcd", "CPU"},
    {"h1", "abcdefg", "CPU"},
    {"h1", "abcdefgh1", "CPU"},
    {"h1", "abcdefgh2", "CPU"},
    {"h1", "Xbcdefgh1", "CPU"},
    {"h1", "abcdefghijklmnop", "CPU"},
    {"h1", "abcdefghXjklmnop", "CPU"},
    {"h1", "", "CPU"},
    {"", "h1", "CPU"},
    {"h1", "global", "CPU"},
    {"h1", "global", "CPU", true},
};

}  // namespace

// The table's own hash tells names apart at once; these tests give every
// name the same hash, so that only the comparison of their bytes can.
TEST(NameTable, NamesThatHashAlikeAreToldApartByTheirBytes) {
    for (uint64_t hash : {uint64_t{42}, NameTable<int>::hash(kAlike[0])}) {
        NameTable<int> table;
        for (size_t i = 0; i < kAlike.size(); ++i) {
            ASSERT_EQ(table.find(kAlike[i], hash), nullptr) << i;
            table.add(kAlike[i], hash, static_cast<int>(i));
        }
        for (size_t i = 0; i < kAlike.size(); ++i) {
            const int* found = table.find(kAlike[i], hash);
            ASSERT_NE(found, nullptr) << i;
            EXPECT_EQ(*found, static_cast<int>(i)) << kAlike[i].host << " " << kAlike[i].queryId;
        }
    }
}

// Names lie in storage of their own, not where they were found; the table
// grows past its first slots and keeps every entry.
TEST(NameTable, EntriesOutliveTheBytesTheyCameFromAndTheTableGrows) {
    NameTable<int> table;
    std::vector<std::array<std::string, 3>> names;
    for (int i = 0; i < 500; ++i)
        names.push_back({"host-" + std::to_string(i % 7), "query-" + std::to_string(i), i % 2 ? "CPU" : "Real"});
    for (int i = 0; i < 500; ++i) {
        std::array<std::string, 3> copy = names[i];
        const RawNames raw{copy[0], copy[1], copy[2]};
        table.add(raw, i < 250 ? NameTable<int>::hash(raw) : 7, i);
        copy.fill(std::string(40, '#'));  // the bytes the names were read from are gone
    }
    for (int i = 0; i < 500; ++i) {
        const RawNames raw{names[i][0], names[i][1], names[i][2]};
        const int* found = table.find(raw, i < 250 ? NameTable<int>::hash(raw) : 7);
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(*found, i);
    }
    EXPECT_EQ(table.find({"host-0", "query-9999", "CPU"}, 7), nullptr);
}

// The interval hash map against a standard map: random inserts, overwrites
// and erases (which shift probe runs back), clears between rounds of very
// different sizes (which start a new generation or shrink the table), and
// keys that collide in their low bits as day starts do.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "u64_map.h"

using funnels::U64Map;

namespace {

void expect_same(const U64Map<uint64_t>& map, const std::map<uint64_t, uint64_t>& model) {
    ASSERT_EQ(map.size(), model.size());
    std::map<uint64_t, uint64_t> seen;
    map.for_each([&](uint64_t k, uint64_t v) { EXPECT_TRUE(seen.emplace(k, v).second) << "key listed twice: " << k; });
    EXPECT_EQ(seen, model);
    for (const auto& [k, v] : model) {
        const uint64_t* found = map.find(k);
        ASSERT_NE(found, nullptr) << k;
        EXPECT_EQ(*found, v) << k;
    }
}

TEST(U64Map, BehavesLikeAMapAcrossRoundsOfAnySize) {
    std::mt19937_64 rng(42);
    U64Map<uint64_t> map;
    // Round sizes go up and down, so that tables grow, are reused and shrink.
    for (size_t keys : {5u, 3000u, 2u, 0u, 700u, 40u, 20000u, 1u, 90u}) {
        map.clear();
        std::map<uint64_t, uint64_t> model;
        for (size_t op = 0; op < keys * 6 + 10; ++op) {
            // Day starts: multiples of 86400, few distinct, colliding often.
            const uint64_t key = 1700000000 / 86400 * 86400 + 86400 * (rng() % (keys + 1));
            const uint64_t value = rng();
            switch (rng() % 4) {
                case 0: {
                    auto [stored, added] = map.try_emplace(key, value);
                    auto [it, model_added] = model.try_emplace(key, value);
                    ASSERT_EQ(added, model_added);
                    ASSERT_EQ(*stored, it->second);
                    break;
                }
                case 1:
                    map.insert_or_assign(key, value);
                    model[key] = value;
                    break;
                case 2:
                    map.erase(key);
                    model.erase(key);
                    break;
                default: ASSERT_EQ(map.contains(key), model.count(key) == 1) << key;
            }
        }
        expect_same(map, model);
        // Emptying by erase leaves a table that still works.
        for (const auto& [k, v] : model) map.erase(k);
        expect_same(map, {});
        map.try_emplace(7, 8);
        expect_same(map, {{7, 8}});
    }
}

}  // namespace

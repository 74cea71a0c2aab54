// Requests with many breakdown values, for the tests of the funnels' paths
// beyond a few values: each value must answer as it would alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "prop_val.h"

namespace funnels_test {

// 120 distinct values of every shape, and `extra` after them.
inline std::vector<funnels::PropVal> many_values(const std::vector<funnels::PropVal>& extra) {
    std::vector<funnels::PropVal> many;
    for (uint32_t i = 0; i < 40; ++i) {
        many.push_back(funnels::PropVal{"v" + std::to_string(i)});
        many.push_back(funnels::PropVal{i});
        many.push_back(funnels::PropVal{std::vector<std::string>{"v", std::to_string(i)}});
    }
    many.insert(many.end(), extra.begin(), extra.end());
    return many;
}

// Gives the request 11 to 50 of `many` as prop_vals, some of them twice, and
// half its events a breakdown from the whole list.
template <class Args>
void spread_many_values(Args& args, std::vector<funnels::PropVal>& many, std::mt19937_64& rng) {
    std::shuffle(many.begin(), many.end(), rng);
    args.prop_vals.assign(many.begin(), many.begin() + 9 + static_cast<long>(rng() % 40));
    args.prop_vals.push_back(args.prop_vals[rng() % args.prop_vals.size()]);
    args.prop_vals.push_back(args.prop_vals.front());
    for (auto& e : args.value)
        if (rng() % 2) e.breakdown = many[rng() % many.size()];
}

}  // namespace funnels_test

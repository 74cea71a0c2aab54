// The trend records of breakdown values that a funnel reads only through
// their class (value_classes.h): values of one class, and the values equal to
// no event's breakdown, have the same records under their own names. They
// are worked out for the first value of each class and copied for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "prop_val.h"
#include "trends.h"

namespace funnels::trends {

class ClassRecords {
  public:
    // For a request whose classes are numbered below `classes`.
    void start(size_t classes) { ranges_.assign(classes + 1, {kNotRun, kNotRun}); }

    // Appends the records of a value of class `c` named `name`: copied when
    // its class ran already, otherwise from compute(), which appends them.
    template <class Compute>
    void run(int32_t c, const PropVal& name, std::vector<ResultStruct>& out, Compute&& compute) {
        auto& [begin, end] = ranges_[static_cast<size_t>(c + 1)];
        if (begin != kNotRun) {
            // Capacity first: the records are copied from the same vector.
            out.reserve(out.size() + (end - begin));
            for (size_t i = begin; i < end; ++i) {
                ResultStruct& res = out.emplace_back();
                const ResultStruct& from = out[i];
                res.interval_start = from.interval_start;
                res.outcome = from.outcome;
                res.breakdown = name;
                res.uuid = from.uuid;
            }
            return;
        }
        begin = static_cast<uint32_t>(out.size());
        compute();
        end = static_cast<uint32_t>(out.size());
    }

  private:
    static constexpr uint32_t kNotRun = UINT32_MAX;
    // Where in the results each class's records begin and end, by class + 1.
    std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

}  // namespace funnels::trends

// The breakdown values of one request as classes, for the funnels that read
// events' breakdowns ("all_events", "step_"). Equal prop_vals entries form
// one class, named by the index of the first of them; an event belongs to the
// class of the entry its breakdown equals, or to none (-1). An event's
// breakdown equals prop_vals[j] exactly when both are in the same class, so
// each event is compared with prop_vals once per request instead of once per
// value. With "all_events" the events are also grouped by class, so that a
// value reads its own events only: the work of a request grows with its
// events plus its values, not with their product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "prop_val.h"
#include "u64_map.h"

namespace funnels {

class ValueClasses {
public:
    static constexpr int32_t kNoClass = -1;

    // Classes of `values` and of every event's breakdown; with `group`, the
    // events of each class as well.
    template <class Event>
    void build(const std::vector<PropVal>& values, const std::vector<Event>& events, bool group) {
        classify_values(values);
        event_class_.resize(events.size());
        for (size_t i = 0; i < events.size(); ++i) event_class_[i] = class_of(values, events[i].breakdown);
        if (group) group_events();
    }

    int32_t of_value(size_t value) const { return value_class_[value]; }
    int32_t of_event(size_t event) const { return event_class_[event]; }
    // After a build with `group`: the indices of the events whose breakdown
    // equals prop_vals[value], in request order.
    std::span<const uint32_t> events_of(size_t value) const {
        const size_t c = static_cast<size_t>(value_class_[value]);
        return {members_.data() + members_at_[c], members_at_[c + 1] - members_at_[c]};
    }

private:
    // Up to this many values are compared with each event in turn; more are
    // hashed once.
    static constexpr size_t kSearchedValues = 8;
    static constexpr uint32_t kNone = UINT32_MAX;

    void classify_values(const std::vector<PropVal>& values);
    void group_events();

    int32_t class_of(const std::vector<PropVal>& values, const PropVal& v) const {
        if (values.size() <= kSearchedValues) {
            for (size_t k = 0; k < values.size(); ++k)
                if (v == values[k]) return static_cast<int32_t>(k);
            return kNoClass;
        }
        const uint32_t* head = value_ids_.find(v.key());
        for (uint32_t k = head ? *head : kNone; k != kNone; k = same_key_[k])
            if (values[k] == v) return static_cast<int32_t>(k);
        return kNoClass;
    }

    std::vector<int32_t> value_class_;  // prop_vals index -> its class
    std::vector<int32_t> event_class_;
    // The events of class c, in request order: members_[members_at_[c], members_at_[c + 1]).
    std::vector<uint32_t> members_;
    std::vector<uint32_t> members_at_;
    std::vector<uint32_t> next_free_;
    // Beyond kSearchedValues: key -> a first entry with that key; first
    // entries whose different values share a key are chained through same_key_.
    U64Map<uint32_t> value_ids_;
    std::vector<uint32_t> same_key_;
};

}  // namespace funnels

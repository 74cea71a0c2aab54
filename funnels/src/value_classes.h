// The breakdown values of one request as classes, for the funnels that read
// events' breakdowns ("all_events", "step_"). Equal breakdowns form one
// class; an event's breakdown equals prop_vals[j] exactly when both are in
// the same class, so each event is compared with prop_vals once per request
// instead of once per value. With "all_events" the events are also grouped
// by class, so that a value reads its own events only: the work of a request
// grows with its events plus its values, not with their product.
//
// The classes are named after the smaller side: by prop_vals when there are
// no more values than events (a class is the index of its first equal
// entry, and an event equal to none has no class), otherwise by the events'
// breakdowns (the index of the first equal event, and a value equal to none
// has no class, and no events). A side of a few entries is searched in turn;
// a larger one is hashed once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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
        auto value_at = [&](size_t j) -> const PropVal& { return values[j]; };
        auto event_at = [&](size_t i) -> const PropVal& { return events[i].breakdown; };
        if (events.size() < values.size()) {
            name_classes(events.size(), event_at, event_class_);
            classify(values.size(), value_at, events.size(), event_at, value_class_);
        } else {
            name_classes(values.size(), value_at, value_class_);
            classify(events.size(), event_at, values.size(), value_at, event_class_);
        }
        if (group) group_events(std::min(events.size(), values.size()));
        if (worth_sharing(values.size())) name_alike(std::max(events.size(), values.size()));
    }

    int32_t of_value(size_t value) const { return value_class_[value]; }
    int32_t of_event(size_t event) const { return event_class_[event]; }
    // After a build of values worth sharing: the first value of the class of
    // prop_vals[value] (the values of no class count as one). A funnel that
    // reads a value only through its class answers both alike.
    size_t first_alike(size_t value) const { return first_alike_[value]; }
    // Whether a request of this many values gains from sharing answers by
    // class: with a few, running each value costs less than classifying them.
    static bool worth_sharing(size_t values) { return values > kSearched; }
    // After a build with `group`: the indices of the events whose breakdown
    // equals prop_vals[value], in request order.
    std::span<const uint32_t> events_of(size_t value) const {
        const int32_t c = value_class_[value];
        if (c == kNoClass) return {};
        const size_t k = static_cast<size_t>(c);
        return {members_.data() + members_at_[k], members_at_[k + 1] - members_at_[k]};
    }

  private:
    // Up to this many entries are searched in turn; more are hashed.
    static constexpr size_t kSearched = 8;
    static constexpr uint32_t kNone = UINT32_MAX;

    // The index of the first of the side's n entries (named by at(k)) equal
    // to v, or kNoClass. Beyond kSearched entries, through the hash of the
    // entries that name_classes has seen.
    template <class At>
    int32_t find(size_t n, At at, const PropVal& v) const {
        if (n <= kSearched) {
            for (size_t k = 0; k < n; ++k)
                if (v == at(k)) return static_cast<int32_t>(k);
            return kNoClass;
        }
        const uint32_t* head = first_by_key_.find(v.key());
        for (uint32_t k = head ? *head : kNone; k != kNone; k = same_key_[k])
            if (at(k) == v) return static_cast<int32_t>(k);
        return kNoClass;
    }

    // The class of each of the side's n entries: the index of the first one
    // equal to it.
    template <class At>
    void name_classes(size_t n, At at, std::vector<int32_t>& classes) {
        classes.resize(n);
        if (n > kSearched) {
            first_by_key_.clear();
            same_key_.resize(n);
        }
        for (uint32_t k = 0; k < n; ++k) {
            int32_t c = find(k, at, at(k));
            if (c == kNoClass && n > kSearched) {
                // First entries whose different values share a key are chained.
                auto [head, added] = first_by_key_.try_emplace(at(k).key(), k);
                same_key_[k] = added ? kNone : std::exchange(same_key_[*head], k);
            }
            classes[k] = c == kNoClass ? static_cast<int32_t>(k) : c;
        }
    }

    // The class of each of the other side's entries, among the named side's.
    template <class At, class NamedAt>
    void classify(size_t n, At at, size_t named, NamedAt named_at, std::vector<int32_t>& classes) const {
        classes.resize(n);
        for (size_t k = 0; k < n; ++k) classes[k] = find(named, named_at, at(k));
    }

    void group_events(size_t classes);
    void name_alike(size_t classes);

    std::vector<int32_t> value_class_;  // prop_vals index -> its class
    std::vector<int32_t> event_class_;
    // The events of class c, in request order: members_[members_at_[c], members_at_[c + 1]).
    std::vector<uint32_t> members_;
    std::vector<uint32_t> members_at_;
    std::vector<uint32_t> next_free_;
    std::vector<uint32_t> first_alike_;
    std::vector<uint32_t> first_of_class_;  // by class + 1; 0 for no class
    // The named side beyond kSearched entries: key -> its first entry with
    // that key, further first entries of that key chained through same_key_.
    U64Map<uint32_t> first_by_key_;
    std::vector<uint32_t> same_key_;
};

}  // namespace funnels

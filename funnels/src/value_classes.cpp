#include "value_classes.h"

#include <utility>

namespace funnels {

void ValueClasses::classify_values(const std::vector<PropVal>& values) {
    value_class_.resize(values.size());
    if (values.size() <= kSearchedValues) {
        for (size_t j = 0; j < values.size(); ++j) value_class_[j] = class_of(values, values[j]);
        return;
    }
    value_ids_.clear();
    same_key_.resize(values.size());
    for (uint32_t j = 0; j < values.size(); ++j) {
        int32_t k = class_of(values, values[j]);
        if (k == kNoClass) {
            k = static_cast<int32_t>(j);
            auto [head, added] = value_ids_.try_emplace(values[j].key(), j);
            same_key_[j] = added ? kNone : std::exchange(same_key_[*head], j);
        }
        value_class_[j] = k;
    }
}

// A counting sort of the events by class, which keeps request order within each.
void ValueClasses::group_events() {
    members_at_.assign(value_class_.size() + 1, 0);
    for (int32_t c : event_class_)
        if (c != kNoClass) ++members_at_[static_cast<size_t>(c) + 1];
    for (size_t k = 0; k + 1 < members_at_.size(); ++k) members_at_[k + 1] += members_at_[k];
    members_.resize(members_at_.back());
    next_free_.assign(members_at_.begin(), members_at_.end() - 1);
    for (uint32_t i = 0; i < event_class_.size(); ++i)
        if (event_class_[i] != kNoClass) members_[next_free_[static_cast<size_t>(event_class_[i])]++] = i;
}

}  // namespace funnels

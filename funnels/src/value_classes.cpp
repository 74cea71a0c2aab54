/*
 * Turns the per-entry classes of ValueClasses into two lookups, the event indices of each class
 * and the first value of each class, in linear passes over the entries.
 */
#include "value_classes.h"

namespace funnels {

// A counting sort of the events by class, which keeps request order within each.
void ValueClasses::group_events(size_t classes) {
    members_at_.assign(classes + 1, 0);
    for (int32_t c : event_class_)
        if (c != kNoClass) ++members_at_[static_cast<size_t>(c) + 1];
    // Class sizes 2, 0, 1 stand here as 0, 2, 0, 1 and become the starts 0, 2, 2, 3.
    for (size_t k = 0; k < classes; ++k) members_at_[k + 1] += members_at_[k];
    members_.resize(members_at_.back());
    next_free_.assign(members_at_.begin(), members_at_.end() - 1);
    for (uint32_t i = 0; i < event_class_.size(); ++i)
        if (event_class_[i] != kNoClass) members_[next_free_[static_cast<size_t>(event_class_[i])]++] = i;
}

void ValueClasses::name_alike(size_t classes) {
    first_of_class_.assign(classes + 1, kNone);
    first_alike_.resize(value_class_.size());
    for (uint32_t j = 0; j < value_class_.size(); ++j) {
        uint32_t& first = first_of_class_[static_cast<size_t>(value_class_[j] + 1)];
        if (first == kNone) first = j;
        first_alike_[j] = first;
    }
}

}  // namespace funnels

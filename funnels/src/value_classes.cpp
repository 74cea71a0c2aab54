#include "value_classes.h"

namespace funnels {

// A counting sort of the events by class, which keeps request order within each.
void ValueClasses::group_events(size_t classes) {
    members_at_.assign(classes + 1, 0);
    for (int32_t c : event_class_)
        if (c != kNoClass) ++members_at_[static_cast<size_t>(c) + 1];
    for (size_t k = 0; k < classes; ++k) members_at_[k + 1] += members_at_[k];
    members_.resize(members_at_.back());
    next_free_.assign(members_at_.begin(), members_at_.end() - 1);
    for (uint32_t i = 0; i < event_class_.size(); ++i)
        if (event_class_[i] != kNoClass) members_[next_free_[static_cast<size_t>(event_class_[i])]++] = i;
}

}  // namespace funnels

// The first-in-first-out queue of one step's events in the unordered funnels.
#pragma once

#include <cstddef>
#include <vector>

namespace funnels {

// Entries leave only from the front or all at once, so a vector with a moving
// head serves: it keeps its capacity, a breakdown value reuses the memory of
// the previous one, and steady pushing and popping allocates nothing. The
// consumed front is dropped once it is the larger half, so memory follows
// what is queued rather than what was ever queued.
template <typename Entry>
class StepQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    const Entry& front() const { return items_[head_]; }
    const Entry& back() const { return items_.back(); }
    void push_back(const Entry& e) { items_.push_back(e); }
    void pop_front() {
        ++head_;
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<Entry> items_;
    size_t head_ = 0;
};

}  // namespace funnels

// Steps mode: the request and result records, and the ordered (plain and
// strict) step funnel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "prop_val.h"
#include "request_settings.h"
#include "reused.h"

namespace funnels::steps {

struct Event {
    double timestamp = 0.0;
    Uuid uuid;
    PropVal breakdown;
    std::vector<int8_t> steps;
};

struct Args {
    uint64_t num_steps = 0;
    uint64_t conversion_window_limit = 0;
    Attribution breakdown_attribution_type;
    FunnelOrder funnel_order_type = FunnelOrder::Ordered;
    std::vector<PropVal> prop_vals;
    std::vector<Event> value;
};

// A growable array for result fields that are refilled for every value. Its
// storage is kept, and resize leaves new items unset: it takes one test that
// almost always holds, where a vector's resize branches on growing or
// shrinking (which follows the data) and fills what it adds. Whoever sets a
// size writes every item.
template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    Buffer() = default;
    Buffer(std::initializer_list<T> items) { assign(items.begin(), items.size()); }
    Buffer(const Buffer& other) { assign(other.data(), other.size()); }
    Buffer(Buffer&& other) noexcept
        : items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer& operator=(const Buffer& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    Buffer& operator=(Buffer&& other) noexcept {
        items_ = std::move(other.items_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Throws std::bad_alloc (or bad_array_new_length) when n items do not fit.
    void resize(size_t n) {
        if (n > capacity_) grow(n);
        size_ = n;
    }
    void clear() { size_ = 0; }
    void pop_back() { --size_; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return items_.get(); }
    const T* data() const { return items_.get(); }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    const T& back() const { return items_[size_ - 1]; }

    bool operator==(const Buffer& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

  private:
    void grow(size_t n) {
        auto items = std::make_unique_for_overwrite<T[]>(std::max(n, 2 * capacity_));
        std::copy(begin(), end(), items.get());
        items_ = std::move(items);
        capacity_ = std::max(n, 2 * capacity_);
    }
    void assign(const T* items, size_t n) {
        resize(n);
        std::copy(items, items + n, data());
    }

    std::unique_ptr<T[]> items_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct Result {
    int8_t reached_step = -1;
    PropVal breakdown;
    Buffer<double> step_times;
    // The ids of every step's list, one list after the other: step k's list
    // ends at step_ends[k]. One array rather than a list per step, so that a
    // funnel fills it and the writer reads it without per-step storage.
    Buffer<Uuid> uuids;
    Buffer<uint32_t> step_ends;

    size_t step_count() const { return step_ends.size(); }
    std::span<const Uuid> step_uuids(size_t k) const {
        const uint32_t begin = k ? step_ends[k - 1] : 0;
        return {uuids.data() + begin, step_ends[k] - begin};
    }
};

// A row's results. Records past the end are kept with their storage for the
// next line, so a funnel must set every field of the one next() hands out.
class ResultList {
  public:
    Result& next() {
        if (size_ == items_.size()) items_.emplace_back();
        return items_[size_++];
    }
    void clear() { size_ = 0; }
    // Appends a copy of result i under another breakdown value.
    void repeat(size_t i, const PropVal& breakdown) {
        Result& r = next();  // may move the items: `from` is taken after it
        const Result& from = items_[i];
        r.reached_step = from.reached_step;
        r.breakdown = breakdown;
        r.step_times = from.step_times;
        r.uuids = from.uuids;
        r.step_ends = from.step_ends;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Result& operator[](size_t i) const { return items_[i]; }
    const Result& front() const { return items_.front(); }
    const Result* begin() const { return items_.data(); }
    const Result* end() const { return items_.data() + size_; }
    operator std::span<const Result>() const { return {begin(), size_}; }

  private:
    std::vector<Result> items_;
    size_t size_ = 0;
};

// One path through the funnel as far as some step.
struct EnteredTimestamp {
    double timestamp = 0.0;
    bool excluded = false;
    std::vector<double> timings;
    std::vector<Uuid> uuids;
};

// The ordered funnel (plain, or strict with FunnelOrder::Strict), with the
// state it keeps for the next request.
class OrderedFunnel {
  public:
    // Appends one Result per prop_vals entry to `results`.
    void calculate_funnel_from_user_events(const Args& args, ResultList& results);

  private:
    struct State;
    ReusedState<State> state_;
};

}  // namespace funnels::steps

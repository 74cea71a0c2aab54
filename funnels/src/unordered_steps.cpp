// The unordered step funnel: distinct steps completed in any order inside
// one conversion window.
#include "unordered_steps.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "value_classes.h"

namespace funnels::unordered_steps {

namespace {

// Step numbers are signed 8-bit: no event can name a queue above 127.
constexpr uint64_t kHighestStep = 127;
// Funnels of up to 4 or up to 8 steps clear and scan a block of that many
// queues in straight code, with no loop whose length changes per request;
// the queues past the funnel's own stay empty. Block 0 stands for larger
// funnels, which loop over their own queues.
constexpr size_t kSmallBlock = 4, kBlock = 8;
// The "oldest" queue while every queue is empty: a slot that stays empty.
constexpr size_t kNoQueue = 128;
constexpr size_t kSlots = kNoQueue + 1;

// The time of an empty queue's front. The reader accepts only finite numbers,
// so it lies above every timestamp and the oldest front is a plain minimum.
constexpr double kNoTime = std::numeric_limits<double>::infinity();

// A queue front as recorded in the best state.
struct Entry {
    double timestamp;
    int32_t event;
};

// The step queues of one breakdown value. An event joins at most one queue
// per value, so a queue is a chain of event indices linked through `next`
// rather than a container of copies. An empty queue's head and tail are the
// index one past the events, whose link is a scratch slot; the oldest front
// is kept up to date so that most events need no scan over the queues.
template <size_t Block>
class StepQueues {
  public:
    StepQueues() {
        front_time_.fill(kNoTime);
        back_time_[kNoQueue] = kNoTime;
    }

    void start(size_t queues, const std::vector<steps::Event>& events, std::vector<int32_t>& next) {
        count_ = queues;
        events_ = events.data();
        none_ = static_cast<int32_t>(events.size());
        next.resize(events.size() + 1);
        next_ = next.data();
        clear();
    }

    void clear() {
        each_queue([&](size_t q) {
            head_[q] = tail_[q] = none_;
            front_time_[q] = kNoTime;
            back_time_[q] = 0.0;
        });
        oldest_ = kNoQueue;
    }

    size_t count() const { return count_; }
    bool empty(size_t q) const { return head_[q] == none_; }
    int32_t front(size_t q) const { return head_[q]; }
    double front_time(size_t q) const { return front_time_[q]; }
    // The assignment key: the newest entry's time, 0 for an empty queue.
    double back_time(size_t q) const { return back_time_[q]; }
    // The queue whose front is oldest, the lowest step on equal times;
    // kNoQueue (front time kNoTime) when every queue is empty.
    size_t oldest() const { return oldest_; }

    // The front of every non-empty queue, in step order; returns their number.
    size_t fronts(Entry* out) const {
        size_t size = 0;
        each_queue([&](size_t q) {
            out[size] = {front_time_[q], head_[q]};
            size += head_[q] != none_;
        });
        return size;
    }

    // Returns whether the queue was empty before.
    bool push_back(size_t q, int32_t event, double time) {
        const bool was_empty = empty(q);
        next_[tail_[q]] = event;
        next_[event] = none_;
        tail_[q] = event;
        back_time_[q] = time;
        if (was_empty) {
            head_[q] = event;
            front_time_[q] = time;
            const double oldest_time = front_time_[oldest_];
            const bool older = (time < oldest_time) | ((time == oldest_time) & (q < oldest_));
            // Arithmetic rather than a select, which the compiler makes a
            // jump: whether every queue was empty follows the data.
            oldest_ += (q - oldest_) * older;
        }
        return was_empty;
    }

    // Returns whether the queue is empty now.
    bool pop_front(size_t q) {
        const int32_t rest = next_[head_[q]];
        head_[q] = rest;
        const bool emptied = rest == none_;
        if (emptied) {
            tail_[q] = none_;
            front_time_[q] = kNoTime;
            back_time_[q] = 0.0;
        } else {
            front_time_[q] = events_[rest].timestamp;
        }
        find_oldest();
        return emptied;
    }

  private:
    // Calls f for every queue of the block, as straight code, or without a
    // block for each of the funnel's own queues.
    template <class F>
    void each_queue(F f) const {
        if constexpr (Block != 0) {
            [&]<size_t... Q>(std::index_sequence<Q...>) { (f(Q), ...); }
            (std::make_index_sequence<Block>{});
        } else {
            for (size_t q = 0; q < count_; ++q) f(q);
        }
    }

    void find_oldest() {
        if constexpr (Block != 0) {
            const size_t best = oldest_among<0, Block>();
            oldest_ = front_time_[best] < kNoTime ? best : kNoQueue;
        } else {
            oldest_ = oldest_of(count_);
        }
    }

    // The block as a knockout of pairs: log2(Count) rounds of compares
    // instead of a chain. The left half holds the lower steps and wins ties.
    template <size_t First, size_t Count>
    size_t oldest_among() const {
        if constexpr (Count == 1) {
            return First;
        } else {
            const size_t a = oldest_among<First, Count / 2>(), b = oldest_among<First + Count / 2, Count / 2>();
            return front_time_[b] < front_time_[a] ? b : a;
        }
    }

    size_t oldest_of(size_t queues) const {
        size_t best = kNoQueue;
        double best_time = kNoTime;
        for (size_t q = 0; q < queues; ++q) {
            const bool older = front_time_[q] < best_time;
            best = older ? q : best;
            best_time = older ? front_time_[q] : best_time;
        }
        return best;
    }

    size_t count_ = 0;
    size_t oldest_ = kNoQueue;
    const steps::Event* events_ = nullptr;
    int32_t* next_ = nullptr;
    int32_t none_ = 0;
    std::array<int32_t, kSlots> head_{}, tail_{};
    std::array<double, kSlots> front_time_{}, back_time_{};
};

// The best state so far: its count of entered steps, and the oldest entry of
// every entered step in time order (step order on ties).
struct MaxStep {
    uint64_t count = 0;
    size_t size = 0;
    std::array<Entry, kSlots> entries{};
};

// Working state of one breakdown value.
template <size_t Block>
struct Vars {
    StepQueues<Block> step_queues;
    uint64_t steps_entered = 0;  // number of non-empty queues
    MaxStep max_step;

    void start() {
        step_queues.clear();
        steps_entered = 0;
        max_step.count = 0;
        max_step.size = 0;
    }

    void record_best() {
        Entry* entries = max_step.entries.data();
        const size_t size = step_queues.fronts(entries);
        // Insertion keeps equal times in step order; there are at most 127.
        for (size_t i = 1; i < size; ++i) {
            const Entry e = entries[i];
            size_t pos = i;
            for (; pos > 0 && entries[pos - 1].timestamp > e.timestamp; --pos) entries[pos] = entries[pos - 1];
            entries[pos] = e;
        }
        max_step.size = size;
        max_step.count = steps_entered;
    }
};

struct Workspace {
    std::vector<int32_t> next;    // queue links, one per event and a scratch one
    std::vector<uint32_t> every;  // 0, 1, 2, ...: the candidates of a value that sees every event
    ValueClasses classes;         // with "all_events" or "step_": the class of each value
};

// choose_queue's answer for an exclusion event.
constexpr size_t kExclusion = kSlots;

// Step lists are short: their first values are read in straight code, a
// shorter list repeating its last value, which cannot change the choice.
constexpr size_t kStraightValues = 2;

// What event `e` does, read in one pass over its step list: kExclusion when
// no listed value is 0 or more; otherwise the queue, among those its values
// name, whose newest entry is oldest (an empty queue counts as time 0), the
// first listed winning ties; kNoQueue when no value names one.
template <class Queues>
size_t choose_queue(const steps::Event& e, const Queues& q) {
    const size_t size = e.steps.size();
    if (size == 0) return kExclusion;
    const int8_t* values = e.steps.data();
    const size_t last = size - 1;
    size_t chosen = kNoQueue;
    double chosen_key = kNoTime;  // above every key, so the first named queue is taken
    bool indexes = false;
    // Selects rather than branches: the values follow the data.
    auto consider = [&](int8_t s) {
        indexes |= s >= 0;
        // A value naming no queue reads kNoQueue's key, which is never taken.
        const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(s) - 1);
        const size_t named = index < q.count() ? static_cast<size_t>(index) : kNoQueue;
        const double key = q.back_time(named);
        const bool older = key < chosen_key;
        chosen = older ? named : chosen;
        chosen_key = older ? key : chosen_key;
    };
    for (size_t k = 0; k < kStraightValues; ++k) consider(values[std::min(k, last)]);
    for (size_t k = kStraightValues; k < size; ++k) consider(values[k]);
    return indexes ? chosen : kExclusion;
}

void build_result(const MaxStep& best, const steps::Args& args, const PropVal& value, steps::Result& r) {
    r.breakdown = value;
    r.reached_step = static_cast<int8_t>(static_cast<int>(best.count) - 1);
    // Each reached step's list holds the id of its own entry alone.
    const size_t reached = best.size;
    r.step_times.resize(reached ? reached - 1 : 0);
    r.uuids.resize(reached);
    r.step_ends.resize(reached);
    const Entry* entries = best.entries.data();
    for (size_t i = 0; i < reached; ++i) {
        r.uuids[i] = args.value[static_cast<size_t>(entries[i].event)].uuid;
        r.step_ends[i] = static_cast<uint32_t>(i + 1);
    }
    for (size_t i = 1; i < reached; ++i) r.step_times[i - 1] = entries[i].timestamp - entries[i - 1].timestamp;
}

// The funnel for every breakdown value, with queues in blocks of `Block`.
template <size_t Block>
void run_funnel(const steps::Args& args, Vars<Block>& v, Workspace& ws, steps::ResultList& results) {
    const uint64_t n = args.num_steps;
    const size_t queues = static_cast<size_t>(std::min(n, kHighestStep));
    const double window = static_cast<double>(args.conversion_window_limit);
    const bool all_events = args.breakdown_attribution_type.all_events;
    // At this many entered steps an event of another breakdown is dropped;
    // without a breakdown step the count is never reached.
    const uint64_t checked_at =
        args.breakdown_attribution_type.breakdown_step.value_or(std::numeric_limits<uint64_t>::max());
    // At this many entered steps the oldest entry leaves whatever its time.
    // With no steps nothing is ever queued, and 1 keeps the empty "oldest"
    // queue from being popped.
    const uint64_t full = std::max<uint64_t>(n, 1);
    const std::vector<steps::Event>& events = args.value;

    StepQueues<Block>& q = v.step_queues;
    q.start(queues, events, ws.next);

    // The list of every event only ever grows, so a line rarely writes it.
    for (size_t i = ws.every.size(); i < events.size(); ++i) ws.every.push_back(static_cast<uint32_t>(i));
    // Values read only through their class answer alike within one.
    const bool by_class = (all_events || args.breakdown_attribution_type.breakdown_step) &&
                          ValueClasses::worth_sharing(args.prop_vals.size());
    if (all_events || by_class) ws.classes.build(args.prop_vals, events, all_events);
    const size_t first = results.size();

    for (size_t value_index = 0; value_index < args.prop_vals.size(); ++value_index) {
        const PropVal& value = args.prop_vals[value_index];
        if (by_class && ws.classes.first_alike(value_index) != value_index) {
            results.repeat(first + ws.classes.first_alike(value_index), value);
            continue;
        }
        const std::span<const uint32_t> picked =
            all_events ? ws.classes.events_of(value_index) : std::span<const uint32_t>(ws.every.data(), events.size());

        v.start();
        for (const uint32_t event_index : picked) {
            const auto index = static_cast<int32_t>(event_index);
            const steps::Event& e = events[static_cast<size_t>(index)];

            // Drop entries that fell out of the window; once every step is
            // entered, drop the oldest until one step is missing again.
            for (;;) {
                const size_t oldest = q.oldest();
                if ((v.steps_entered < full) & (q.front_time(oldest) + window >= e.timestamp)) break;
                if (v.steps_entered > v.max_step.count) v.record_best();
                v.steps_entered -= q.pop_front(oldest);
            }

            const size_t chosen = choose_queue(e, q);
            if (chosen == kExclusion) {
                q.clear();
                v.steps_entered = 0;
            } else if (chosen != kNoQueue) {
                const bool dropped = v.steps_entered == checked_at && !(e.breakdown == value);
                if (!dropped) v.steps_entered += q.push_back(chosen, index, e.timestamp);
            }

            if (v.max_step.count == n) break;
        }
        // A state completed by the last event has no later event to record it.
        if (v.steps_entered > v.max_step.count) v.record_best();
        build_result(v.max_step, args, value, results.next());
    }
}

}  // namespace

// One working state per block size, each keeping its storage.
struct Funnel::State {
    Vars<kSmallBlock> small;
    Vars<kBlock> medium;
    Vars<0> large;
    Workspace ws;
};

void Funnel::calculate_funnel_from_user_events(const steps::Args& args, steps::ResultList& results) {
    State& st = state_.get();
    const uint64_t n = args.num_steps;
    if (n <= kSmallBlock) run_funnel(args, st.small, st.ws, results);
    else if (n <= kBlock) run_funnel(args, st.medium, st.ws, results);
    else run_funnel(args, st.large, st.ws, results);
}

}  // namespace funnels::unordered_steps

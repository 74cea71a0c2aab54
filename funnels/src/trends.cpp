// The ordered (plain and strict) trend funnel.
//
// Open intervals sit in dense arrays with a hash index by interval start, so
// advancing walks contiguous memory and removing a converted interval is a
// swap with the last one. Their step entries share one pool of fixed-width
// rows, each with a bit per entry saying whether it holds anything, so a
// strict reset is two ANDs per interval. All of it is reused from one
// breakdown value to the next.
#include <algorithm>
#include <bit>

#include "class_records.h"
#include "trends.h"
#include "u64_map.h"
#include "value_classes.h"

namespace funnels::trends {
namespace {

enum class Exclusion : uint8_t { Clear, Excluded, ReachedAfterExclusion };

struct StepEntry {
    double timestamp = 0.0;  // 0.0: step not entered
    bool excluded = false;
};

struct IntervalState {
    // A bit per step entry: an entry without its bit reads as not entered.
    uint64_t valid[2] = {0, 0};
    uint64_t interval_start = 0;
    uint64_t max_step = 0;
    double max_step_timestamp = 0.0;
    Uuid max_step_uuid;
    Exclusion exclusion = Exclusion::Clear;
};

// A NaN difference is never inside the window; a later T (negative
// difference) always is.
bool within_window(double limit, double t, double since) { return limit >= t - since; }

// The largest step value that can be honoured, or 0 for a value that names no
// step. The decoder rejects such values already; this keeps the entry rows in
// range whatever arrives.
uint64_t step_size(int8_t s, uint64_t num_steps) {
    if (s == 0 || s == -128) return 0;
    uint64_t k = s < 0 ? static_cast<uint64_t>(-s) : static_cast<uint64_t>(s);
    return k <= num_steps ? k : 0;
}

class OpenIntervals {
  public:
    // `width` entries per interval: index 0 stays unused, 1.. are the steps.
    void reset(size_t width) {
        width_ = width;
        states_.clear();
        entries_.clear();
        index_.clear();
    }

    size_t size() const { return states_.size(); }
    IntervalState& state(size_t i) { return states_[i]; }

    // Entry j of the interval at position i.
    StepEntry entry(size_t i, size_t j) const {
        // Masked rather than chosen: whether an entry survived a reset follows
        // no pattern a branch predictor could learn.
        uint64_t valid = states_[i].valid[j >> 6] >> (j & 63) & 1;
        StepEntry e = entries_[i * width_ + j];
        e.timestamp = std::bit_cast<double>(std::bit_cast<uint64_t>(e.timestamp) & (0 - valid));
        e.excluded = e.excluded & (valid != 0);
        return e;
    }
    void put(size_t i, size_t j, const StepEntry& value) {
        entries_[i * width_ + j] = value;
        states_[i].valid[j >> 6] |= uint64_t{1} << (j & 63);
    }
    // Marks an entry that reads as entered.
    void exclude(size_t i, size_t j) { entries_[i * width_ + j].excluded = true; }

    // Position of the open interval, or size() when there is none.
    size_t find(uint64_t interval_start) const {
        const size_t* i = index_.find(interval_start);
        return i ? *i : states_.size();
    }

    // A fresh state for the interval, replacing an open one.
    size_t open_fresh(uint64_t interval_start) {
        auto [at, added] = index_.try_emplace(interval_start, states_.size());
        size_t i = *at;
        if (added) {
            states_.emplace_back();
            entries_.resize(entries_.size() + width_);
        }
        states_[i] = IntervalState{};  // every entry reads as not entered
        states_[i].interval_start = interval_start;
        return i;
    }

    // Removes position i; the last interval takes its place.
    void remove(size_t i) {
        size_t last = states_.size() - 1;
        index_.erase(states_[i].interval_start);
        if (i != last) {
            states_[i] = states_[last];
            std::copy_n(entries_.data() + last * width_, width_, entries_.data() + i * width_);
            index_.insert_or_assign(states_[i].interval_start, i);
        }
        states_.pop_back();
        entries_.resize(entries_.size() - width_);
    }

  private:
    size_t width_ = 1;
    std::vector<IntervalState> states_;
    std::vector<StepEntry> entries_;
    U64Map<size_t> index_;
};

// A record of results_by_interval; the breakdown value is added on output.
struct Finished {
    uint64_t interval_start;
    int8_t outcome;
    Uuid uuid;
};

// The funnel's tables, kept by the funnel so that their storage serves every
// breakdown value of every request.
struct Workspace {
    OpenIntervals open;
    U64Map<uint32_t> results;
    std::vector<Finished> records;
    ValueClasses classes;  // with "all_events" or "step_": the class of each value
    ClassRecords by_class;
};

// The funnel over one request, run once per breakdown value.
class OrderedRequest {
  public:
    OrderedRequest(const Args& args, Workspace& ws)
        : args_(args), breakdown_step_(args.breakdown_attribution_type.breakdown_step),
          window_(static_cast<double>(args.conversion_window_limit)),
          strict_(args.funnel_order_type == FunnelOrder::Strict),
          all_events_(args.breakdown_attribution_type.all_events), open_(ws.open), results_(ws.results),
          records_(ws.records), classes_(ws.classes), by_class_(ws.by_class) {
        // Entries above the largest step any event names are never written,
        // so the rows need not be num_steps + 1 wide (num_steps may be huge).
        for (const Event& e : args.value)
            for (int8_t s : e.steps) top_step_ = std::max(top_step_, step_size(s, args.num_steps));
        // A value is read only through its class: values of one class, and
        // the values equal to no event's breakdown, have the same records.
        const bool shared = (all_events_ || breakdown_step_) && ValueClasses::worth_sharing(args.prop_vals.size());
        if (all_events_ || shared) classes_.build(args.prop_vals, args.value, all_events_);
        if (shared) {
            by_class_.start(std::max(args.prop_vals.size(), args.value.size()));
            reads_classes_ = true;
        }
    }

    // The records of prop_vals[value].
    void run(size_t value, std::vector<ResultStruct>& out) {
        const PropVal& v = args_.prop_vals[value];
        if (reads_classes_) by_class_.run(classes_.of_value(value), v, out, [&] { compute(v, value, out); });
        else compute(v, value, out);
    }

  private:
    void compute(const PropVal& v, size_t value, std::vector<ResultStruct>& out) {
        open_.reset(top_step_ + 1);
        results_.clear();
        records_.clear();
        if (all_events_) {
            for (uint32_t i : classes_.events_of(value)) process_event(args_.value[i], v);
        } else {
            for (const Event& e : args_.value) process_event(e, v);
        }
        finish();

        // Intervals mostly finish in order already.
        auto by_interval = [](const Finished& a, const Finished& b) { return a.interval_start < b.interval_start; };
        if (!std::is_sorted(records_.begin(), records_.end(), by_interval))
            std::sort(records_.begin(), records_.end(), by_interval);
        // Filled in place: a finished record moved in costs a second breakdown copy.
        for (const Finished& rec : records_) {
            ResultStruct& res = out.emplace_back();
            res.interval_start = rec.interval_start;
            res.outcome = rec.outcome;
            res.breakdown = v;
            res.uuid = rec.uuid;
        }
    }

    void process_event(const Event& e, const PropVal& v) {
        // Compared at most once, and only when a step index is tied to the breakdown.
        int breakdown_differs = -1;
        for (auto it = e.steps.rbegin(); it != e.steps.rend(); ++it) {
            int8_t s = *it;
            uint64_t k = step_size(s, args_.num_steps);
            if (k == 0) continue;
            bool mismatch = false;
            if (breakdown_step_ && k - 1 == *breakdown_step_) {
                if (breakdown_differs < 0) breakdown_differs = e.breakdown == v ? 0 : 1;
                mismatch = breakdown_differs == 1;
            }
            if (k == 1) enter(e, mismatch);
            else advance(e, s, k, mismatch);
        }
        if (strict_) strict_reset(e);
    }

    void enter(const Event& e, bool mismatch) {
        if (mismatch) return;
        if (results_.contains(e.interval_start)) return;  // converted: closed for good
        size_t i = open_.find(e.interval_start);
        if (i != open_.size()) {
            const IntervalState& st = open_.state(i);
            if (!(st.max_step == 1 && st.exclusion != Exclusion::Clear)) {
                open_.put(i, 1, StepEntry{e.timestamp, false});
                return;
            }
        }
        i = open_.open_fresh(e.interval_start);
        open_.put(i, 1, StepEntry{e.timestamp, false});
        IntervalState& st = open_.state(i);
        st.max_step = 1;
        st.max_step_timestamp = e.timestamp;
        st.max_step_uuid = e.uuid;
        st.exclusion = Exclusion::Clear;
    }

    void advance(const Event& e, int8_t s, uint64_t k, bool mismatch) {
        if (s > 0 && mismatch) return;  // skips every interval alike
        for (size_t i = 0; i < open_.size();) {
            if (advance_one(e, s, k, i)) open_.remove(i);  // the last interval moved to i and is visited next
            else ++i;
        }
    }

    // True when the interval converted and must leave the open set.
    bool advance_one(const Event& e, int8_t s, uint64_t k, size_t i) {
        IntervalState& st = open_.state(i);
        const StepEntry prev = open_.entry(i, k - 1);
        if (prev.timestamp == 0.0 || !within_window(window_, e.timestamp, prev.timestamp) ||
            open_.entry(i, k).timestamp == prev.timestamp)
            return false;

        if (s < 0) {
            if (prev.excluded) return false;
            open_.exclude(i, k - 1);
            if (st.max_step == k - 1 && within_window(window_, e.timestamp, st.max_step_timestamp))
                st.exclusion = Exclusion::Excluded;
            return false;
        }

        if (!prev.excluded) open_.put(i, k, StepEntry{prev.timestamp, false});
        // A to_step beyond every named step is never entered.
        if (args_.to_step <= top_step_ && open_.entry(i, args_.to_step).timestamp != 0.0) {
            record(Finished{st.interval_start, 1, e.uuid}, true);
            return true;
        }
        if (st.max_step < k || (st.max_step == k && st.exclusion == Exclusion::Excluded)) {
            st.max_step = k;
            st.max_step_timestamp = e.timestamp;
            st.max_step_uuid = e.uuid;
            st.exclusion = prev.excluded ? Exclusion::ReachedAfterExclusion : Exclusion::Clear;
        }
        return false;
    }

    void strict_reset(const Event& e) {
        uint64_t keep[2] = {0, 0};
        for (int8_t s : e.steps)
            if (s > 0) keep[s >> 6] |= uint64_t{1} << (s & 63);
        for (size_t i = 0; i < open_.size(); ++i) {
            IntervalState& st = open_.state(i);
            st.valid[0] &= keep[0];
            st.valid[1] &= keep[1];
        }
    }

    // records_ holds the records in finishing order and results_ their index
    // by interval, so reporting them needs no walk over the index's slots.
    void record(const Finished& rec, bool replace) {
        auto [at, added] = results_.try_emplace(rec.interval_start, static_cast<uint32_t>(records_.size()));
        if (added) records_.push_back(rec);
        else if (replace) records_[*at] = rec;
    }

    void finish() {
        for (size_t i = 0; i < open_.size(); ++i)
            if (open_.state(i).exclusion == Exclusion::ReachedAfterExclusion) return;
        for (size_t i = 0; i < open_.size(); ++i) {
            const IntervalState& st = open_.state(i);
            if (st.max_step < args_.from_step || st.exclusion == Exclusion::Excluded) continue;
            record(Finished{st.interval_start, -1, st.max_step_uuid}, false);
        }
    }

    const Args& args_;
    std::optional<uint64_t> breakdown_step_;
    double window_;
    bool strict_;
    bool all_events_;
    uint64_t top_step_ = 0;
    OpenIntervals& open_;
    U64Map<uint32_t>& results_;  // interval start -> position in records_
    std::vector<Finished>& records_;
    ValueClasses& classes_;
    ClassRecords& by_class_;
    bool reads_classes_ = false;
};

}  // namespace

struct OrderedFunnel::State {
    Workspace ws;
};

void OrderedFunnel::calculate_funnel_from_user_events(const Args& args, std::vector<ResultStruct>& out) {
    if (args.prop_vals.empty()) return;
    OrderedRequest funnel(args, state_.get().ws);
    for (size_t value = 0; value < args.prop_vals.size(); ++value) funnel.run(value, out);
}

}  // namespace funnels::trends

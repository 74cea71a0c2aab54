// The ordered (plain and strict) trend funnel.
//
// What does not depend on the breakdown value is worked out once per request
// (`Request`): each event's usable step values in the order they are applied,
// its interval as a rank among the request's distinct interval starts, and
// which of prop_vals its breakdown equals. The tables of one breakdown value
// are then arrays by interval rank, and the records come out in interval order
// without a sort.
//
// Open intervals sit in dense arrays, so advancing walks contiguous memory and
// removing a converted interval is a swap with the last one. Their step
// entries share one pool of fixed-width rows. All of it is reused from one
// breakdown value to the next.
#include <algorithm>
#include <bit>
#include <limits>

#include "trends.h"
#include "u64_map.h"

namespace funnels::trends {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

enum class Exclusion : uint8_t { Clear, Excluded, ReachedAfterExclusion };

struct StepEntry {
    double timestamp = 0.0;  // 0.0: step not entered
    bool excluded = false;
};

struct IntervalState {
    // A bit per step entry: an entry without its bit reads as not entered,
    // so a strict reset is two ANDs instead of a pass over the entries.
    uint64_t valid[2] = {0, 0};
    uint32_t interval = 0;  // rank
    uint32_t max_step_event = 0;
    uint64_t max_step = 0;
    double max_step_timestamp = 0.0;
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

// One usable value of an event's step list.
struct StepValue {
    int8_t s;
    uint8_t k;  // step_size(s)
    bool tied;  // k - 1 is the breakdown step
};

struct CompactEvent {
    double timestamp;
    uint32_t interval;  // rank of its interval start
    int32_t breakdown;  // first equal prop_vals index, or -1; filled only when read
    uint32_t steps_at;  // Request::steps[steps_at, steps_end), last list element first
    uint32_t steps_end;
    uint64_t keep[2];  // a bit per positive step value: what a strict reset keeps
};

// What every breakdown value of one request shares; kept per thread so that
// its storage serves every request.
struct Request {
    std::vector<CompactEvent> events;
    std::vector<StepValue> steps;
    std::vector<uint64_t> intervals;  // distinct interval starts, ascending
    uint64_t top_step = 0;            // the largest step any event names
    // prop_vals index -> index of its first equal entry.
    std::vector<int32_t> value_class;
    // Candidate events per class for "all_events", in request order:
    // members[members_at[c], members_at[c + 1]).
    std::vector<uint32_t> members;
    std::vector<uint32_t> members_at;
    std::vector<uint32_t> all;  // every event's index, for the other attribution types

    U64Map<uint32_t> interval_ids;
    std::vector<uint32_t> order, rank;

    void build(const AggregateFunnelRow& row, const Args& args, bool by_class, bool all_events);

private:
    void rank_intervals();
    void classify(const Args& args, bool all_events);
};

void Request::build(const AggregateFunnelRow& row, const Args& args, bool by_class, bool all_events) {
    // Filled in place: a record assembled aside and then copied in stalls on
    // reading back its freshly written parts.
    events.resize(args.value.size());
    steps.clear();
    intervals.clear();
    interval_ids.clear();
    top_step = 0;
    uint32_t id = 0;
    for (size_t i = 0; i < args.value.size(); ++i) {
        const Event& e = args.value[i];
        // Neighbouring events mostly share their interval.
        if (i == 0 || e.interval_start != args.value[i - 1].interval_start) {
            auto [at, added] = interval_ids.try_emplace(e.interval_start, static_cast<uint32_t>(intervals.size()));
            if (added) intervals.push_back(e.interval_start);
            id = *at;
        }
        CompactEvent& c = events[i];
        c.timestamp = e.timestamp;
        c.interval = id;
        c.breakdown = -1;
        c.steps_at = static_cast<uint32_t>(steps.size());
        c.keep[0] = c.keep[1] = 0;
        for (auto it = e.steps.rbegin(); it != e.steps.rend(); ++it) {
            int8_t s = *it;
            if (s > 0) c.keep[s >> 6] |= uint64_t{1} << (s & 63);
            uint64_t k = step_size(s, args.num_steps);
            if (k == 0) continue;
            top_step = std::max(top_step, k);
            steps.push_back(StepValue{s, static_cast<uint8_t>(k), row.breakdown_step && k - 1 == *row.breakdown_step});
        }
        c.steps_end = static_cast<uint32_t>(steps.size());
    }
    rank_intervals();
    if (by_class) classify(args, all_events);
    // 0, 1, 2, ...: only ever extended, as every request reads a prefix.
    for (size_t i = all.size(); i < events.size(); ++i) all.push_back(static_cast<uint32_t>(i));
}

// Ids were given in order of first appearance; they become ranks.
void Request::rank_intervals() {
    if (std::is_sorted(intervals.begin(), intervals.end())) return;
    order.resize(intervals.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return intervals[a] < intervals[b]; });
    rank.resize(order.size());
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    std::sort(intervals.begin(), intervals.end());
    for (CompactEvent& c : events) c.interval = rank[c.interval];
}

// An event's breakdown equals prop_vals[j] exactly when both have the same
// first equal entry, so each event is compared with prop_vals once per request
// instead of once per breakdown value.
void Request::classify(const Args& args, bool all_events) {
    const std::vector<PropVal>& vals = args.prop_vals;
    value_class.resize(vals.size());
    for (size_t j = 0; j < vals.size(); ++j) {
        size_t k = 0;
        while (!(vals[k] == vals[j])) ++k;
        value_class[j] = static_cast<int32_t>(k);
    }
    for (size_t i = 0; i < events.size(); ++i) {
        const PropVal& b = args.value[i].breakdown;
        for (size_t k = 0; k < vals.size(); ++k) {
            if (b == vals[k]) {
                events[i].breakdown = static_cast<int32_t>(k);
                break;
            }
        }
    }
    if (!all_events) return;
    members_at.assign(vals.size() + 1, 0);
    for (const CompactEvent& c : events)
        if (c.breakdown >= 0) ++members_at[static_cast<size_t>(c.breakdown) + 1];
    for (size_t k = 0; k < vals.size(); ++k) members_at[k + 1] += members_at[k];
    members.resize(members_at.back());
    order.assign(members_at.begin(), members_at.end() - 1);  // next free slot per class
    for (uint32_t i = 0; i < events.size(); ++i)
        if (events[i].breakdown >= 0) members[order[static_cast<size_t>(events[i].breakdown)]++] = i;
}

class OpenIntervals {
public:
    // `width` entries per interval: index 0 stays unused, 1.. are the steps.
    void reset(size_t width, size_t intervals) {
        width_ = width;
        states_.clear();
        entries_.clear();
        position_.assign(intervals, kNone);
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
    size_t find(uint32_t interval) const {
        uint32_t i = position_[interval];
        return i == kNone ? states_.size() : i;
    }

    // A fresh state for the interval, replacing an open one.
    size_t open_fresh(uint32_t interval) {
        uint32_t i = position_[interval];
        if (i == kNone) {
            i = static_cast<uint32_t>(states_.size());
            position_[interval] = i;
            states_.emplace_back();
            entries_.resize(entries_.size() + width_);
        }
        states_[i] = IntervalState{};  // every entry reads as not entered
        states_[i].interval = interval;
        return i;
    }

    // Removes position i; the last interval takes its place.
    void remove(size_t i) {
        size_t last = states_.size() - 1;
        position_[states_[i].interval] = kNone;
        if (i != last) {
            states_[i] = states_[last];
            std::copy_n(entries_.data() + last * width_, width_, entries_.data() + i * width_);
            position_[states_[i].interval] = static_cast<uint32_t>(i);
        }
        states_.pop_back();
        entries_.resize(entries_.size() - width_);
    }

private:
    size_t width_ = 1;
    std::vector<IntervalState> states_;
    std::vector<StepEntry> entries_;
    std::vector<uint32_t> position_;  // by interval rank
};

// A record of results_by_interval; the breakdown value and interval are added
// on output.
struct Finished {
    int8_t outcome;  // 0: none
    uint32_t event;  // the event whose uuid it carries
};

// The funnel's tables, kept per thread so that their storage serves every
// breakdown value of every request.
struct Workspace {
    Request request;
    OpenIntervals open;
    std::vector<Finished> results;  // by interval rank
    std::vector<uint32_t> reported;
};

class OrderedFunnel {
public:
    OrderedFunnel(const AggregateFunnelRow& row, const Args& args, Workspace& ws)
        : args_(args), req_(ws.request), window_(static_cast<double>(args.conversion_window_limit)),
          strict_(args.funnel_order_type == "strict"), all_events_(args.breakdown_attribution_type == "all_events"),
          by_class_(all_events_ || row.breakdown_step), open_(ws.open), results_(ws.results),
          reported_(ws.reported) {
        req_.build(row, args, by_class_, all_events_);
        // Entries above the largest step any event names are never written,
        // so the rows need not be num_steps + 1 wide (num_steps may be huge).
        top_step_ = req_.top_step;
    }

    void run(size_t value, std::vector<ResultStruct>& out) {
        const uint32_t* begin = req_.all.data();
        const uint32_t* end = begin + req_.events.size();
        if (all_events_) {
            size_t c = static_cast<size_t>(req_.value_class[value]);
            begin = req_.members.data() + req_.members_at[c];
            end = req_.members.data() + req_.members_at[c + 1];
        }
        // Classes are worked out only when something reads them.
        own_class_ = by_class_ ? req_.value_class[value] : -1;
        open_.reset(top_step_ + 1, req_.intervals.size());
        results_.assign(req_.intervals.size(), Finished{0, 0});
        for (const uint32_t* it = begin; it != end; ++it) process_event(*it);
        finish();
        report(args_.prop_vals[value], out);
    }

private:
    void process_event(uint32_t index) {
        const CompactEvent& e = req_.events[index];
        for (uint32_t at = e.steps_at; at < e.steps_end; ++at) {
            const StepValue& sv = req_.steps[at];
            bool mismatch = sv.tied && e.breakdown != own_class_;
            if (sv.k == 1)
                enter(e, index, mismatch);
            else
                advance(e, index, sv.s, sv.k, mismatch);
        }
        if (strict_) strict_reset(e);
    }

    void enter(const CompactEvent& e, uint32_t index, bool mismatch) {
        if (mismatch) return;
        if (results_[e.interval].outcome != 0) return;  // converted: closed for good
        size_t i = open_.find(e.interval);
        if (i != open_.size()) {
            const IntervalState& st = open_.state(i);
            if (!(st.max_step == 1 && st.exclusion != Exclusion::Clear)) {
                open_.put(i, 1, StepEntry{e.timestamp, false});
                return;
            }
        }
        i = open_.open_fresh(e.interval);
        open_.put(i, 1, StepEntry{e.timestamp, false});
        IntervalState& st = open_.state(i);
        st.max_step = 1;
        st.max_step_timestamp = e.timestamp;
        st.max_step_event = index;
        st.exclusion = Exclusion::Clear;
    }

    void advance(const CompactEvent& e, uint32_t index, int8_t s, uint64_t k, bool mismatch) {
        if (s > 0 && mismatch) return;  // skips every interval alike
        for (size_t i = 0; i < open_.size();) {
            if (advance_one(e, index, s, k, i))
                open_.remove(i);  // the last interval moved to i and is visited next
            else
                ++i;
        }
    }

    // True when the interval converted and must leave the open set.
    bool advance_one(const CompactEvent& e, uint32_t index, int8_t s, uint64_t k, size_t i) {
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
            results_[st.interval] = Finished{1, index};
            return true;
        }
        if (st.max_step < k || (st.max_step == k && st.exclusion == Exclusion::Excluded)) {
            st.max_step = k;
            st.max_step_timestamp = e.timestamp;
            st.max_step_event = index;
            st.exclusion = prev.excluded ? Exclusion::ReachedAfterExclusion : Exclusion::Clear;
        }
        return false;
    }

    void strict_reset(const CompactEvent& e) {
        for (size_t i = 0; i < open_.size(); ++i) {
            IntervalState& st = open_.state(i);
            st.valid[0] &= e.keep[0];
            st.valid[1] &= e.keep[1];
        }
    }

    void finish() {
        for (size_t i = 0; i < open_.size(); ++i)
            if (open_.state(i).exclusion == Exclusion::ReachedAfterExclusion) return;
        for (size_t i = 0; i < open_.size(); ++i) {
            const IntervalState& st = open_.state(i);
            if (st.max_step < args_.from_step || st.exclusion == Exclusion::Excluded) continue;
            Finished& rec = results_[st.interval];
            if (rec.outcome == 0) rec = Finished{-1, st.max_step_event};
        }
    }

    void report(const PropVal& v, std::vector<ResultStruct>& out) {
        // The intervals with a record are gathered first without a branch per interval.
        reported_.resize(results_.size());
        size_t count = 0;
        for (uint32_t r = 0; r < results_.size(); ++r) {
            reported_[count] = r;
            count += results_[r].outcome != 0;
        }
        // Filled in place: a finished record moved in costs a second breakdown copy.
        for (size_t k = 0; k < count; ++k) {
            const Finished& rec = results_[reported_[k]];
            ResultStruct& res = out.emplace_back();
            res.interval_start = req_.intervals[reported_[k]];
            res.outcome = rec.outcome;
            res.breakdown = v;
            res.uuid = args_.value[rec.event].uuid;
        }
    }

    const Args& args_;
    Request& req_;
    double window_;
    bool strict_;
    bool all_events_;
    bool by_class_;
    int32_t own_class_ = -1;
    uint64_t top_step_ = 0;
    OpenIntervals& open_;
    std::vector<Finished>& results_;
    std::vector<uint32_t>& reported_;
};

}  // namespace

std::vector<ResultStruct> AggregateFunnelRow::calculate_funnel_from_user_events(const Args& args) const {
    std::vector<ResultStruct> out;
    calculate_funnel_from_user_events(args, out);
    return out;
}

void AggregateFunnelRow::calculate_funnel_from_user_events(const Args& args, std::vector<ResultStruct>& out) const {
    if (args.prop_vals.empty() || args.value.empty()) return;
    thread_local Workspace ws;
    OrderedFunnel funnel(*this, args, ws);
    for (size_t value = 0; value < args.prop_vals.size(); ++value) funnel.run(value, out);
}

}  // namespace funnels::trends

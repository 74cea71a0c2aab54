// The unordered trend funnel.
//
// Most requests are short and carry several breakdown values, so what does not
// depend on the value is worked out once per request (`Request`): the queues
// each event may join, its interval as a rank among the request's distinct
// interval starts, and the class of its breakdown (value_classes.h). A breakdown
// value then reads only that compact form. A queued event is kept as its
// timestamp and interval rank (nothing else of it is read once it is queued),
// an attempt names its event by index, and the best attempt per interval sits
// in an array by interval rank, which yields the records in interval order
// without a sort.
#include "unordered_trends.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "u64_map.h"
#include "class_records.h"
#include "value_classes.h"

namespace funnels::unordered_trends {
namespace {

using trends::Args;
using trends::Event;
using trends::ResultStruct;

// A step list can name at most this many queues.
constexpr size_t kMaxStep = 127;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct CompactEvent {
    double timestamp;
    uint32_t interval;  // rank of its interval start
    uint32_t steps_at;  // its queue indices: Request::steps[steps_at, steps_end)
    uint32_t steps_end;
    bool exclusion;  // no step value of 0 or more
};

// What every breakdown value of one request shares; kept by the funnel so
// that its storage serves every request.
struct Request {
    std::vector<CompactEvent> events;
    std::vector<uint8_t> steps;
    std::vector<uint64_t> intervals;  // distinct interval starts, ascending
    // Filled only when a funnel reads the events' breakdowns; with
    // "all_events" a value's candidate events are those of its class.
    ValueClasses classes;
    std::vector<uint32_t> all;  // every event's index, for the other attribution types
    bool any_nan = false;       // among the timestamps

    U64Map<uint32_t> interval_ids;
    std::vector<uint32_t> order, rank;

    void build(const Args& args);

  private:
    void rank_intervals();
};

void Request::build(const Args& args) {
    const size_t queues = static_cast<size_t>(std::min<uint64_t>(args.num_steps, kMaxStep));
    // Filled in place: a record assembled aside and then copied in stalls on
    // reading back its freshly written parts.
    events.resize(args.value.size());
    steps.clear();
    intervals.clear();
    interval_ids.clear();
    any_nan = false;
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
        c.steps_at = static_cast<uint32_t>(steps.size());
        any_nan |= std::isnan(e.timestamp);
        bool exclusion = true;
        for (int8_t s : e.steps) {
            if (s >= 0) exclusion = false;
            // Values naming no queue are passed over.
            if (s >= 1 && static_cast<size_t>(s) <= queues) steps.push_back(static_cast<uint8_t>(s - 1));
        }
        c.steps_end = static_cast<uint32_t>(steps.size());
        c.exclusion = exclusion;
    }
    rank_intervals();
    const Attribution& attribution = args.breakdown_attribution_type;
    if (attribution.reads_event_breakdowns()) classes.build(args.prop_vals, args.value, attribution.all_events);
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

struct Attempt {
    uint64_t count;  // 0: no attempt noted (a noted one has at least one step)
    uint32_t event;  // the event whose uuid it carries
};

struct Queued {
    double timestamp;
    uint32_t interval;
    uint32_t next;  // the entry behind it in its queue, or kNone
};

}  // namespace

// Working state of one breakdown value. A queue is a chain through `pool`
// from head to tail, valid only while its bit in `filled_bits` is set, so
// emptying it needs no more than clearing the bit.
//
// The oldest front is looked up for every event and after every removal, but
// it changes only when a queue fills, moves on or empties; so it is kept in
// `oldest` and worked out at those moments.
struct Vars {
    std::vector<Queued> pool;  // every entry queued for this value, in queueing order
    std::array<double, kMaxStep> front_timestamp{};
    std::array<double, kMaxStep> back_timestamp{};
    std::array<uint32_t, kMaxStep> head{};
    std::array<uint32_t, kMaxStep> tail{};
    std::array<uint64_t, 2> filled_bits{};  // a bit per queue
    uint64_t steps_entered = 0;             // filled queues
    size_t oldest = kMaxStep;               // what oldest_front() returns
    bool any_nan = false;                   // in the request's timestamps
    // By interval rank; between values every entry is empty again, so that
    // a value touches only the intervals of its own attempts.
    std::vector<Attempt> interval_best;
    std::vector<uint32_t> noted;     // ranks with an attempt, in the order first noted
    std::vector<uint32_t> reported;  // ranks with a record

    void reset(size_t intervals, bool nan_timestamps) {
        pool.clear();
        clear_queues();
        any_nan = nan_timestamps;
        if (interval_best.size() < intervals) interval_best.resize(intervals, Attempt{0, 0});
    }

    bool filled(size_t q) const { return filled_bits[q >> 6] >> (q & 63) & 1; }

    void note_attempt(uint32_t interval, uint64_t count, uint32_t event) {
        Attempt& best = interval_best[interval];
        if (best.count == 0) noted.push_back(interval);
        if (best.count < count) best = Attempt{count, event};
    }

    // The filled queue with the oldest front, the lowest step on ties; or
    // kMaxStep when every queue is empty.
    size_t oldest_front() const { return oldest; }

    uint32_t front_interval(size_t q) const { return pool[head[q]].interval; }

    void push_back(size_t q, double timestamp, uint32_t interval) {
        uint32_t at = static_cast<uint32_t>(pool.size());
        pool.push_back(Queued{timestamp, interval, kNone});
        back_timestamp[q] = timestamp;
        if (filled(q)) {
            pool[tail[q]].next = at;
            tail[q] = at;
            return;
        }
        head[q] = tail[q] = at;
        front_timestamp[q] = timestamp;
        filled_bits[q >> 6] |= uint64_t{1} << (q & 63);
        ++steps_entered;
        // Without NaN the search below picks the least (timestamp, step)
        // pair, so a new front need only be compared with the oldest.
        if (any_nan) oldest = search_oldest();
        else if (oldest == kMaxStep || timestamp < front_timestamp[oldest] ||
                 (timestamp == front_timestamp[oldest] && q < oldest))
            oldest = q;
    }

    void pop_front(size_t q) {
        uint32_t next = pool[head[q]].next;
        if (next == kNone) {
            filled_bits[q >> 6] &= ~(uint64_t{1} << (q & 63));
            --steps_entered;
        } else {
            head[q] = next;
            front_timestamp[q] = pool[next].timestamp;
        }
        oldest = search_oldest();
    }

    void clear_queues() {
        filled_bits = {0, 0};
        steps_entered = 0;
        oldest = kMaxStep;
    }

  private:
    // Visits the filled queues only.
    size_t search_oldest() const {
        size_t best = kMaxStep;
        for (size_t w = 0; w < 2; ++w) {
            for (uint64_t bits = filled_bits[w]; bits; bits &= bits - 1) {
                size_t q = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                if (best == kMaxStep || front_timestamp[q] < front_timestamp[best]) best = q;
            }
        }
        return best;
    }
};

namespace {

void compute(const Args& args, const Request& req, size_t value, Vars& vars, std::vector<ResultStruct>& out) {
    const bool all_events = args.breakdown_attribution_type.all_events;
    const uint32_t* begin = req.all.data();
    const uint32_t* end = begin + req.events.size();
    if (all_events) {
        const std::span<const uint32_t> own = req.classes.events_of(value);
        begin = own.data();
        end = begin + own.size();
    }
    if (begin == end) return;  // no candidate events, no records

    const uint64_t n = args.num_steps;
    const double window = static_cast<double>(args.conversion_window_limit);
    // Classes are worked out only when something reads them.
    const std::optional<uint64_t>& step = args.breakdown_attribution_type.breakdown_step;
    const int32_t own_class = all_events || step ? req.classes.of_value(value) : ValueClasses::kNoClass;
    const bool has_step = step.has_value();
    const uint64_t breakdown_step = step.value_or(0);
    vars.reset(req.intervals.size(), req.any_nan);

    for (const uint32_t* it = begin; it != end; ++it) {
        const uint32_t i = *it;
        const CompactEvent& e = req.events[i];

        // Expire entries that left the window, and everything while all steps
        // are entered until one step has no entry left.
        for (size_t q; (q = vars.oldest_front()) != kMaxStep;) {
            if (vars.steps_entered < n && e.timestamp <= vars.front_timestamp[q] + window) break;
            vars.note_attempt(vars.front_interval(q), vars.steps_entered, i);
            vars.pop_front(q);
        }

        if (e.exclusion) {
            vars.clear_queues();
            continue;
        }
        // The step whose newest entry is oldest (an empty queue counts as 0).
        // Most events name one step, which needs no comparing.
        size_t chosen = kMaxStep;
        if (e.steps_end - e.steps_at == 1) {
            chosen = req.steps[e.steps_at];
        } else {
            double chosen_key = 0.0;
            for (uint32_t s = e.steps_at; s < e.steps_end; ++s) {
                size_t q = req.steps[s];
                double key = vars.filled(q) ? vars.back_timestamp[q] : 0.0;
                if (chosen == kMaxStep || key < chosen_key) {
                    chosen = q;
                    chosen_key = key;
                }
            }
        }
        // Classes exist only with a step to check them at.
        const bool dropped = has_step && vars.steps_entered == breakdown_step && req.classes.of_event(i) != own_class;
        if (chosen != kMaxStep && !dropped) vars.push_back(chosen, e.timestamp, e.interval);
    }

    // The final flush, noted with the last candidate event.
    const uint32_t last = end[-1];
    for (size_t q; (q = vars.oldest_front()) != kMaxStep;) {
        vars.note_attempt(vars.front_interval(q), vars.steps_entered, last);
        vars.pop_front(q);
    }

    // The reported intervals in rank order, gathered without a branch per
    // interval: the few noted ones, then sorted, or every rank in turn when
    // the value noted a good part of them.
    std::vector<uint32_t>& reported = vars.reported;
    size_t count = 0;
    const uint64_t from_step = std::max<uint64_t>(args.from_step, 1);  // 0: nothing noted
    auto gather = [&](uint32_t r) {
        reported[count] = r;
        count += vars.interval_best[r].count >= from_step;
    };
    const size_t intervals = req.intervals.size();
    if (vars.noted.size() * 8 < intervals) {
        reported.resize(vars.noted.size());
        for (uint32_t r : vars.noted) gather(r);
        std::sort(reported.begin(), reported.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
        reported.resize(intervals);
        for (uint32_t r = 0; r < intervals; ++r) gather(r);
    }
    const PropVal& b = args.prop_vals[value];
    // Filled in place: a finished record moved in costs a second breakdown copy.
    for (size_t k = 0; k < count; ++k) {
        const Attempt& attempt = vars.interval_best[reported[k]];
        ResultStruct& res = out.emplace_back();
        res.interval_start = req.intervals[reported[k]];
        res.outcome = static_cast<int8_t>(attempt.count >= args.to_step ? 1 : -1);
        res.breakdown = b;
        res.uuid = args.value[attempt.event].uuid;
    }
    for (uint32_t r : vars.noted) vars.interval_best[r] = Attempt{0, 0};
    vars.noted.clear();
}

}  // namespace

struct Funnel::State {
    Request request;
    Vars vars;
    trends::ClassRecords by_class;
};

void Funnel::calculate_funnel_from_user_events(const Args& args, std::vector<ResultStruct>& out) {
    if (args.prop_vals.empty() || args.value.empty()) return;
    State& st = state_.get();
    st.request.build(args);
    auto run = [&](size_t value) { compute(args, st.request, value, st.vars, out); };
    if (!args.breakdown_attribution_type.reads_event_breakdowns() ||
        !ValueClasses::worth_sharing(args.prop_vals.size())) {
        for (size_t value = 0; value < args.prop_vals.size(); ++value) run(value);
        return;
    }
    st.by_class.start(std::max(args.prop_vals.size(), args.value.size()));
    for (size_t value = 0; value < args.prop_vals.size(); ++value)
        st.by_class.run(st.request.classes.of_value(value), args.prop_vals[value], out, [&] { run(value); });
}

}  // namespace funnels::unordered_trends

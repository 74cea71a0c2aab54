// The ordered step funnel (plain and strict).
#include <algorithm>
#include <cstddef>
#include <exception>
#include <span>
#include <string>

#include "fatal.h"
#include "steps.h"

namespace funnels::steps {
namespace {

// Step numbers are signed 8-bit, so no event can name a step above 127:
// state beyond it would always stay at its default.
constexpr uint64_t kHighestStep = 127;
// Collected UUIDs per step, not counting the path's own one put first.
constexpr size_t kUuidsPerStep = 9;

void reset_entry(EnteredTimestamp& e) {
    e.timestamp = 0.0;
    e.excluded = false;
    e.timings.clear();
    e.uuids.clear();
}

// An event of a run with differing step lists, cut down to one step.
struct StepCopy {
    const Event* event;
    int8_t step;
};

// Per-request settings the funnel reads while handling events.
struct Settings {
    double window;
    size_t steps;  // highest step with state: num_steps capped at kHighestStep
    uint64_t num_steps;
    bool strict;
    bool all_events;
    std::optional<uint64_t> breakdown_step;
};

// The state of one breakdown value. Kept per thread and reused, so that the
// vectors keep their capacity across breakdown values and lines.
struct OrderedState {
    std::vector<EnteredTimestamp> entered;  // index = step number, 0 = entry point
    size_t max_step = 0;
    EnteredTimestamp max_entry;
    std::vector<std::vector<Uuid>> step_uuids;
    std::vector<const Event*> selected;
    std::vector<StepCopy> copies;

    void start(const Settings& s) {
        entered.resize(s.steps + 1);
        for (auto& e : entered) reset_entry(e);
        max_step = 0;
        reset_entry(max_entry);
        step_uuids.resize(s.steps);
        for (auto& l : step_uuids) l.clear();
    }
};

// `path` becomes `from` followed by the event.
void extend_path(EnteredTimestamp& path, const EnteredTimestamp& from, const Event& event) {
    path.timestamp = from.timestamp;
    path.excluded = from.excluded;
    path.timings.assign(from.timings.begin(), from.timings.end());
    path.timings.push_back(event.timestamp);
    path.uuids.assign(from.uuids.begin(), from.uuids.end());
    path.uuids.push_back(event.uuid);
}

void process_event(const Settings& s, OrderedState& st, const Event& event, std::span<const int8_t> steps,
                   const PropVal& value, bool is_copy) {
    for (size_t n = steps.size(); n-- > 0;) {
        const int step = steps[n];
        const size_t k = static_cast<size_t>(step < 0 ? -step : step);
        // Values outside the per-step state are ignored rather than trusted.
        if (k == 0 || k > s.steps) continue;

        EnteredTimestamp& prev = st.entered[k - 1];
        EnteredTimestamp& cur = st.entered[k];
        const bool in_window = prev.timestamp != 0.0 && event.timestamp - prev.timestamp <= s.window;
        const bool already_reached = cur.timestamp == prev.timestamp;
        if (!in_window || already_reached) continue;

        if (step < 0) {
            if (prev.excluded) continue;
            prev.excluded = true;
            if (st.max_step == k - 1 && event.timestamp - st.max_entry.timestamp <= s.window)
                st.max_entry.excluded = true;
            continue;
        }

        if (s.breakdown_step && *s.breakdown_step == k - 1 && !(event.breakdown == value)) continue;
        // Within a run one event cannot serve two consecutive steps.
        if (is_copy && std::find(prev.uuids.begin(), prev.uuids.end(), event.uuid) != prev.uuids.end()) continue;

        // The path extended by this event is built where it is kept. An
        // excluded path does not advance, but still counts for max_step.
        const bool furthest = k > st.max_step || (k == st.max_step && st.max_entry.excluded);
        if (!prev.excluded) {
            extend_path(cur, prev, event);
            if (st.step_uuids[k - 1].size() < kUuidsPerStep) st.step_uuids[k - 1].push_back(event.uuid);
            if (furthest) st.max_entry = cur;
        } else if (furthest) {
            extend_path(st.max_entry, prev, event);
        }
        if (furthest) st.max_step = k;
    }
}

// In strict ordering an event handled alone breaks every path whose next
// step it does not match.
void strict_reset(const Settings& s, OrderedState& st, const Event& event) {
    if (!s.strict) return;
    // A bit per step: zeroing a byte array for every event costs more.
    uint64_t listed[2] = {0, 0};
    for (int8_t step : event.steps)
        if (step > 0) listed[step >> 6] |= uint64_t{1} << (step & 63);
    for (size_t i = 1; i <= s.steps; ++i)
        if (!(listed[i >> 6] >> (i & 63) & 1)) reset_entry(st.entered[i]);
}

void handle_run(const Settings& s, OrderedState& st, std::span<const Event* const> run, const PropVal& value) {
    EnteredTimestamp& entry = st.entered[0];
    reset_entry(entry);
    entry.timestamp = run.front()->timestamp;

    const auto& first_steps = run.front()->steps;
    const bool identical = std::all_of(run.begin() + 1, run.end(),
                                       [&](const Event* e) { return e->steps == first_steps; });
    if (identical) {
        for (const Event* e : run) {
            process_event(s, st, *e, e->steps, value, false);
            strict_reset(s, st, *e);
        }
        return;
    }

    st.copies.clear();
    for (const Event* e : run)
        for (int8_t step : e->steps)
            if (step > 0) st.copies.push_back({e, step});
    std::stable_sort(st.copies.begin(), st.copies.end(),
                     [](const StepCopy& a, const StepCopy& b) { return a.step < b.step; });
    for (const StepCopy& c : st.copies) process_event(s, st, *c.event, std::span<const int8_t>(&c.step, 1), value, true);
}

void build_result(const Settings& s, OrderedState& st, const PropVal& value, Result& r) {
    r.breakdown = value;
    r.step_times.clear();
    if (st.max_entry.excluded) {
        r.reached_step = -1;
        r.step_uuids.clear();
        return;
    }
    const EnteredTimestamp& path = st.max_entry;
    const size_t m = std::min(st.max_step, path.uuids.size());
    r.reached_step = static_cast<int8_t>(static_cast<int>(st.max_step) - 1);
    for (size_t i = 1; i < path.timings.size(); ++i) r.step_times.push_back(path.timings[i] - path.timings[i - 1]);
    try {
        r.step_uuids.resize(s.num_steps);
    } catch (const std::exception&) {  // length_error or bad_alloc
        // A failure stops the filter with a diagnostic, not an abort.
        fatal("num_steps " + std::to_string(s.num_steps) + " is too large: its step lists do not fit in memory");
    }
    for (size_t i = 0; i < r.step_uuids.size(); ++i) {
        auto& list = r.step_uuids[i];
        list.clear();
        if (i >= s.steps) continue;
        if (i < m) list.push_back(path.uuids[i]);
        list.insert(list.end(), st.step_uuids[i].begin(), st.step_uuids[i].end());
    }
}

}  // namespace

void AggregateFunnelRow::calculate_funnel_from_user_events(const Args& args) {
    Settings s;
    s.window = static_cast<double>(args.conversion_window_limit);
    s.num_steps = args.num_steps;
    s.steps = static_cast<size_t>(std::min(args.num_steps, kHighestStep));
    s.strict = args.funnel_order_type == "strict";
    s.all_events = args.breakdown_attribution_type == "all_events";
    s.breakdown_step = breakdown_step;

    thread_local OrderedState st;
    results.reserve(results.size() + args.prop_vals.size());

    for (const PropVal& value : args.prop_vals) {
        st.start(s);
        st.selected.clear();
        for (const Event& e : args.value)
            if (!s.all_events || e.breakdown == value) st.selected.push_back(&e);

        const std::span<const Event* const> events(st.selected);
        for (size_t begin = 0; begin < events.size();) {
            size_t end = begin + 1;
            while (end < events.size() && events[end]->timestamp == events[begin]->timestamp) ++end;
            handle_run(s, st, events.subspan(begin, end - begin), value);
            begin = end;
            // The pass ends once a path has reached the last step; later events are not looked at.
            if (args.num_steps <= kHighestStep && st.entered[s.steps].timestamp > 0.0) break;
        }
        build_result(s, st, value, next_result(results));
    }
}

}  // namespace funnels::steps

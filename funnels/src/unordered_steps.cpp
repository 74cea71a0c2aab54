// The unordered step funnel: distinct steps completed in any order inside
// one conversion window.
#include "unordered_steps.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "step_queue.h"

namespace funnels::unordered_steps {

namespace {

// Step numbers are signed 8-bit: no event can name a queue above 127.
constexpr uint64_t kHighestStep = 127;

// Only the time and id of a queued event are read later.
struct QueuedEvent {
    double timestamp;
    Uuid uuid;
};

using StepQueue = funnels::StepQueue<QueuedEvent>;

// Working state of one breakdown value.
struct Vars {
    std::vector<StepQueue> step_queues;
    uint64_t steps_entered = 0;  // number of non-empty queues
    std::pair<uint64_t, steps::EnteredTimestamp> max_step;

    void start(size_t queues) {
        step_queues.resize(queues);
        for (auto& q : step_queues) q.clear();
        steps_entered = 0;
        max_step.first = 0;
        auto& rec = max_step.second;
        rec.timestamp = 0.0;
        rec.excluded = false;
        rec.timings.clear();
        rec.uuids.clear();
    }

    // The oldest entry of every entered step, in time order (step order on ties).
    void record_best() {
        auto& rec = max_step.second;
        rec.timings.clear();
        rec.uuids.clear();
        for (const StepQueue& q : step_queues) {
            if (q.empty()) continue;
            // Insertion keeps equal times in step order; there are at most 127.
            const QueuedEvent& f = q.front();
            size_t pos = rec.timings.size();
            while (pos > 0 && rec.timings[pos - 1] > f.timestamp) --pos;
            rec.timings.insert(rec.timings.begin() + static_cast<std::ptrdiff_t>(pos), f.timestamp);
            rec.uuids.insert(rec.uuids.begin() + static_cast<std::ptrdiff_t>(pos), f.uuid);
        }
        max_step.first = steps_entered;
    }
};

struct Workspace {
    Vars vars;
    std::vector<const steps::Event*> candidates;
};

void build_result(const Vars& v, const PropVal& value, steps::Result& r) {
    r.breakdown = value;
    r.reached_step = static_cast<int8_t>(static_cast<int>(v.max_step.first) - 1);
    const auto& rec = v.max_step.second;
    r.step_times.clear();
    for (size_t i = 1; i < rec.timings.size(); ++i) r.step_times.push_back(rec.timings[i] - rec.timings[i - 1]);
    r.step_uuids.resize(rec.uuids.size());
    for (size_t i = 0; i < rec.uuids.size(); ++i) r.step_uuids[i].assign(1, rec.uuids[i]);
}

}  // namespace

void calculate_funnel_from_user_events(steps::AggregateFunnelRow& row, const steps::Args& args) {
    const uint64_t n = args.num_steps;
    const size_t queues = static_cast<size_t>(std::min(n, kHighestStep));
    const double window = static_cast<double>(args.conversion_window_limit);
    const bool all_events = args.breakdown_attribution_type == "all_events";
    const std::optional<uint64_t> breakdown_step = row.breakdown_step;

    thread_local Workspace ws;
    Vars& v = ws.vars;
    row.results.reserve(row.results.size() + args.prop_vals.size());

    for (const PropVal& value : args.prop_vals) {
        v.start(queues);
        ws.candidates.clear();
        for (const steps::Event& e : args.value)
            if (!all_events || e.breakdown == value) ws.candidates.push_back(&e);

        for (size_t i = 0; i < ws.candidates.size(); ++i) {
            const steps::Event& e = *ws.candidates[i];

            // Drop entries that fell out of the window; once every step is
            // entered, drop the oldest until one step is missing again.
            for (;;) {
                StepQueue* oldest = nullptr;
                for (StepQueue& q : v.step_queues)
                    if (!q.empty() && (!oldest || q.front().timestamp < oldest->front().timestamp)) oldest = &q;
                if (!oldest) break;
                if (v.steps_entered < n && oldest->front().timestamp + window >= e.timestamp) break;
                if (v.steps_entered > v.max_step.first) v.record_best();
                oldest->pop_front();
                if (oldest->empty()) --v.steps_entered;
            }

            const bool exclusion = std::none_of(e.steps.begin(), e.steps.end(), [](int8_t s) { return s >= 0; });
            if (exclusion) {
                for (StepQueue& q : v.step_queues) q.clear();
                v.steps_entered = 0;
            } else {
                // The step whose newest entry is oldest (an empty queue counts
                // as time 0); the first listed wins ties.
                StepQueue* chosen = nullptr;
                double chosen_key = 0.0;
                for (int8_t s : e.steps) {
                    // Values naming no queue are skipped rather than trusted.
                    if (s < 1 || static_cast<size_t>(s) > queues) continue;
                    StepQueue& q = v.step_queues[static_cast<size_t>(s) - 1];
                    const double key = q.empty() ? 0.0 : q.back().timestamp;
                    if (!chosen || key < chosen_key) {
                        chosen = &q;
                        chosen_key = key;
                    }
                }
                const bool dropped = breakdown_step && v.steps_entered == *breakdown_step && !(e.breakdown == value);
                if (chosen && !dropped) {
                    if (chosen->empty()) ++v.steps_entered;
                    chosen->push_back({e.timestamp, e.uuid});
                }
            }

            if (v.max_step.first == n) break;
            if (i + 1 == ws.candidates.size() && v.steps_entered > v.max_step.first) v.record_best();
        }
        build_result(v, value, steps::next_result(row.results));
    }
}

}  // namespace funnels::unordered_steps

// The unordered trend funnel.
//
// A queued event is kept as its timestamp and interval start only: nothing
// else of it is read once it is queued (attempts are noted with the uuid of
// the event being processed), and events do not change during the request.
#include "unordered_trends.h"

#include <algorithm>

#include "step_queue.h"
#include "u64_map.h"

namespace funnels::unordered_trends {
namespace {

struct QueuedEvent {
    double timestamp;
    uint64_t interval_start;
};

using StepQueue = funnels::StepQueue<QueuedEvent>;

struct Attempt {
    uint64_t count;
    Uuid uuid;
};

// A step list can name at most this many queues.
constexpr uint64_t kMaxStep = 127;

}  // namespace

// Working state of one breakdown value.
struct Vars {
    std::vector<StepQueue> step_queues;
    U64Map<Attempt> interval_best;
    uint64_t steps_entered = 0;
    std::vector<std::pair<uint64_t, Attempt>> records;  // reported attempts, sorted

    void reset(size_t queues) {
        step_queues.resize(queues);
        for (StepQueue& q : step_queues) q.clear();
        interval_best.clear();
        steps_entered = 0;
    }

    void note_attempt(uint64_t interval_start, uint64_t count, const Uuid& uuid) {
        auto [best, added] = interval_best.try_emplace(interval_start, Attempt{count, uuid});
        if (!added && best->count < count) *best = Attempt{count, uuid};
    }

    // The non-empty queue with the oldest front, the lowest step on ties; or
    // step_queues.size() when every queue is empty.
    size_t oldest_front() const {
        size_t best = step_queues.size();
        for (size_t q = 0; q < step_queues.size(); ++q) {
            if (step_queues[q].empty()) continue;
            if (best == step_queues.size() || step_queues[q].front().timestamp < step_queues[best].front().timestamp)
                best = q;
        }
        return best;
    }

    void pop_front(size_t q) {
        step_queues[q].pop_front();
        if (step_queues[q].empty()) --steps_entered;
    }
};

namespace {

using trends::Args;
using trends::Event;
using trends::ResultStruct;

void compute(const trends::AggregateFunnelRow& row, const Args& args, const PropVal& b, Vars& vars,
             std::vector<ResultStruct>& out) {
    const uint64_t n = args.num_steps;
    // Values above 127 cannot occur in a step list, so neither can their queues.
    const size_t queues = static_cast<size_t>(std::min(n, kMaxStep));
    const double window = static_cast<double>(args.conversion_window_limit);
    const bool all_events = args.breakdown_attribution_type == "all_events";
    vars.reset(queues);

    auto candidate = [&](const Event& e) { return !all_events || e.breakdown == b; };
    size_t last = args.value.size();
    for (size_t i = args.value.size(); i-- > 0;) {
        if (candidate(args.value[i])) {
            last = i;
            break;
        }
    }
    if (last == args.value.size()) return;  // no candidate events, no records

    for (size_t i = 0; i <= last; ++i) {
        const Event& e = args.value[i];
        if (!candidate(e)) continue;

        // Expire entries that left the window, and everything while all steps
        // are entered until one step has no entry left.
        for (;;) {
            size_t q = vars.oldest_front();
            if (q == queues) break;
            if (vars.steps_entered < n && e.timestamp <= vars.step_queues[q].front().timestamp + window) break;
            vars.note_attempt(vars.step_queues[q].front().interval_start, vars.steps_entered, e.uuid);
            vars.pop_front(q);
        }

        bool exclusion = std::none_of(e.steps.begin(), e.steps.end(), [](int8_t s) { return s >= 0; });
        if (exclusion) {
            for (StepQueue& q : vars.step_queues) q.clear();
            vars.steps_entered = 0;
        } else {
            // The step whose newest entry is oldest (an empty queue counts as 0);
            // values naming no queue are passed over.
            size_t chosen = queues;
            double chosen_key = 0.0;
            for (int8_t s : e.steps) {
                if (s < 1 || static_cast<uint64_t>(s) > queues) continue;
                size_t q = static_cast<size_t>(s) - 1;
                double key = vars.step_queues[q].empty() ? 0.0 : vars.step_queues[q].back().timestamp;
                if (chosen == queues || key < chosen_key) {
                    chosen = q;
                    chosen_key = key;
                }
            }
            bool dropped = row.breakdown_step && vars.steps_entered == *row.breakdown_step && !(e.breakdown == b);
            if (chosen != queues && !dropped) {
                if (vars.step_queues[chosen].empty()) ++vars.steps_entered;
                vars.step_queues[chosen].push_back(QueuedEvent{e.timestamp, e.interval_start});
            }
        }

        if (i == last) {
            for (size_t q; (q = vars.oldest_front()) != queues;) {
                vars.note_attempt(vars.step_queues[q].front().interval_start, vars.steps_entered, e.uuid);
                vars.pop_front(q);
            }
        }
    }

    std::vector<std::pair<uint64_t, Attempt>>& records = vars.records;
    records.clear();
    vars.interval_best.for_each([&](uint64_t interval, const Attempt& attempt) {
        if (attempt.count >= args.from_step) records.emplace_back(interval, attempt);
    });
    std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [interval, attempt] : records)
        out.push_back(ResultStruct{interval, static_cast<int8_t>(attempt.count >= args.to_step ? 1 : -1), b, attempt.uuid});
}

}  // namespace

std::vector<trends::ResultStruct> calculate_funnel_from_user_events(const trends::AggregateFunnelRow& row,
                                                                    const trends::Args& args) {
    std::vector<ResultStruct> out;
    calculate_funnel_from_user_events(row, args, out);
    return out;
}

void calculate_funnel_from_user_events(const trends::AggregateFunnelRow& row, const trends::Args& args,
                                       std::vector<trends::ResultStruct>& out) {
    // Kept per thread so that its queues and tables keep their storage.
    thread_local Vars vars;
    for (const PropVal& b : args.prop_vals) compute(row, args, b, vars, out);
}

}  // namespace funnels::unordered_trends

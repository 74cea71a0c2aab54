#include "trends_request.h"

#include <algorithm>
#include <string>

#include "json_writer.h"
#include "record_reader.h"
#include "request_fields.h"
#include "requests.h"

namespace funnels::trends {

namespace {

constexpr std::array<std::string_view, 8> kArgsFields = {
    "from_step",         "to_step",   "num_steps", "conversion_window_limit", "breakdown_attribution_type",
    "funnel_order_type", "prop_vals", "value"};
constexpr std::array<std::string_view, 5> kEventFields = {"timestamp", "interval_start", "uuid", "breakdown", "steps"};

void read_interval_start(json::Reader& r, uint64_t& out) {
    if (r.read_digit_string(out)) return;
    std::string_view text = r.read_string_view("a string");
    std::string error;
    if (!parse_unsigned_text(text, out, error)) r.fail_after(error);
}

constexpr std::array<std::string_view, 8> kArgsKeys = {"\"from_step\":",
                                                       ",\"to_step\":",
                                                       ",\"num_steps\":",
                                                       ",\"conversion_window_limit\":",
                                                       ",\"breakdown_attribution_type\":",
                                                       ",\"funnel_order_type\":",
                                                       ",\"prop_vals\":",
                                                       ",\"value\":"};
constexpr std::array<std::string_view, 5> kEventKeys = {
    "\"timestamp\":", ",\"interval_start\":", ",\"uuid\":", ",\"breakdown\":", ",\"steps\":"};

void read_event(json::Reader& r, Event& e, bool keep_breakdown) {
    auto read_field = [&](size_t field) {
        switch (field) {
            case 0: e.timestamp = r.read_f64(); break;
            case 1: read_interval_start(r, e.interval_start); break;
            case 2: read_uuid(r, e.uuid); break;
            case 3: keep_breakdown ? read_prop_val(r, e.breakdown) : check_prop_val(r, e.breakdown); break;
            default: read_step_list(r, e.steps);
        }
    };
    if (!read_compact_record(r, kEventKeys, read_field)) read_record(r, kEventFields, "Event", read_field);
}

}  // namespace

DecodeNotes decode_args(std::string_view line, Args& args, std::vector<Event>& spare_events) {
    // from_step and to_step come before the fields the modes share.
    auto read_own = [&](json::Reader& r, size_t field) { (field == 0 ? args.from_step : args.to_step) = r.read_u64(); };
    return decode_request(line, args, spare_events, kArgsFields, kArgsKeys, read_own,
                          [](json::Reader& r, Event& e, bool keep_breakdown) { read_event(r, e, keep_breakdown); });
}

std::optional<std::string> find_invalid_step(const Args& args, const DecodeNotes& notes) {
    // A to_step beyond the funnel is reported before any event's step.
    if (args.funnel_order_type != FunnelOrder::Unordered && args.to_step > args.num_steps)
        return "Invalid JSON input: to_step " + std::to_string(args.to_step) +
               " names no step of the funnel (num_steps " + std::to_string(args.num_steps) + ")";
    return find_invalid_event_step(args, notes);
}

namespace {

// Writes the records at the end of `out`, each under `name` or, without one,
// under its own breakdown; with `name_at`, where each name begins (and in
// `name_size` its length).
void put_records(std::string& out, const std::vector<ResultStruct>& results, const PropVal* name,
                 std::vector<size_t>* name_at, size_t* name_size) {
    size_t room = 0;
    for (const ResultStruct& res : results)
        room += 6 + 2 * json::kMaxIntegerText + 38 + max_prop_val_text(name ? *name : res.breakdown);
    // Sized once, then written without per-byte capacity checks.
    const size_t at = out.size();
    out.resize(at + room);
    char* const base = out.data();
    char* p = base + at;
    // Records come grouped by breakdown value, and the same intervals recur:
    // the text of each is written once and copied from there while it repeats.
    const PropVal* breakdown = nullptr;
    size_t breakdown_at = 0, breakdown_size = 0;
    size_t interval_at = 0, interval_size = 0;
    uint64_t interval = 0;
    bool first = true;
    for (const ResultStruct& res : results) {
        const PropVal& v = name ? *name : res.breakdown;
        if (!first) *p++ = ',';
        *p++ = '[';
        if (first || res.interval_start != interval) {
            interval = res.interval_start;
            interval_at = static_cast<size_t>(p - base);
            p = json::put_u64(p, interval);
            interval_size = static_cast<size_t>(p - base) - interval_at;
        } else {
            p = std::copy_n(base + interval_at, interval_size, p);
        }
        first = false;
        *p++ = ',';
        p = json::put_i64(p, res.outcome);
        *p++ = ',';
        if (name_at) name_at->push_back(static_cast<size_t>(p - base));
        if (!breakdown || !(v == *breakdown)) {
            breakdown = &v;
            breakdown_at = static_cast<size_t>(p - base);
            p = put_prop_val(p, v);
            breakdown_size = static_cast<size_t>(p - base) - breakdown_at;
        } else {
            p = std::copy_n(base + breakdown_at, breakdown_size, p);
        }
        *p++ = ',';
        p = put_uuid(p, res.uuid);
        *p++ = ']';
    }
    if (name_size) *name_size = breakdown_size;
    out.resize(static_cast<size_t>(p - base));
}

// Appends the records of [from, to) of `out` again under `name`: the text
// between the names, at `name_at`, `name_size` bytes each, is copied as it is.
void copy_records(std::string& out, size_t from, size_t to, const std::vector<size_t>& name_at, size_t name_size,
                  const PropVal& name) {
    const size_t between = (to - from) - name_at.size() * name_size;
    const size_t at = out.size();
    out.resize(at + 1 + between + name_at.size() * max_prop_val_text(name));
    char* const base = out.data();
    char* p = base + at;
    *p++ = ',';
    const size_t name_here = static_cast<size_t>(p - base) + (name_at.front() - from);
    size_t size = 0;
    size_t last = from;
    for (size_t n : name_at) {
        p = std::copy(base + last, base + n, p);
        if (size == 0) {
            p = put_prop_val(p, name);
            size = static_cast<size_t>(p - base) - name_here;
        } else {
            p = std::copy_n(base + name_here, size, p);
        }
        last = n + name_size;
    }
    p = std::copy(base + last, base + to, p);
    out.resize(static_cast<size_t>(p - base));
}

}  // namespace

void append_output(std::string& out, const std::vector<ResultStruct>& results, const std::vector<PropVal>* names) {
    out.append("{\"result\":[");
    if (!names) {
        put_records(out, results, nullptr, nullptr, nullptr);
    } else if (!results.empty()) {
        // With `names`, the records are written once for each name: the
        // first time in full, then copied with the name put in.
        static std::vector<size_t> name_at;  // kept from line to line
        name_at.clear();
        const size_t from = out.size();
        size_t name_size = 0;
        put_records(out, results, &names->front(), &name_at, &name_size);
        const size_t to = out.size();
        for (size_t g = 1; g < names->size(); ++g) copy_records(out, from, to, name_at, name_size, (*names)[g]);
    }
    out.append("]}");
}

std::optional<std::string> process_line(std::string_view line, std::string& out, Workspace& ws) {
    return answer_request(line, out, ws);
}

}  // namespace funnels::trends

/*
 * Turns one steps request line into Args and its results into compact JSON text. A line enters
 * through process_line, which hands it with the workspace to answer_request; decode_args, the two
 * find_ checks and append_output are the steps-specific pieces of that flow. Decoding is driven by
 * tables of field names and key texts, whose positions select the field to read. append_output
 * tests no time itself, so results have to pass find_unwritable_result before they are written.
 */
#include "steps_request.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json_writer.h"
#include "record_reader.h"
#include "request_fields.h"
#include "requests.h"

namespace funnels {

namespace steps {

namespace {

// The order is shared with kArgsKeys: entry i of both tables must name the same field.
constexpr std::array<std::string_view, 6> kArgsFields = {
    "num_steps", "conversion_window_limit", "breakdown_attribution_type", "funnel_order_type", "prop_vals", "value"};
// Positions here and in kEventKeys are the case numbers in read_event, so all three change
// together.
constexpr std::array<std::string_view, 4> kEventFields = {"timestamp", "uuid", "breakdown", "steps"};

// Every key after the first carries its leading comma, so these texts match only fields in this
// order with no whitespace between them.
constexpr std::array<std::string_view, 6> kArgsKeys = {"\"num_steps\":",
                                                       ",\"conversion_window_limit\":",
                                                       ",\"breakdown_attribution_type\":",
                                                       ",\"funnel_order_type\":",
                                                       ",\"prop_vals\":",
                                                       ",\"value\":"};
constexpr std::array<std::string_view, 4> kEventKeys = {
    "\"timestamp\":", ",\"uuid\":", ",\"breakdown\":", ",\"steps\":"};

void read_event(json::Reader& r, Event& e, bool keep_breakdown) {
    auto read_field = [&](size_t field) {
        switch (field) {
            case 0: e.timestamp = r.read_f64(); break;
            case 1: read_uuid(r, e.uuid); break;
            case 2: keep_breakdown ? read_prop_val(r, e.breakdown) : check_prop_val(r, e.breakdown); break;
            default: read_step_list(r, e.steps);
        }
    };
    // The fixed key order is tried first; a record it does not accept goes to the reader that
    // works from field names.
    if (!read_compact_record(r, kEventKeys, read_field)) read_record(r, kEventFields, "Event", read_field);
}

}  // namespace

DecodeNotes decode_args(std::string_view line, Args& args, std::vector<Event>& spare_events) {
    // The empty callback stands where a mode reads fields of its own; steps mode has none besides
    // the shared ones.
    return decode_request(
        line, args, spare_events, kArgsFields, kArgsKeys, [](json::Reader&, size_t) {},
        [](json::Reader& r, Event& e, bool keep_breakdown) { read_event(r, e, keep_breakdown); });
}

std::optional<std::string> find_invalid_step(const Args& args, const DecodeNotes& notes) {
    return find_invalid_event_step(args, notes);
}

std::optional<std::string> find_unwritable_result(std::span<const Result> results) {
    for (size_t i = 0; i < results.size(); ++i) {
        const Buffer<double>& times = results[i].step_times;
        for (size_t k = 0; k < times.size(); ++k) {
            const double t = times[k];
            // Finite timestamps can still give such a time: 1e308 minus -1e308 overflows to inf.
            if (std::isfinite(t)) continue;
            return "Invalid JSON input: step_times[" + std::to_string(k) + "] of the result for prop_vals[" +
                   std::to_string(i) + "] is not finite (" +
                   (std::isnan(t) ? "nan"
                    : t < 0       ? "-inf"
                                  : "inf") +
                   "): its events' timestamps lie further apart than a double holds";
        }
    }
    return std::nullopt;
}

namespace {

// Times compare by their bits: 0.0 and -0.0 are equal doubles but print apart.
// The few times are compared in one pass without a library call.
bool same_times(const Buffer<double>& a, const Buffer<double>& b) {
    // Must come first, since the loop below indexes b by a's size.
    if (a.size() != b.size()) return false;
    uint64_t diff = 0;
    // XOR leaves a bit set wherever two times differ, and OR gathers them: 0.0 against -0.0 leaves
    // the sign bit.
    for (size_t i = 0; i < a.size(); ++i) diff |= std::bit_cast<uint64_t>(a[i]) ^ std::bit_cast<uint64_t>(b[i]);
    return diff == 0;
}

// The breakdown is left out because each entry writes its own. step_ends matters even when the ids
// agree: three ids with ends {1,3} and {2,3} print as different lists.
bool same_path(const Result& a, const Result& b) {
    return a.reached_step == b.reached_step && same_times(a.step_times, b.step_times) && a.step_ends == b.step_ends &&
           a.uuids == b.uuids;
}

// Room for put_path: a list of n ids takes at most 2 + 39 n bytes.
size_t path_text(const Result& res) {
    // Each time has room for a comma, each step for two brackets and a comma, each id for 36
    // characters, two quotes and a comma.
    return 6 + res.step_times.size() * (json::kMaxDoubleText + 1) + res.step_count() * 3 + res.uuids.size() * 39;
}

// The result's times and ids: [times],[[ids],...]
char* put_path(char* p, const Result& res) {
    p = json::put_array(p, res.step_times, [](char* q, double t) { return json::put_double(q, t); });
    *p++ = ',';
    return json::put_array_of(p, res.step_count(),
                              [&](char* q, size_t k) { return put_uuid_list(q, res.step_uuids(k)); });
}

}  // namespace

// Sized once for the whole answer, then written without per-byte capacity
// checks: at a few events per line the answer costs as much as the funnel.
void append_output(std::string& out, std::span<const Result> results, const std::vector<PropVal>* names) {
    constexpr std::string_view head = "{\"result\":[";
    // Shared but empty results give no entries, which also keeps result_of from calling front() on
    // an empty span.
    const size_t entries = names ? (results.empty() ? 0 : names->size()) : results.size();
    auto result_of = [&](size_t i) -> const Result& { return names ? results.front() : results[i]; };
    auto name_of = [&](size_t i) -> const PropVal& { return names ? (*names)[i] : results[i].breakdown; };

    size_t room = head.size() + 2;
    // This 4 and path_text's 6 cover ten bytes of punctuation: a separator, two brackets and two
    // commas around the entry, and five in the path's outer frame.
    for (size_t i = 0; i < entries; ++i) room += 4 + json::kMaxIntegerText + max_prop_val_text(name_of(i));
    if (names) {
        if (entries) room += entries * path_text(results.front());
    } else {
        for (const Result& res : results) room += path_text(res);
    }
    const size_t at = out.size();
    out.resize(at + room);
    // Taken after the resize, which may move the storage; nothing resizes again until the text is
    // complete, so base and p stay valid.
    char* const base = out.data();
    char* p = std::copy(head.begin(), head.end(), base + at);
    // Where the previous entry's path was written.
    size_t path_at = 0, path_size = 0;
    for (size_t i = 0; i < entries; ++i) {
        const Result& res = result_of(i);
        if (i) *p++ = ',';
        *p++ = '[';
        p = json::put_i64(p, res.reached_step);
        *p++ = ',';
        p = put_prop_val(p, name_of(i));
        *p++ = ',';
        // A path already written (a shared result, or values that ended alike) is copied.
        if (i && (names || same_path(res, results[i - 1]))) {
            // path_at stays on the first path of a run. Only neighbours are compared, so paths A,
            // A, B, A are written, copied, written, written.
            p = std::copy_n(base + path_at, path_size, p);
        } else {
            path_at = static_cast<size_t>(p - base);
            p = put_path(p, res);
            path_size = static_cast<size_t>(p - base) - path_at;
        }
        *p++ = ']';
    }
    *p++ = ']';
    *p++ = '}';
    // Cuts off the room that the upper bounds reserved but the text did not use.
    out.resize(static_cast<size_t>(p - base));
}

std::optional<std::string> process_line(std::string_view line, std::string& out, Workspace& ws) {
    return answer_request(line, out, ws);
}

}  // namespace steps
}  // namespace funnels

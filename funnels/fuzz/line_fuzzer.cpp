// Feeds one fuzz input to a mode as the filter would: split into lines at
// "\n", one trailing "\r" dropped, each line decoded, computed and written
// until the first line that is refused. Beyond the sanitizers it checks that
// every answer is one JSON document of the answer's shape, that a refusal
// carries the decoding diagnostic, and that answering the same line again
// (on storage reused from the first pass) gives the same bytes. The answer
// writer is also given the input's first eight bytes as a double.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json_reader.h"
#include "json_writer.h"
#include "steps_request.h"
#include "trends_request.h"

namespace {

#if defined(FUZZ_MODE_trends)
constexpr bool kTrends = true;
#else
constexpr bool kTrends = false;
#endif

[[noreturn]] void finding(const char* what, std::string_view line, std::string_view detail) {
    std::fprintf(stderr, "FUZZ FINDING: %s\nline: %.*s\ndetail: %.*s\n", what, static_cast<int>(line.size()),
                 line.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The ordered step funnel writes num_steps lists per breakdown value, as it
// must; a request asking for billions of them is an allocation test of the
// machine, not of the code, so such lines are passed over.
bool within_output_budget(std::string_view line) {
    if constexpr (kTrends) {
        return true;
    } else {
        static funnels::steps::Args args;
        static std::vector<funnels::steps::Event> spare;
        try {
            funnels::steps::decode_args(line, args, spare);
        } catch (const funnels::json::JsonError&) {
            return true;
        }
        if (args.funnel_order_type == funnels::FunnelOrder::Unordered) return true;
        const uint64_t values = args.prop_vals.empty() ? 1 : args.prop_vals.size();
        return args.num_steps <= (uint64_t{1} << 20) / values;
    }
}

// One workspace for the whole run, as the filter keeps one for its life.
std::optional<std::string> answer(std::string_view line, std::string& out) {
    out.clear();
    if constexpr (kTrends) {
        static funnels::trends::Workspace workspace;
        return funnels::trends::process_line(line, out, workspace);
    } else {
        static funnels::steps::Workspace workspace;
        return funnels::steps::process_line(line, out, workspace);
    }
}

void check_answer(std::string_view line, const std::string& out) {
    static simdjson::dom::parser parser;
    simdjson::padded_string padded(out);
    simdjson::dom::element doc;
    if (auto error = parser.parse(padded).get(doc)) finding("answer is not JSON", line, out);
    simdjson::dom::object object;
    simdjson::dom::array results;
    if (doc.get_object().get(object) || object.size() != 1 || object["result"].get_array().get(results))
        finding("answer is not {\"result\":[...]}", line, out);
    for (simdjson::dom::element record : results) {
        simdjson::dom::array fields;
        if (record.get_array().get(fields) || fields.size() != 4) finding("record is not four values", line, out);
    }
}

// The answer writer on the double the input's first eight bytes spell: it
// reads back bit for bit, plain from 1e-5 up to 1e16 (whole values with
// ".0"), in exponent form beyond, null when not finite.
void check_double(const uint8_t* data, size_t size) {
    if (size < sizeof(double)) return;
    double value;
    std::memcpy(&value, data, sizeof value);
    std::string text;
    funnels::json::append_double(text, value);
    if (!std::isfinite(value)) {
        if (text != "null") finding("non-finite double not written as null", text, text);
        return;
    }
    const double back = std::strtod(text.c_str(), nullptr);
    if (std::memcmp(&back, &value, sizeof value) != 0) finding("double does not read back", text, text);
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    const bool exponent = text.find('e') != std::string::npos;
    if (plain == exponent || text.find('+') != std::string::npos || (plain && text.find('.') == std::string::npos))
        finding("double in the wrong form", text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_double(data, size);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string first, second;
    while (!input.empty()) {
        size_t nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!within_output_budget(line)) return 0;

        std::optional<std::string> refused = answer(line, first);
        if (refused) {
            if (refused->rfind("Invalid JSON input", 0) != 0) finding("refusal without the diagnostic", line, *refused);
            if (!first.empty()) finding("refused line left an answer", line, first);
            return 0;  // the filter stops here
        }
        check_answer(line, first);
        if (answer(line, second) || second != first) finding("same line, different answer", line, second);
    }
    return 0;
}

// Trends mode's request line: its decoding, the choice of funnel, and the
// answer (the flow itself is requests.h's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trends.h"
#include "unordered_trends.h"

namespace funnels::trends {

// What trends mode keeps from one line to the next: storage only, every part
// overwritten by the next request. The frame owns it and passes it to each
// line; a fresh one in its place gives all of it back.
struct Workspace {
    Args args;
    std::vector<Event> spare_events;     // events of a longer line, with their storage
    std::vector<PropVal> parked_values;  // prop_vals while its values share one answer
    std::vector<ResultStruct> results;
    OrderedFunnel ordered;
    unordered_trends::Funnel unordered;
};

// As in steps mode (steps_request.h).
void decode_args(std::string_view line, Args& args, std::vector<Event>& spare_events);
std::optional<std::string> find_invalid_step(const Args& args);
void compute_results(Workspace& ws);
// With `names`, `results` holds the records that all those values share,
// written once under each name.
void append_output(std::string& out, const std::vector<ResultStruct>& results,
                   const std::vector<PropVal>* names = nullptr);
std::optional<std::string> process_line(std::string_view line, std::string& out, Workspace& ws);

}  // namespace funnels::trends

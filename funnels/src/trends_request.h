// Trends mode's request line: its decoding, the choice of funnel, and the
// answer (the flow itself is requests.h's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_fields.h"
#include "requests.h"
#include "trends.h"
#include "unordered_trends.h"

namespace funnels::trends {

using Workspace = ModeWorkspace<Args, std::vector<ResultStruct>, OrderedFunnel, unordered_trends::Funnel>;

// As in steps mode (steps_request.h).
DecodeNotes decode_args(std::string_view line, Args& args, std::vector<Event>& spare_events);
std::optional<std::string> find_invalid_step(const Args& args, const DecodeNotes& notes);
// Nothing: every record of a trend is written as it is.
inline std::optional<std::string> find_unwritable_result(const std::vector<ResultStruct>&) { return std::nullopt; }
// With `names`, `results` holds the records that all those values share,
// written once under each name.
void append_output(std::string& out, const std::vector<ResultStruct>& results,
                   const std::vector<PropVal>* names = nullptr);
std::optional<std::string> process_line(std::string_view line, std::string& out, Workspace& ws);

}  // namespace funnels::trends

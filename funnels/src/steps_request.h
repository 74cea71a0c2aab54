// Steps mode's request line: its decoding, the choice of funnel, and the
// answer (the flow itself is requests.h's).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "request_fields.h"
#include "requests.h"
#include "steps.h"
#include "unordered_steps.h"

namespace funnels::steps {

using Workspace = ModeWorkspace<Args, ResultList, OrderedFunnel, unordered_steps::Funnel>;

// Overwrites `args` with the request on `line`, reusing its storage; events
// beyond the new count move to `spare_events`, and later lines take them
// back. An event's breakdown is kept only when a funnel may read it (see
// DecodeNotes); otherwise it is checked and left as the empty text. Throws
// json::JsonError on any malformed line.
DecodeNotes decode_args(std::string_view line, Args& args, std::vector<Event>& spare_events);

// A description of the first step value that names no step of the funnel,
// found while decoding or else now.
std::optional<std::string> find_invalid_step(const Args& args, const DecodeNotes& notes);

// A description of the first step time that is not finite, which JSON has no
// number for: events out of time order near the ends of the double range.
// Written as null, such a time would reach an engine as 0, so the request is
// refused. Result i is for prop_vals[i].
std::optional<std::string> find_unwritable_result(std::span<const Result> results);

// {"result":[...]} for the given results; with `names`, `results` holds one
// result that all those values share, written once under each name.
void append_output(std::string& out, std::span<const Result> results, const std::vector<PropVal>* names = nullptr);

// Decodes one request line, runs the chosen funnel and appends the compact
// JSON answer (without line end) to `out`; or returns the diagnostic of a
// line that is refused, with nothing appended.
std::optional<std::string> process_line(std::string_view line, std::string& out, Workspace& ws);

}  // namespace funnels::steps

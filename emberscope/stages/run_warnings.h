// Warnings for a run that renders or finds nothing: one entry per cause,
// saying what the user needs to get a graph. They never change the exit
// status or the files; a diagnostic query that fails only leaves its figures
// out of the entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/connection.h"
#include "stages/stack_files.h"
#include "stages/statements.h"

namespace ember {

// Before the run: a format other than svg, txt and json writes .txt stack
// files and renders nothing.
void warnIfFormatRendersNothing(const std::string& format);

// After the sampling query. When a chosen trace type other than the default
// ones has no stack file, asks the server which trace types it knows and
// names those it does not (with the spelling meant, or, for a comma, the
// advice to repeat the option).
// When no stack file was written at all, one cheap query over
// system.trace_log tells whether it holds samples of the known types at all,
// in the range, or when the newest is from.
void warnAboutEmptyResult(Connection& conn, const Selection& selection, const WrittenStackFiles& files);

// The element names of an enum type as the server writes it,
// "Enum8('Real' = 0, 'CPU' = 1)", in order.
std::vector<std::string> enumNames(std::string_view type);

}  // namespace ember

// One run as its options decide it. The command line becomes this record
// once, at the top: dates parsed, the choices that follow from the options
// made, and each stage's part ready to be handed to it, so that no stage
// looks up an option by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/settings.h"
#include "clickhouse/dsn.h"
#include "clickhouse/tls_config.h"
#include "stages/report.h"
#include "stages/stack_files.h"
#include "stages/statements.h"
#include "stages/svg.h"

namespace ember {

struct RunConfig {
    ParsedDsn dsn;  // read once: the TLS settings and the connection both use it
    TlsFiles tls;
    Selection selection;
    std::string outputDir;
    std::string format;  // output-format as given, for its warning
    StackFileOptions stackFiles;
    std::optional<RenderOptions> render;  // svg and txt: the stack files are drawn
    std::optional<ReportOptions> report;  // the page, unless the report option is off
};

// Parses the dates of both ranges; a date that does not parse, a range
// whose start is after its end, or one baseline option without the other is
// fatal, before anything is sent. `startedAt` is the report page's run time.
RunConfig runConfig(const Settings& settings, int64_t startedAt);

}  // namespace ember

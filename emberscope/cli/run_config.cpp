// From the parsed options to the run's configuration.
#include "cli/run_config.h"

#include "base/log.h"
#include "cli/options.h"
#include "clickhouse/dsn.h"

namespace ember {

namespace {

// The text option `name`, parsed ("invalid %s parameter = %s").
TimePoint parseDate(const Settings& settings, std::string_view name) {
    const std::string& text = settings.text(name);
    std::string error;
    std::optional<TimePoint> tp = parseDateText(text, error);
    if (!tp) logFatal().err(error).msg("invalid " + std::string(name) + " parameter = " + text);
    return *tp;
}

// A range whose start is after its end selects nothing: fatal, with both
// option texts.
TimeRange parseRange(const Settings& settings, std::string_view fromName, std::string_view toName) {
    TimeRange range{parseDate(settings, fromName), parseDate(settings, toName)};
    if (isAfter(range.from, range.to))
        logFatal()
            .str(fromName, settings.text(fromName))
            .str(toName, settings.text(toName))
            .msg(std::string(fromName) + " is after " + std::string(toName));
    return range;
}

// nullopt when both baseline options are empty; one alone is fatal, in the
// style of the dates.
std::optional<TimeRange> parseBaseline(const Settings& settings) {
    const std::string& fromText = settings.text("baseline-from");
    const std::string& toText = settings.text("baseline-to");
    if (fromText.empty() && toText.empty()) return std::nullopt;
    // An empty text means "not given": name the one that is missing.
    if (fromText.empty() || toText.empty()) {
        const char* missing = fromText.empty() ? "baseline-from" : "baseline-to";
        const char* given = fromText.empty() ? "baseline-to" : "baseline-from";
        logFatal()
            .err(std::string(given) + " needs " + missing + ": give both or neither")
            .msg("invalid " + std::string(missing) + " parameter = ");
    }
    return parseRange(settings, "baseline-from", "baseline-to");
}

// Scripts at once: the option `jobs`, 0 meaning one per CPU, as by default.
// Checked whatever the format, so that a bad value never waits for a run
// that renders.
size_t parseJobs(const Settings& settings) {
    const int64_t jobs = settings.integer("jobs");
    if (jobs < 0)
        logFatal()
            .err("jobs must be 1 or more, or 0 for one per CPU")
            .msg("invalid jobs parameter = " + std::to_string(jobs));
    return jobs == 0 ? availableCpus() : static_cast<size_t>(jobs);
}

}  // namespace

RunConfig runConfig(const Settings& settings, int64_t startedAt) {
    RunConfig config;
    config.dsn = readDsn(settings.text("dsn"));
    config.tls = {settings.text("tls-ca"), settings.text("tls-certificate"), settings.text("tls-key")};

    Selection& selection = config.selection;
    selection.range = parseRange(settings, "date-from", "date-to");
    selection.baseline = parseBaseline(settings);
    selection.traceTypes = settings.list("trace-types");
    selection.queryFilter = settings.text("query-filter");
    selection.queryIds = settings.list("query-ids");
    selection.cluster = settings.text("clickhouse-cluster");
    selection.normalize = settings.boolean("normalize-query");

    config.format = settings.text("output-format");
    config.outputDir = settings.text("output-dir");
    config.stackFiles = {config.outputDir, config.format == "json"};
    // The texts as given: the titles and the page show them so.
    const std::string& dateFrom = settings.text("date-from");
    const std::string& dateTo = settings.text("date-to");
    const std::string baselineFrom = selection.baseline ? settings.text("baseline-from") : std::string();
    const std::string baselineTo = selection.baseline ? settings.text("baseline-to") : std::string();
    const size_t jobs = parseJobs(settings);
    if (config.format == "svg" || config.format == "txt")
        config.render = RenderOptions{settings.text("flamegraph-script"),
                                      settings.integer("width"),
                                      settings.integer("height"),
                                      dateFrom,
                                      dateTo,
                                      baselineFrom,
                                      baselineTo,
                                      jobs};

    if (settings.boolean("report")) {
        config.report = ReportOptions{config.outputDir, config.render.has_value(),
                                      ReportHeader{redactDsn(config.dsn.text), selection.cluster, dateFrom, dateTo,
                                                   selection.traceTypes, selection.queryFilter, selection.queryIds,
                                                   selection.normalize, config.format, programVersion,
                                                   localDateText(startedAt), baselineFrom, baselineTo}};
    }
    return config;
}

}  // namespace ember

/*
 * Turns a run without graphs or stack files into log warnings that name the likely cause. The
 * format check needs nothing but the option's value, while the check on an empty result compares
 * the chosen trace types with those of the written files. For a missing type outside the defaults
 * it reads the server's own type list from the enum's text, and it counts samples only when no
 * file was written. Both queries go through the non-fatal fetch, so a failure costs detail in the
 * message and the run goes on.
 */
#include "stages/run_warnings.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text_values.h"
#include "clickhouse/query.h"
#include "stages/statements.h"
#include "stages/trace_types.h"

namespace ember {

namespace {

const char* const profilerSettings = "README.md#profiler-settings";

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past a shorter `b`. The casts are needed as std::tolower is undefined for negative char values.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The known name a value was meant as: itself, else one that differs only
// in case.
const std::string* meant(const std::vector<std::string>& known, std::string_view value) {
    // Exact matches are sought through the whole list first, so a name differing only in case
    // cannot win by standing earlier.
    for (const std::string& k : known)
        if (k == value) return &k;
    for (const std::string& k : known)
        if (sameIgnoringCase(k, value)) return &k;
    return nullptr;
}

// What may have been meant by a value no trace type has.
std::string hint(const std::string& value, const std::vector<std::string>& known) {
    if (value.find(',') != std::string::npos) {
        // A comma stays inside a command-line value: the list was one element.
        std::string repeated;
        // With the names Real and CPU known, "cpu, Real" gives " --trace-type CPU --trace-type
        // Real": each part is trimmed and respelled if known, otherwise kept as typed. The last
        // part ends at the value's size, which moves `start` one past it and ends the loop. Empty
        // parts, as after a trailing comma, are dropped.
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = std::min(value.find(',', start), value.size());
            const std::string part(trim(std::string_view(value).substr(start, comma - start), " \t"));
            if (!part.empty()) {
                const std::string* k = meant(known, part);
                repeated += " --trace-type " + (k ? *k : part);
            }
            start = comma + 1;
        }
        return " (one value: repeat the option for each type," + repeated + ")";
    }
    if (const std::string* k = meant(known, value)) return " (did you mean " + jsonQuote(*k) + "?)";
    return "";
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The trace types of the addressed server's system.trace_log; nullopt when
// it does not say.
std::optional<std::vector<std::string>> serverTraceTypes(Connection& conn) {
    std::vector<std::string> names;
    const Statement statement = traceTypeEnumStatement();
    // Runs the enum query and keeps the names of the last row received. An error is logged at
    // debug level only, since the caller can still warn without the list.
    auto error = tryFetchQuery(conn, statement.sql, statement.args, [&](const Row& row) -> std::optional<std::string> {
        names = enumNames(row.text("type"));
        return std::nullopt;
    });
    if (error) logDebug().err(*error).msg("trace types of the server unknown");
    // An empty list counts as no answer; otherwise every missing type would be reported as
    // unknown.
    if (error || names.empty()) return std::nullopt;
    return names;
}

void warnUnknownTraceTypes(const std::vector<std::string>& unknown, const std::vector<std::string>& known) {
    std::string message = "trace types the server does not know:";
    for (size_t i = 0; i < unknown.size(); ++i)
        message += (i ? ", " : " ") + jsonQuote(unknown[i]) + hint(unknown[i], known);
    message += "; it knows " + joined(known);
    logWarn().strs("traceTypes", unknown).strs("serverTraceTypes", known).msg(message);
}

// Only asked once nothing was found.
void warnNoSamples(Connection& conn, const Selection& selection, const std::vector<std::string>& traceTypes) {
    const Statement statement = sampleCountStatement(selection, traceTypes);
    // These stay zero if the query succeeds without a row, which then reads as a table holding
    // none of the types.
    uint64_t samples = 0, inRange = 0, newest = 0;
    auto error = tryFetchQuery(conn, statement.sql, statement.args, [&](const Row& row) -> std::optional<std::string> {
        samples = row.u64("samples");
        inRange = row.u64("in_range");
        newest = row.u64("newest");
        return std::nullopt;
    });
    LogEntry entry = logWarn();
    entry.strs("traceTypes", traceTypes);
    // The order matters: the figures mean something only without an error, and `newest` only once
    // samples exist but none lie in the range.
    if (error) {
        entry.err(*error).msg(std::string("no samples in the time range; see the profiler settings in ") +
                              profilerSettings);
    } else if (samples == 0) {
        entry.msg(std::string("no samples: system.trace_log holds none of these trace types; the server records "
                              "them only with the profiler settings, see ") +
                  profilerSettings);
    } else if (inRange > 0) {
        // The count is capped before the cast, because a value above INT64_MAX would turn negative
        // in the signed log field.
        entry.integer("samplesInRange", static_cast<int64_t>(std::min<uint64_t>(inRange, INT64_MAX)))
            .msg(
                "no samples of the selected queries: the time range holds samples of these trace types, but none "
                "of a query that query-filter and query-ids select");
    } else {
        const std::string newestText = localDateText(static_cast<int64_t>(std::min<uint64_t>(newest, INT64_MAX)));
        entry.str("newestSample", newestText)
            .msg("no samples in the time range: the newest sample of these trace types is from " + newestText +
                 "; for later ones see the profiler settings in " + profilerSettings);
    }
}

}  // namespace

std::vector<std::string> enumNames(std::string_view type) {
    std::vector<std::string> names;
    // In "Enum8('Real' = 0, 'CPU' = 1)" the outer loop stops at an opening quote and the inner one
    // collects up to the closing quote, which the outer increment then steps over. Everything
    // between the names, numbers included, is ignored.
    for (size_t i = 0; i < type.size(); ++i) {
        if (type[i] != '\'') continue;
        std::string name;
        for (++i; i < type.size() && type[i] != '\''; ++i) {
            // A backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the name.
            if (type[i] == '\\' && i + 1 < type.size()) ++i;
            name += type[i];
        }
        names.push_back(std::move(name));
    }
    return names;
}

void warnIfFormatRendersNothing(const std::string& format) {
    static const std::vector<std::string> formats = {"svg", "txt", "json"};
    // The comparison is exact, so "SVG" is warned about too and gets "svg" as its suggestion.
    if (std::find(formats.begin(), formats.end(), format) != formats.end()) return;
    std::string message =
        "output-format renders nothing: it writes .txt files and draws no SVG; the formats are "
        "svg, txt and json";
    if (const std::string* k = meant(formats, format)) message += " (did you mean " + jsonQuote(*k) + "?)";
    logWarn().str("output-format", format).msg(message);
}

void warnAboutEmptyResult(Connection& conn, const Selection& selection, const WrittenStackFiles& files) {
    // Repeated options are reduced to one entry each, in the order given, so that no type is named
    // twice in a warning.
    std::vector<std::string> chosen;
    for (const std::string& t : selection.traceTypes)
        if (std::find(chosen.begin(), chosen.end(), t) == chosen.end()) chosen.push_back(t);
    std::set<std::string> found;
    for (const StackFileSummary& file : files) found.insert(file.traceType);
    std::vector<std::string> missing;
    for (const std::string& t : chosen)
        if (!found.count(t)) missing.push_back(t);
    if (missing.empty()) return;

    // The server is asked only about a name other than the default types':
    // those often have no samples (a profiler that is off), and asking in
    // every such run would add a statement to ordinary runs.
    std::optional<std::vector<std::string>> known;
    // One such name is enough: the list covers all types, so the server is asked at most once.
    for (const std::string& t : missing)
        if (std::find(defaultTraceTypes.begin(), defaultTraceTypes.end(), t) == defaultTraceTypes.end()) {
            known = serverTraceTypes(conn);
            break;
        }
    // Without the server's list every type passes as known. `unknown` can therefore only fill when
    // `known` holds a value, which makes dereferencing it below valid.
    auto isKnown = [&](const std::string& t) {
        return !known || std::find(known->begin(), known->end(), t) != known->end();
    };
    std::vector<std::string> unknown;
    for (const std::string& t : missing)
        if (!isKnown(t)) unknown.push_back(t);
    if (!unknown.empty()) warnUnknownTraceTypes(unknown, *known);

    // Once some type has a file, a known type without samples is not worth a warning.
    if (!files.empty()) return;
    std::vector<std::string> searched;
    for (const std::string& t : chosen)
        if (isKnown(t)) searched.push_back(t);
    // Only unknown types: the entry above says why nothing came.
    if (!searched.empty()) warnNoSamples(conn, selection, searched);
}

}  // namespace ember

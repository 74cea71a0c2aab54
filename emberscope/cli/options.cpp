// Option declarations and the command-line parser.
#include "cli/options.h"

#include <cstdio>
#include <set>

#include "base/json_text.h"
#include "base/text_values.h"
#include "stages/render_jobs.h"
#include "stages/script_lookup.h"
#include "stages/trace_types.h"

namespace ember {

// Declares the options as one table and turns the environment and the process arguments into
// Settings, or into a help, version or error outcome. Values are layered: parseOptions first
// stores each declared default, then applies the environment, then the arguments, so a later layer
// replaces an earlier one. The same table drives lookup by name or alias, the choice of value
// parser and the help text, so a new entry needs no change to the parser unless it brings a new
// kind. Nothing is printed here: the texts travel back in ParseOutcome and emberscopeMain writes
// them.
const char* const programName = "emberscope";
// Shown by --version and in the help, and handed by runConfig to the report header.
const char* const programVersion = "2020.5.0";
const char* const programUsage =
    "visualize clickhouse system.trace_log as flamegraph, based on "
    "README.md#how-the-flame-graphs-are-built-from-systemtrace_log";

namespace {

// Plain char pointers: a usage text has to start as S(...) before one of these can be joined to it
// with +.
const char* const dateLayoutsLink = "README.md#date-layouts";
const char* const diffLink = "README.md#differential-flame-graphs";
const char* const openSslLink =
    "https://clickhouse.com/docs/en/operations/server-configuration-parameters/settings#openssl";

}  // namespace

// Each default must hold the variant type that fits its kind, since the parser and runConfig read
// values by kind. Text defaults are wrapped in S because a bare literal could convert to the
// variant's bool. A name or alias must be unique in the table, and must not be help, h, version or
// v, which the parser matches first. The two dates and the CPU count are computed at start, so the
// help shows them as they are for this run.
std::vector<OptionDecl> emberscopeOptions(const std::string& defaultDateFrom, const std::string& defaultDateTo) {
    using K = OptionKind;
    using S = std::string;
    // One option a line, as the help lists them.
    // clang-format off
    return {
        {"width", {}, "", K::Integer, int64_t{1200}, "width of image (default 1200)"},
        {"height", {}, "", K::Integer, int64_t{16}, "height of each frame (default 16)"},
        {"flamegraph-script", {}, "EMBR_FLAMEGRAPH_SCRIPT", K::Text, S(kDefaultFlameGraphScript),
         S("path to script which run SVG flamegraph generation, can be passed without full path, will try to "
           "find the script from $PATH; flamegraph.pl not in $PATH is also looked for at ") +
             kDebianFlameGraphScript + " (Debian's libdevel-nytprof-perl)"},
        {"output-dir", {"o"}, "EMBR_OUTPUT_DIR", K::Text, S("./emberscopes/"),
         "destination path of generated flamegraphs files"},
        {"date-from", {"from"}, "EMBR_DATE_FROM", K::Text, defaultDateFrom,
         S("filter system.trace_log from date in any parsable format, see ") + dateLayoutsLink},
        {"date-to", {"to"}, "EMBR_DATE_TO", K::Text, defaultDateTo,
         S("filter system.trace_log to date in any parsable format, see ") + dateLayoutsLink},
        {"baseline-from", {}, "EMBR_BASELINE_FROM", K::Text, S(),
         S("start of a baseline time range in the formats of --date-from; with --baseline-to every stack file "
           "whose host, query id and trace type also have samples in the baseline gets a differential "
           "<name>.diff.txt (and .diff.svg), red where the main range grew; without --normalize-query a query id "
           "names one execution, so mostly only the global files pair up, see ") +
             diffLink},
        {"baseline-to", {}, "EMBR_BASELINE_TO", K::Text, S(),
         S("end of the baseline time range in the formats of --date-to, needs --baseline-from; with "
           "--normalize-query the same query shape pairs across both ranges and gets per-query differential "
           "graphs, see ") +
             diffLink},
        {"query-filter", {"query-regexp"}, "EMBR_QUERY_FILTER", K::Text, S(),
         "filter system.query_log by any regexp, see https://github.com/google/re2/wiki/Syntax"},
        {"query-ids", {"query-id"}, "EMBR_QUERY_IDS", K::List, std::vector<std::string>{},
         "filter system.query_log by query_id field, comma separated list"},
        {"trace-types", {"trace-type"}, "EMBR_TRACE_TYPES", K::List, defaultTraceTypes,
         "filter system.trace_log by trace_type field, comma separated list"},
        {"clickhouse-dsn", {"dsn"}, "EMBR_CLICKHOUSE_DSN", K::Text, S("http://127.0.0.1:8123/?database=default"),
         "clickhouse connection string, see README.md#connection-string"},
        {"clickhouse-cluster", {"cluster"}, "EMBR_CLICKHOUSE_CLUSTER", K::Text, S(),
         "clickhouse cluster name from system.clusters, all flame graphs will get from cluster() function, see "
         "https://clickhouse.com/docs/en/sql-reference/table-functions/cluster"},
        {"tls-certificate", {}, "EMBR_TLS_CERT", K::Text, S(),
         S("X509 *.cer, *.crt or *.pem file for https connection, use only if tls_config exists in --dsn, see ") +
             openSslLink + " for details"},
        {"tls-key", {}, "EMBR_TLS_KEY", K::Text, S(),
         "X509 *.key file for https connection, use only if tls_config exists in --dsn"},
        {"tls-ca", {}, "EMBR_TLS_CA", K::Text, S(),
         S("X509 *.cer, *.crt or *.pem file used with https connection for self-signed certificate, use only if "
           "tls_config exists in --dsn, see ") +
             openSslLink + " for details"},
        {"output-format", {"format"}, "EMBR_OUTPUT_FORMAT", K::Text, S("svg"),
         "accept values: svg, txt (see https://github.com/brendangregg/FlameGraph#2-fold-stacks), json (see "
         "https://github.com/spiermar/d3-flame-graph#input-format, "},
        {"normalize-query", {"normalize"}, "EMBR_NORMALIZE_QUERY", K::Boolean, false,
         "group stack by normalized queries, instead of query_id, see "
         "https://clickhouse.com/docs/en/sql-reference/functions/string-functions#normalizequery"},
        {"debug", {"verbose"}, "EMBR_DEBUG", K::Boolean, false, "show debug log"},
        {"console", {}, "EMBR_LOG_TO_CONSOLE", K::Boolean, false, "output logs to console format instead of json"},
        {"jobs", {}, "EMBR_JOBS", K::Integer, static_cast<int64_t>(availableCpus()),
         "flame graphs rendered at once (flamegraph.pl runs side by side), one per CPU by default; 0 also means one "
         "per CPU, 1 renders one file after another"},
        {"report", {}, "EMBR_REPORT", K::Boolean, true,
         "write <output-dir>/index.html, one page with every host's queries, their totals and links to the flame "
         "graphs"},
    };
    // clang-format on
}

// Walks the bytes once: a whole UTF-8 sequence is copied as it is, and anything else goes through
// the switch one byte at a time. Empty input gives just the two quotes.
std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        // Plain char may be signed; without the cast a byte such as 0xc3 would be negative and
        // miss the test for 0x80 and above.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A length of 0 means no sequence starts here. The byte then falls to the default case
            // below, so a stray 0xff comes out as a backslash, x and ff, and the scan resumes at
            // the next byte.
            if (size_t len = utf8SequenceLength(text, i)) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control characters without a short escape, DEL (0x7f) and stray high bytes. The
                // escape takes four characters and a terminator, which fits the buffer.
                if (c < 0x20 || c >= 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// Strips one optional sign, then a base prefix, then gathers the digits as an unsigned magnitude,
// so "-0x10" gives -16. The whole text must be consumed: spaces, a second sign or a trailing
// letter fail. `reason` is filled before anything is checked, so it means something only when
// nullopt comes back.
std::optional<int64_t> parseInteger(std::string_view text, std::string& reason) {
    reason = "invalid syntax";
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    // Needs a second character, so a lone "0" stays decimal and does not lose its only digit as a
    // prefix.
    if (s.size() > 1 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            s.remove_prefix(2);
        } else if (p == 'o' || p == 'O') {
            base = 8;
            s.remove_prefix(2);
        } else if (p == 'b' || p == 'B') {
            base = 2;
            s.remove_prefix(2);
        } else {
            // A leading 0 alone selects octal: "010" is 8, and "08" fails below because 8 is not
            // an octal digit.
            base = 8;
            s.remove_prefix(1);
        }
        // A bare prefix such as "0x" has no digits and is a syntax error, not zero.
        if (s.empty()) return std::nullopt;
    }
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and out of range without one.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    bool overflow = false;
    for (char ch : s) {
        unsigned digit;
        if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        if (overflow) continue;  // keep checking the syntax of the rest
        // Tested before multiplying, so the product cannot wrap. For a positive decimal with value
        // 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
        // 922337203685477579 and counts as overflow.
        if (value > (limit - digit) / base) overflow = true;
        else value = value * base + digit;
    }
    if (overflow) {
        reason = "value out of range";
        return std::nullopt;
    }
    // The magnitude 2^63 does not fit int64_t, so it cannot be cast and negated like the others.
    if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

namespace {

// The part after the last slash, so "/usr/bin/emberscope" shows as "emberscope". A path that is
// empty or ends in a slash leaves nothing and falls back to programName.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? std::string(programName) : name;
}

// Keeps empty elements: "a, b" gives two, "a,,b" gives three with an empty one in the middle, and
// an empty text gives one empty element, which is why applyEnvironment tests for blank input
// first.
std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        const size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
        out.emplace_back(trim(s.substr(start, length)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Formats the declared default, not a value from the environment. Texts are quoted, so an empty
// one is visible as a pair of quotes; an empty list shows as [].
std::string defaultText(const OptionDecl& option) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return quoteText(v);
            else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else {
                std::string out = "[";
                for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoteText(v[i]);
                return out + "]";
            }
        },
        option.defaultValue);
}

// The environment values, in declaration order; the first bad one is the
// error.
std::optional<std::string> applyEnvironment(const std::vector<OptionDecl>& options, Settings& settings,
                                            const EnvLookup& env) {
    for (const OptionDecl& option : options) {
        if (option.env.empty()) continue;
        std::optional<std::string> value = env(option.env);
        if (!value) continue;
        SettingValue& slot = settings.values[option.name];
        switch (option.kind) {
            // Unlike the other kinds, a text variable that is set but empty does replace the
            // default, which is how it can clear one.
            case OptionKind::Text: slot = *value; break;
            case OptionKind::List:
                // Environment files often leave a variable empty: that must
                // not filter on one empty text.
                if (trim(*value).empty()) break;
                slot = splitList(*value);
                break;
            case OptionKind::Integer: {
                // Set but empty counts as not given, so the default stays instead of failing as a
                // number.
                if (value->empty()) break;
                std::string reason;
                std::optional<int64_t> n = parseInteger(*value, reason);
                if (!n)
                    return "could not parse " + quoteText(*value) + " as int value for flag " + option.name + ": " +
                           reason;
                slot = *n;
                break;
            }
            case OptionKind::Boolean: {
                if (value->empty()) break;
                std::optional<bool> b = parseBool(*value);
                if (!b)
                    return "could not parse " + quoteText(*value) + " as bool value for flag " + option.name +
                           ": invalid syntax";
                slot = *b;
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string helpText(const std::vector<OptionDecl>& options, const std::string& programFile) {
    std::string name = baseName(programFile);
    std::string out;
    out += name + " - " + programUsage + "\n\n";
    out += "Usage:\n   " + name + " [options]\n   " + name + " help\n\n";
    out += "Version:\n   " + std::string(programVersion) + "\n\n";
    out += "Options:\n";
    for (const OptionDecl& option : options) {
        std::string names;
        // The declared name comes first, then the aliases. One-letter names get a single dash, so
        // output-dir is listed as "--output-dir value, -o value".
        std::vector<std::string> all{option.name};
        all.insert(all.end(), option.aliases.begin(), option.aliases.end());
        for (size_t i = 0; i < all.size(); ++i) {
            if (i) names += ", ";
            names += (all[i].size() == 1 ? "-" : "--") + all[i];
            if (option.kind != OptionKind::Boolean) names += " value";
        }
        out += "   " + names + "\n";
        out += "        " + option.usage + "\n";
        out += "        default: " + defaultText(option);
        if (option.kind == OptionKind::List) out += " (repeat the option for more elements)";
        if (!option.env.empty()) out += "   environment: $" + option.env;
        out += "\n";
    }
    // These two are not in the table; parseOptions matches them by name, so they are listed by
    // hand.
    out += "   --help, -h\n        show help\n";
    out += "   --version, -v\n        print the version\n";
    return out;
}

// Reads options up to the first argument that is not one. When a scalar option is repeated, the
// last value wins.
ParseOutcome parseOptions(const std::vector<OptionDecl>& options, const std::string& programFile,
                          const std::vector<std::string>& args, const EnvLookup& env) {
    ParseOutcome outcome;
    Settings& settings = outcome.settings;
    std::map<std::string, const OptionDecl*, std::less<>> byName;
    for (const OptionDecl& option : options) {
        settings.values[option.name] = option.defaultValue;
        // Aliases lead to the declared name, under which the only value is stored: runConfig asks
        // for "dsn", an alias of clickhouse-dsn.
        settings.names[option.name] = option.name;
        byName[option.name] = &option;
        for (const std::string& alias : option.aliases) {
            settings.names[alias] = option.name;
            byName[alias] = &option;
        }
    }

    // Must come after the defaults and before the arguments to keep the layering. A bad variable
    // ends the parse even when the arguments ask for help, and leaves `output` empty, so no help
    // text is printed with it.
    if (std::optional<std::string> error = applyEnvironment(options, settings, env)) {
        outcome.action = ParseAction::Error;
        outcome.error = *error;
        return outcome;
    }

    // Captures `outcome` by reference and returns a copy, so a caller can return the result
    // directly.
    auto usageError = [&](std::string error) {
        outcome.action = ParseAction::Error;
        outcome.error = error;
        outcome.output = "Incorrect Usage. " + error + "\n\n" + helpText(options, programFile);
        return outcome;
    };

    bool help = false;
    bool version = false;
    std::set<std::string> listsGiven;  // the first occurrence replaces the earlier list
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // A lone "-" or any argument without a leading dash ends the options; later arguments are
        // not parsed as options.
        if (arg.size() < 2 || arg[0] != '-') break;
        // One dash or two mean the same: "-width" equals "--width". Short names cannot be bundled,
        // as "-vh" is looked up as one name.
        size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            // Only the name part: a value after "=" may hold a password.
            return usageError("bad flag syntax: " + arg.substr(0, arg.find('=', dashes)));
        }
        std::string name = body;
        std::optional<std::string> inlineValue;
        if (size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            inlineValue = body.substr(eq + 1);
        }

        bool* builtin = name == "help" || name == "h" ? &help : name == "version" || name == "v" ? &version : nullptr;
        auto found = byName.find(name);
        if (!builtin && found == byName.end()) return usageError("flag provided but not defined: -" + name);
        // `found` may be the end iterator for a built-in, so `builtin` has to be tested before it
        // is dereferenced.
        OptionKind kind = builtin ? OptionKind::Boolean : found->second->kind;

        // A boolean never takes the next argument: "--debug false" turns debug on, and "false"
        // then ends the options. Turning one off needs "--debug=false".
        if (kind == OptionKind::Boolean) {
            bool value = true;
            if (inlineValue) {
                std::optional<bool> b = parseBool(*inlineValue);
                if (!b)
                    return usageError("invalid boolean value " + quoteText(*inlineValue) + " for -" + name +
                                      ": parse error");
                value = *b;
            }
            if (builtin) *builtin = value;
            else settings.values[found->second->name] = value;
            continue;
        }

        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // Taken whatever it looks like, so "--height -5" reads -5 and does not treat it as an
            // option.
            value = args[++i];
        } else {
            return usageError("flag needs an argument: -" + name);
        }
        const OptionDecl& option = *found->second;
        SettingValue& slot = settings.values[option.name];
        if (kind == OptionKind::Integer) {
            std::string reason;
            std::optional<int64_t> n = parseInteger(value, reason);
            if (!n) return usageError("invalid value " + quoteText(value) + " for flag -" + name + ": " + reason);
            slot = *n;
        } else if (kind == OptionKind::List) {
            // Keyed by the declared name, so "--query-ids a --query-id b" builds one list of a and
            // b. Without the reset, the elements would be added to those of the default or the
            // environment.
            if (listsGiven.insert(option.name).second) slot = std::vector<std::string>{};
            std::get<std::vector<std::string>>(slot).push_back(value);
        } else {
            slot = value;
        }
    }
    if (i < args.size() && (args[i] == "help" || args[i] == "h")) help = true;

    // Decided only after all options have parsed, so a usage error beside --help is still an
    // error. Help wins when both are asked for.
    if (help) {
        outcome.action = ParseAction::Help;
        outcome.output = helpText(options, programFile);
    } else if (version) {
        outcome.action = ParseAction::Version;
        outcome.output = std::string(programName) + " version " + programVersion + "\n";
    }
    return outcome;
}

}  // namespace ember

// The statement side of the emulated server: a tokenizer, a strict parser for
// the statements emberscope sends, and their evaluation over a fixture.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <unordered_map>
#include <set>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "support/emulated_server.h"
#include "support/result_text.h"

namespace embertest::emu {

namespace {

// Thrown by the tokenizer, the parser and the evaluators alike. execute() catches it and copies
// the three fields into the Answer, so a failure deep inside a statement needs no return codes on
// the way out.
struct SqlError {
    int code;
    int httpStatus;
    std::string message;
};

// One lexical unit. Identifiers in backticks or double quotes become Ident just like bare ones,
// and the End token closes each list, so a parser can look at the current token without a bounds
// check.
struct Token {
    enum Kind { Ident, Number, String, Op, End } kind;
    std::string text;  // strings: the decoded content
    // Byte offset in the source text, kept so that an error can point at the token after the list
    // has been built.
    size_t pos;
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// pos may equal sql.size(), as it does for the End token: substr then gives an empty text instead
// of throwing. The reported position counts from 1, so a failure on the first character reads
// "position 1".
[[noreturn]] void syntaxError(std::string_view sql, size_t pos, const std::string& expected) {
    std::string near = std::string(sql.substr(pos, 40));
    throw SqlError{62, 400,
                   "Syntax error: failed at position " + std::to_string(pos + 1) + " ('" + near + "'): " +
                       std::string(sql.substr(0, 60)) + (sql.size() > 60 ? "..." : "") + ". Expected " + expected};
}

// Decodes a quoted literal starting at sql[i] (the quote); returns the end.
size_t readQuoted(std::string_view sql, size_t i, char quote, std::string& out) {
    // Remembers the opening quote, because an unterminated literal is reported there and not at
    // the end of the text where the scan gives up.
    size_t start = i++;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\\') {
            // A backslash as the last character escapes nothing; leaving the loop reports the
            // literal as unclosed instead of reading past the end.
            if (i + 1 >= sql.size()) break;
            char e = sql[i + 1];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'a': out += '\a'; break;
                case 'v': out += '\v'; break;
                case '\\':
                case '\'':
                case '"':
                case '`':
                case '?': out += e; break;
                // A regular expression shows the effect: '\d' decodes to a backslash and d, and
                // '\\d' decodes to the same two characters.
                default:
                    // The server keeps an unknown escape as it stands.
                    out += '\\';
                    out += e;
            }
            i += 2;
            continue;
        }
        if (c == quote) {
            // This test must come before the return: 'it''s' decodes to it's as one literal, where
            // returning at the first inner quote would split it in two.
            if (i + 1 < sql.size() && sql[i + 1] == quote) {  // doubled quote
                out += quote;
                i += 2;
                continue;
            }
            return i + 1;
        }
        out += c;
        ++i;
    }
    syntaxError(sql, start, "closing quote");
}

std::vector<Token> tokenize(std::string_view sql) {
    std::vector<Token> toks;
    size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t end = sql.find("*/", i + 2);
            // An open block comment is an error, while a "--" comment may simply run to the end of
            // the text.
            if (end == std::string_view::npos) syntaxError(sql, i, "end of comment");
            i = end + 2;
        } else if (isIdentStart(c)) {
            size_t s = i;
            while (i < sql.size() && isIdentChar(sql[i])) ++i;
            toks.push_back({Token::Ident, std::string(sql.substr(s, i - s)), s});
        } else if (c == '`' || c == '"') {
            std::string name;
            size_t s = i;
            i = readQuoted(sql, i, c, name);
            toks.push_back({Token::Ident, name, s});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Takes letters, underscores and dots too, so 0x1F, 1e5 and 21.8.3 are one token each.
            // The text is kept as written and never converted, which means 1 and 1.0 are different
            // tokens.
            size_t s = i;
            while (i < sql.size() && (isIdentChar(sql[i]) || sql[i] == '.')) ++i;
            toks.push_back({Token::Number, std::string(sql.substr(s, i - s)), s});
        } else if (c == '\'') {
            std::string value;
            size_t s = i;
            i = readQuoted(sql, i, '\'', value);
            toks.push_back({Token::String, value, s});
        } else {
            // Longest match first: ">=" has to be one token, or it would not equal the ">=" in the
            // expected texts, which pass through this same tokenizer.
            static const char* twoChar[] = {">=", "<=", "!=", "<>", "->", "=="};
            size_t s = i;
            std::string op(1, c);
            for (const char* t : twoChar)
                if (sql.substr(i, 2) == t) op = t;
            i += op.size();
            toks.push_back({Token::Op, op, s});
        }
    }
    // The loops in accept() and expect() stop at this token, since it never equals a token of an
    // expected text.
    toks.push_back({Token::End, "", sql.size()});
    return toks;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Words listed here compare without regard to case. Function, table and column names are absent
// and so stay case-sensitive: "select version()" is accepted, "SELECT VERSION()" is not.
bool isKeyword(const std::string& word) {
    static const std::set<std::string> kw = {
        "SELECT", "DISTINCT", "AS",       "FROM",   "WHERE",  "AND",   "IN",   "ANY",  "LEFT",  "JOIN", "ON",
        "GROUP",  "BY",       "SETTINGS", "FORMAT", "SYSTEM", "FLUSH", "LOGS", "KILL", "QUERY", "SYNC", "ASYNC"};
    return kw.count(upper(word)) != 0;
}

// String tokens compare by decoded content, so the way a literal was escaped makes no difference.
bool sameToken(const Token& a, const Token& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Token::Ident && isKeyword(a.text)) return upper(a.text) == upper(b.text);
    return a.text == b.text;
}

// A cursor over the token list. The grammar is written as SQL fragments given to accept() and
// expect(), which tokenize them, so blanks in a fragment only separate tokens: "q . query" matches
// q.query.
class Parser {
  public:
    // The whole statement is tokenized here, so an unclosed quote throws from the constructor,
    // before any clause is looked at. sql_ is a view used for error texts, and the caller's string
    // must outlive the parser.
    Parser(std::string_view sql) : sql_(sql), toks_(tokenize(sql)) {}

    // All or nothing: the cursor moves only when the whole fragment matches, which lets callers
    // try one alternative after another without rewinding. The loop leaves out the fragment's own
    // End token, so a fragment can match a prefix of what remains.
    bool accept(std::string_view expected) {
        auto want = tokenize(expected);
        size_t j = i_;
        for (size_t k = 0; k + 1 < want.size(); ++k, ++j)
            if (!sameToken(toks_[j], want[k])) return false;
        i_ = j;
        return true;
    }
    void expect(std::string_view expected) {
        if (accept(expected)) return;
        // Point at the first token that differs.
        auto want = tokenize(expected);
        // accept() has just failed on this fragment, so the loop stops at a differing token while
        // want[k] is still a real token and not its End.
        size_t j = i_;
        size_t k = 0;
        while (k + 1 < want.size() && sameToken(toks_[j], want[k])) ++j, ++k;
        syntaxError(sql_, toks_[j].pos, "'" + want[k].text + "' (in: " + std::string(expected) + ")");
    }
    std::string literal() {
        const Token& t = toks_[i_];
        if (t.kind != Token::String) syntaxError(sql_, t.pos, "string literal");
        ++i_;
        return t.text;
    }
    // A point in time: a bare literal, read in the server's zone (UTC here),
    // or toDateTime('..', 'UTC').
    std::string timeLiteral() {
        // The zone is dropped after checking, so both forms yield a plain text that can be
        // compared with fixture times. A zone other than 'UTC' is a syntax error.
        if (!accept("toDateTime (")) return literal();
        std::string text = literal();
        expect(", 'UTC' )");
        return text;
    }
    std::vector<std::string> literalList() {
        expect("(");
        // The first literal is required, so "()" and a trailing comma are both rejected.
        std::vector<std::string> out{literal()};
        while (accept(",")) out.push_back(literal());
        expect(")");
        return out;
    }
    // Optional FORMAT clause and ";", then the end of the statement.
    std::string finish(const std::string& defaultFormat) {
        // An explicit FORMAT clause overrides the default. The name is returned unchecked;
        // formatTable() decides whether it is known.
        std::string format = defaultFormat;
        if (accept("FORMAT")) {
            const Token& t = toks_[i_];
            if (t.kind != Token::Ident) syntaxError(sql_, t.pos, "format name");
            format = t.text;
            ++i_;
        }
        accept(";");
        // Catches what a prefix match leaves behind. If a badly escaped quote ends a literal
        // early, the remaining tokens fail here or in an earlier expect() rather than being
        // ignored.
        if (toks_[i_].kind != Token::End) syntaxError(sql_, toks_[i_].pos, "end of query");
        return format;
    }
    bool atEnd() const { return toks_[i_].kind == Token::End; }
    // Looks ahead without consuming, so execute() can choose a handler by its opening words and
    // the handler still parses the statement from its start.
    bool peekIs(std::string_view expected) {
        size_t save = i_;
        bool ok = accept(expected);
        i_ = save;
        return ok;
    }
    size_t pos() const { return toks_[i_].pos; }
    std::string_view sql() const { return sql_; }

  private:
    std::string_view sql_;
    std::vector<Token> toks_;
    size_t i_ = 0;
};

// ---- results

struct Table {
    // names, types and each row run in parallel: column i of a row is described by names[i] and
    // types[i]. Cells are already text.
    std::vector<std::string> names, types;
    std::vector<std::vector<std::string>> rows;
};

// Format names are case-sensitive here. With neither flag set just the rows are written, so an
// empty result is an empty body; WithNames still gives its header line for zero rows.
std::string formatTable(const Table& t, const std::string& format) {
    bool names = false, types = false;
    if (format == "TabSeparated" || format == "TSV") {
    } else if (format == "TabSeparatedWithNames" || format == "TSVWithNames") {
        names = true;
    } else if (format == "TabSeparatedWithNamesAndTypes" || format == "TSVWithNamesAndTypes") {
        names = types = true;
    } else {
        throw SqlError{73, 400, "Unknown format " + format};
    }
    std::string out;
    if (names) out += tsvLine(t.names);
    if (types) out += tsvLine(t.types);
    for (const auto& r : t.rows) out += tsvLine(r);
    return out;
}

// ---- the where clause

struct Where {
    // An absent list means no restriction, see contains(); an empty one cannot come from
    // literalList().
    std::optional<std::vector<std::string>> traceTypes;
    std::string from, to;
    std::optional<std::string> pattern;
    // Shared because an RE2 object cannot be copied, while Where is returned by value. Null when
    // the statement has no match().
    std::shared_ptr<RE2> re;       // compiled once per statement
    bool patternOnColumn = false;  // match(q.query, ..): never an alias
    std::optional<std::vector<std::string>> queryIds;
};

// Reads the conditions in a fixed order: trace types if asked for, both time bounds, then at most
// one match() and at most one query_id list.
Where parseWhere(Parser& p, bool withTraceType) {
    Where w;
    p.expect("WHERE");
    if (withTraceType) {
        p.expect("trace_type IN");
        w.traceTypes = p.literalList();
        p.expect("AND");
    }
    p.expect("event_time >=");
    w.from = p.timeLiteral();
    p.expect("AND event_time <=");
    w.to = p.timeLiteral();
    while (p.accept("AND")) {
        // Requiring queryIds to be unset keeps match() ahead of query_id IN. The assignment runs
        // only when the alias form was not found, so patternOnColumn ends up true just for
        // match(q.query, ..).
        if (!w.pattern && !w.queryIds &&
            (p.accept("match ( query ,") || (w.patternOnColumn = p.accept("match ( q . query ,")))) {
            w.pattern = p.literal();
            p.expect(")");
            // Quiet keeps RE2 from logging a bad pattern itself; the error goes to the client as
            // an exception answer instead.
            w.re = std::make_shared<RE2>(*w.pattern, RE2::Quiet);
            if (!w.re->ok())
                throw SqlError{427, 500,
                               "OptimizedRegularExpression: cannot compile re2: " + *w.pattern +
                                   ", error: " + w.re->error()};
        } else if (!w.queryIds && p.accept("query_id IN")) {
            w.queryIds = p.literalList();
        } else {
            syntaxError(p.sql(), p.pos(), "match(q.query, '...') or query_id IN (...)");
        }
    }
    return w;
}

// Both ends are included. Text order equals time order because "YYYY-MM-DD HH:MM:SS" has fixed
// width with the largest unit first. A bare date sorts before its own midnight: as upper bound,
// '2021-09-02' excludes "2021-09-02 00:00:00".
bool inTimeRange(const Where& w, const std::string& t) { return t >= w.from && t <= w.to; }

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& v) {
    return !list || std::find(list->begin(), list->end(), v) != list->end();
}

// The pattern may match anywhere in the text, as PartialMatch is unanchored; without a pattern
// every text passes.
bool matches(const Where& w, const std::string& text) { return !w.re || RE2::PartialMatch(text, *w.re); }

struct Source {
    bool cluster = false;
};

void checkCluster(const Fixture& f, const std::string& name) {
    if (!f.clusterName.empty() && name != f.clusterName)
        throw SqlError{170, 500, "Requested cluster '" + name + "' not found"};
}

// The fixture's own host comes first and repeated names are dropped, so a host listed twice still
// counts once.
std::vector<std::string> visibleHosts(const Fixture& f, bool cluster) {
    std::vector<std::string> hosts{f.hostName};
    if (cluster)
        for (const auto& h : f.clusterHosts)
            if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    return hosts;
}

// Resolve a row's host through this before comparing or reporting it, since an empty field stands
// for the fixture's own host.
std::string hostOf(const Fixture& f, const std::string& h) { return h.empty() ? f.hostName : h; }

bool visible(const std::vector<std::string>& hosts, const std::string& h) {
    return std::find(hosts.begin(), hosts.end(), h) != hosts.end();
}

// ---- the statements

const char* const kTraceTypeEnum = "Enum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3, 'MemoryPeak' = 4)";

Table versionTable(const Fixture& f) { return {{"version"}, {"String"}, {{f.version}}}; }

Table traceTypeColumn(Parser& p) {
    p.expect(
        "SELECT type FROM system . columns WHERE database = 'system' AND table = 'trace_log' AND "
        "name = 'trace_type'");
    return {{"type"}, {"String"}, {{kTraceTypeEnum}}};
}

// A table, local or through clusterAllReplicas('name', table): true for the
// cluster form.
bool readTable(const Fixture& f, Parser& p, const std::string& table) {
    if (p.accept(table)) return false;
    p.expect("clusterAllReplicas (");
    // Checked as soon as the name is read, so an unknown cluster is reported ahead of any syntax
    // error later in the statement.
    checkCluster(f, p.literal());
    p.expect(", " + table + " )");
    return true;
}

// Seconds since the epoch of a fixture time, "YYYY-MM-DD HH:MM:SS" in UTC.
int64_t unixSeconds(const std::string& t) {
    struct tm tm {};
    // A text that does not parse gives 0, the same value sampleSummary() reports when there are no
    // samples. timegm reads the fields as UTC whatever the zone of the test machine.
    if (!strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

// How many samples of the trace types there are, in the range, and the newest.
Table sampleSummary(const Fixture& f, Parser& p) {
    p.expect("SELECT count ( ) AS samples , countIf ( event_time >=");
    Where w;
    w.from = p.timeLiteral();
    p.expect("AND event_time <=");
    w.to = p.timeLiteral();
    p.expect(") AS in_range , toUInt64 ( toUnixTimestamp ( max ( event_time ) ) ) AS newest FROM");
    const bool cluster = readTable(f, p, "system . trace_log");
    p.expect("WHERE trace_type IN");
    w.traceTypes = p.literalList();
    // The range is not a filter here, unlike in the other queries: it feeds in_range alone. With
    // samples at 10:00 and 12:00 and a range of 09:00 to 11:00, the row is samples 2, in_range 1,
    // newest 12:00.
    auto hosts = visibleHosts(f, cluster);
    uint64_t samples = 0, inRange = 0;
    std::string newest;
    for (const auto& s : f.traceLog) {
        if (!visible(hosts, hostOf(f, s.host)) || !contains(w.traceTypes, s.traceType)) continue;
        ++samples;
        inRange += inTimeRange(w, s.eventTime);
        // Comparing texts finds the latest time, and the initial empty string sorts below any of
        // them.
        newest = std::max(newest, s.eventTime);
    }
    const int64_t newestSeconds = newest.empty() ? 0 : unixSeconds(newest);
    return {{"samples", "in_range", "newest"},
            {"UInt64", "UInt64", "UInt64"},
            {{std::to_string(samples), std::to_string(inRange), std::to_string(newestSeconds)}}};
}

// Answers the query selection. The two accept() branches decide whether text and id are the logged
// values or the normalized ones, and the filters below must then see those same values.
Table selection(const Fixture& f, Parser& p) {
    p.expect("SELECT DISTINCT hostName ( ) AS host_name ,");
    bool normalizedText = false, hashedId = false;
    if (!p.accept("q . query ,")) {
        p.expect("normalizeQuery ( q . query ) AS query ,");
        normalizedText = true;
    }
    if (!p.accept("q . query_id")) {
        p.expect("toString ( normalizedQueryHash ( q . query ) ) AS query_id");
        hashedId = true;
    }
    p.expect("FROM");
    const bool cluster = readTable(f, p, "system . query_log");
    p.expect("AS q");
    Where w = parseWhere(p, false);
    auto hosts = visibleHosts(f, cluster);

    Table t{{"host_name", "query", "query_id"}, {"String", "String", "String"}, {}};
    std::set<std::vector<std::string>> seen;
    for (const auto& r : f.queryLog) {
        std::string host = hostOf(f, r.host);
        if (!visible(hosts, host) || !inTimeRange(w, r.eventTime)) continue;
        std::string query = normalizedText ? normalizeQuery(r.query) : r.query;
        // The hash is taken from the logged text in either case; normalizedQueryHash() normalizes
        // it itself.
        std::string id = hashedId ? std::to_string(normalizedQueryHash(r.query)) : r.queryId;
        // The aliases shadow the columns in WHERE; q.query names the column.
        if (!matches(w, w.patternOnColumn ? r.query : query) || !contains(w.queryIds, id)) continue;
        std::vector<std::string> row{host, query, id};
        // Carries out DISTINCT while keeping the order of first appearance. With normalized
        // columns, "SELECT 1" and "SELECT 2" from one host collapse into one row.
        if (seen.insert(row).second) t.rows.push_back(row);
    }
    return t;
}

// The part shared by the local and cluster forms, up to and including FROM. It is matched token by
// token, so a change to the program's sampling query has to be repeated here, and in the
// evaluation below if its meaning changes.
const char* const kSamplingSelect = R"(
	trace_type,
	sum(abs(size)) AS total_size,
	count() AS samples,
	concat(
		multiIf(
			position( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',
			position( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',
			concat( toString(trace_type), ';')
		),
		arrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', addressToLine(x) ), trace)), ';')
	) AS stack
FROM)";

// Parses the whole statement first, then joins each sample to the query log, filters, groups and
// finally renders the stacks.
Table sampling(const Fixture& f, Parser& p) {
    p.expect("SELECT hostName ( ) AS host_name ,");
    bool hashedId = false;
    if (!p.accept("t . query_id AS query_id")) {
        p.expect("if ( q . query_id = '' , '' , toString ( normalizedQueryHash ( q . query ) ) ) AS query_id");
        hashedId = true;
    }
    p.expect(",");
    p.expect(kSamplingSelect);
    bool cluster = false;
    if (!p.accept("system . trace_log AS t ANY LEFT JOIN system . query_log AS q")) {
        p.expect("clusterAllReplicas (");
        checkCluster(f, p.literal());
        p.expect(", system . trace_log ) AS t ANY LEFT JOIN clusterAllReplicas (");
        checkCluster(f, p.literal());
        p.expect(", system . query_log ) AS q");
        cluster = true;
    }
    p.expect("ON q . query_id = t . query_id");
    Where w = parseWhere(p, true);
    p.expect("GROUP BY host_name , query_id , trace_type , trace");
    // Part of the required text, so a sampling query that lacks the setting fails to parse.
    p.expect("SETTINGS allow_introspection_functions = 1");
    auto hosts = visibleHosts(f, cluster);

    struct Group {
        std::string host, queryId, traceType;
        std::vector<std::string> frames;
        int64_t sum = 0;
        // sum keeps the sign and chooses the allocate or free root, while absSum is what
        // total_size reports. Sizes 100 and -300 in one group give sum -200 and absSum 400, hence
        // a "free;" stack of weight 400.
        uint64_t absSum = 0, count = 0;
    };
    std::vector<Group> groups;
    // Maps the GROUP BY key to a position in groups, which keeps the output in order of first
    // appearance instead of key order.
    std::map<std::tuple<std::string, std::string, std::string, std::vector<std::string>>, size_t> index;
    // Holds pointers into the fixture's query log, valid because the fixture is const here. Rows
    // of hosts that are not visible are left out, so a local query cannot join to another host's
    // text.
    std::unordered_map<std::string, std::vector<const QueryLogRow*>> queriesById;
    for (const auto& q : f.queryLog)
        if (visible(hosts, hostOf(f, q.host))) queriesById[q.queryId].push_back(&q);
    for (const auto& s : f.traceLog) {
        std::string host = hostOf(f, s.host);
        if (!visible(hosts, host) || !inTimeRange(w, s.eventTime) || !contains(w.traceTypes, s.traceType)) continue;
        // ANY LEFT JOIN: the first query-log row with that id, preferring the
        // sample's own host; none gives the column defaults.
        const QueryLogRow* joined = nullptr;
        if (auto it = queriesById.find(s.queryId); it != queriesById.end()) {
            joined = it->second.front();
            for (const QueryLogRow* q : it->second)
                if (hostOf(f, q->host) == host) {
                    joined = q;
                    break;
                }
        }
        std::string query = joined ? joined->query : "";
        // Normalized, a sample whose join found no query id has none.
        const bool logged = joined && !joined->queryId.empty();
        std::string id = !hashedId ? s.queryId : logged ? std::to_string(normalizedQueryHash(query)) : "";
        // Runs after the join because both conditions need its result. The pattern sees the logged
        // text even when ids are hashed, while the id list is compared with the id as selected,
        // hash or original.
        if (!matches(w, query) || !contains(w.queryIds, id)) continue;
        auto key = std::make_tuple(host, id, s.traceType, s.frames);
        // groups.size() is the position a new group will take, so the push_back must follow
        // directly when the key is fresh. For a known key emplace changes nothing and returns the
        // existing position.
        auto [it, fresh] = index.emplace(key, groups.size());
        if (fresh) groups.push_back({host, id, s.traceType, s.frames});
        Group& g = groups[it->second];
        g.sum += s.size;
        g.absSum += static_cast<uint64_t>(s.size < 0 ? -s.size : s.size);
        g.count += 1;
    }

    Table t{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
            {"String", "String", kTraceTypeEnum, "UInt64", "UInt64", "String"},
            {}};
    for (const auto& g : groups) {
        std::string stack;
        // A substring test, as in the SQL, so MemorySample is treated like Memory. A sum of
        // exactly 0 counts as allocate.
        if (g.traceType.find("Memory") != std::string::npos) stack = g.sum >= 0 ? "allocate;" : "free;";
        else stack = g.traceType + ";";
        // Walks backwards because fixtures list the innermost frame first and the stack text wants
        // the outermost first: CPU frames {"c", "b", "a"} give "CPU;a;b;c". The test before the
        // separator leaves no trailing semicolon after the last frame.
        for (size_t i = g.frames.size(); i-- > 0;) {
            stack += g.frames[i];
            if (i) stack += ';';
        }
        t.rows.push_back({g.host, g.queryId, g.traceType, std::to_string(g.absSum), std::to_string(g.count), stack});
    }
    return t;
}

}  // namespace

// Replaces string and number literals with "?" and runs of whitespace with one space. "SELECT
// 'a', 42" becomes "SELECT ?, ?".
std::string normalizeQuery(const std::string& q) {
    std::string out;
    size_t i = 0;
    bool space = false;
    // Whitespace is only remembered, and written when something follows it, so leading and
    // trailing blanks vanish.
    auto put = [&](const std::string& s) {
        if (space && !out.empty()) out += ' ';
        space = false;
        out += s;
    };
    while (i < q.size()) {
        char c = q[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            ++i;
        } else if (c == '\'') {
            ++i;
            while (i < q.size()) {
                if (q[i] == '\\') {
                    // Skips the escaped character too, so \' does not end the literal. i may land
                    // past the end after a final backslash; the loop conditions treat that as the
                    // end of the text.
                    i += 2;
                } else if (q[i] == '\'' && i + 1 < q.size() && q[i + 1] == '\'') {
                    i += 2;
                } else if (q[i] == '\'') {
                    break;
                } else {
                    ++i;
                }
            }
            ++i;
            put("?");
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < q.size() && (isIdentChar(q[i]) || q[i] == '.')) ++i;
            // Reached only when a digit starts the word; digits inside a name are taken by the
            // identifier branch, so "t1 = 1e3" becomes "t1 = ?".
            put("?");
        } else if (isIdentStart(c)) {
            size_t s = i;
            while (i < q.size() && isIdentChar(q[i])) ++i;
            put(q.substr(s, i - s));
        } else {
            put(std::string(1, c));
            ++i;
        }
    }
    return out;
}

// Works on the normalized text, so queries that differ only in literals or in the amount of
// whitespace between tokens share a hash, which is what groups them under one query id. The
// product wraps modulo 2^64, well defined for unsigned values.
uint64_t normalizedQueryHash(const std::string& q) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : normalizeQuery(q)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string errorBody(int code, const std::string& message, const std::string& version) {
    return "Code: " + std::to_string(code) + ", e.displayText() = DB::Exception: " + message + " (version " + version +
           " (official build))\n";
}

// Chooses a handler by the statement's opening tokens, lets it parse and evaluate, then checks the
// tail and formats. A SqlError from any of these steps becomes an error answer and does not reach
// the caller.
Answer execute(const Fixture& f, const std::string& statement, bool isGet, const std::string& defaultFormat) {
    Answer a;
    std::string fmt = defaultFormat.empty() ? "TabSeparated" : defaultFormat;
    try {
        if (statement.find_first_not_of(" \t\r\n") == std::string::npos)
            throw SqlError{62, 400, "Syntax error: Empty query"};
        // Must stay inside the try block, because tokenizing in the constructor can already throw.
        Parser p(statement);
        Table t;
        bool hasTable = true;
        if (p.peekIs("SELECT version ( )")) {
            p.expect("SELECT version ( ) AS version");
            t = versionTable(f);
        } else if (p.peekIs("SYSTEM")) {
            // Parsed before the GET check, so a misspelt SYSTEM statement is a syntax error for
            // GET and POST alike.
            p.expect("SYSTEM FLUSH LOGS");
            if (isGet)
                throw SqlError{164, 403,
                               "Cannot execute query in readonly mode. For queries over HTTP, method GET implies "
                               "readonly. You should use method POST for modifying queries."};
            hasTable = false;
        } else if (p.peekIs("KILL")) {
            p.expect("KILL QUERY WHERE query_id =");
            p.literal();
            // Either word may follow, or neither; a second one is left for finish() to reject.
            if (!p.accept("SYNC")) p.accept("ASYNC");
            // Columns but no rows: the body is empty in the default format, while a format with
            // names still shows the header.
            t = {{"kill_status", "query_id", "user", "query"}, {"String", "String", "String", "String"}, {}};
        } else if (p.peekIs("SELECT type FROM system . columns")) {
            t = traceTypeColumn(p);
        } else if (p.peekIs("SELECT count ( ) AS samples")) {
            t = sampleSummary(f, p);
        } else if (p.peekIs("SELECT DISTINCT")) {
            t = selection(f, p);
        } else if (p.peekIs("SELECT hostName ( ) AS host_name , t . query_id") ||
                   p.peekIs("SELECT hostName ( ) AS host_name , if ( q . query_id")) {
            t = sampling(f, p);
        } else {
            syntaxError(statement, 0, "a statement the emulated server answers");
        }
        // The tail is checked before formatting, so leftover tokens are reported ahead of an
        // unknown format name.
        fmt = p.finish(fmt);
        a.format = fmt;
        // SYSTEM FLUSH LOGS has no table, so its body stays empty and its format name is not
        // checked.
        if (hasTable) a.body = formatTable(t, fmt);
    } catch (const SqlError& e) {
        a.httpStatus = e.httpStatus;
        a.code = e.code;
        a.message = e.message;
        a.body.clear();
    }
    return a;
}

}  // namespace embertest::emu

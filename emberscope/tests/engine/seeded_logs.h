// The rows the engine tests put into the engine's system.trace_log and
// system.query_log, and the files a run over them must leave, worked out here
// from those rows alone. What only the engine knows (its host name, the
// symbol and source location of each address, normalizeQuery and
// normalizedQueryHash of a text) is asked of it one value at a time, never
// through the statements the program sends.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/engine_server.h"
#include "support/process.h"

namespace enginetest {

using embertest::sqlString;

struct SeededQuery {
    std::string time;  // "YYYY-MM-DD HH:MM:SS", UTC; QueryStart then, QueryFinish a second later
    std::string id, text;
};

struct SeededSample {
    std::string time, queryId, traceType;
    int64_t size;
    std::vector<int> frames;  // indices into the picked addresses, innermost first
};

inline const std::vector<SeededQuery>& seededQueries() {
    static const std::vector<SeededQuery> rows = {
        {"2020-05-20 10:01:00", "q-cpu", "SELECT sum(number) FROM numbers(1000000)"},
        {"2020-05-20 10:02:00", "q-mem", "SELECT groupArray(number)\nFROM numbers(100000)"},
        {"2020-05-20 10:03:00", "it's\\odd", "SELECT 'it''s', 42"},
        {"2020-05-20 10:03:30", "a/b", "INSERT INTO t VALUES (1)"},
        {"2020-05-20 09:58:00", "q-early", "SELECT sleep(3)"},  // logged before the window, sampled in it
        {"2020-05-20 10:04:30", "q-quiet", "SELECT 1"},         // no samples
        {"2020-05-20 11:00:00", "late", "SELECT 'late'"},
    };
    return rows;
}

// Traces, innermost first, over six addresses (the last has no symbol).
const std::vector<int> kTraceA = {0, 1, 2}, kTraceB = {3, 1, 2}, kTraceC = {4, 2}, kTraceD = {5, 2}, kTraceE = {1};

inline const std::vector<SeededSample>& seededSamples() {
    static const std::vector<SeededSample> rows = {
        {"2020-05-20 10:01:01", "q-cpu", "CPU", 0, kTraceA},
        {"2020-05-20 10:01:02", "q-cpu", "CPU", 0, kTraceA},
        {"2020-05-20 10:01:03", "q-cpu", "CPU", 0, kTraceA},
        {"2020-05-20 10:01:03", "q-cpu", "CPU", 0, kTraceB},
        {"2020-05-20 10:01:04", "q-cpu", "Real", 0, kTraceA},
        {"2020-05-20 10:01:05", "q-cpu", "Real", 0, kTraceA},
        {"2020-05-20 10:02:01", "q-mem", "Memory", 4096, kTraceC},
        {"2020-05-20 10:02:02", "q-mem", "Memory", 1000, kTraceC},
        {"2020-05-20 10:02:03", "q-mem", "Memory", -200, kTraceD},
        {"2020-05-20 10:02:04", "q-mem", "MemorySample", -300, kTraceC},
        {"2020-05-20 10:02:05", "q-mem", "MemorySample", 100, kTraceC},
        {"2020-05-20 10:02:06", "q-mem", "MemoryPeak", 777, kTraceC},
        {"2020-05-20 10:03:01", "it's\\odd", "CPU", 0, kTraceB},
        {"2020-05-20 10:05:00", "a/b", "Real", 0, kTraceD},     // the window's last second counts
        {"2020-05-20 10:02:30", "", "CPU", 0, kTraceE},         // no query
        {"2020-05-20 10:02:31", "orphan", "CPU", 0, kTraceA},   // no query-log row
        {"2020-05-20 10:00:00", "q-early", "CPU", 0, kTraceB},  // the window's first second counts
        {"2020-05-20 10:05:01", "late", "CPU", 0, kTraceA},
        {"2020-05-20 11:00:00", "q-cpu", "CPU", 0, kTraceA},
    };
    return rows;
}

const std::string kFrom = "2020-05-20 10:00:00 +0000", kTo = "2020-05-20 10:05:00 +0000";

// What a run is asked for, as far as the expected files depend on it.
struct RunRequest {
    std::string from = "2020-05-20 10:00:00", to = "2020-05-20 10:05:00";  // UTC
    std::vector<std::string> traceTypes = {"Real", "CPU", "Memory", "MemorySample"};
    std::string pattern;
    std::vector<std::string> queryIds;
    bool normalize = false;
    int replicas = 1;  // every replica answers with the same rows
    std::string extension = ".txt";
};

struct Expected {
    std::map<std::string, std::string> queryFiles;                 // "host/id.sql" -> text
    std::map<std::string, std::multiset<std::string>> stackFiles;  // "host/id.type.ext" -> lines "stack value"
};

class SeededEngine {
  public:
    // Seeds the engine of this test program (once) and learns what it knows.
    static SeededEngine& get() {
        static SeededEngine seeded;
        return seeded;
    }

    embertest::EngineServer& engine() const { return engine_; }
    const std::string& host() const { return host_; }
    const std::vector<uint64_t>& addresses() const { return addresses_; }
    // "symbol#location" of the picked address i.
    const std::string& frame(int i) const { return frames_.at(static_cast<size_t>(i)); }
    const std::string& symbol(int i) const { return symbols_.at(static_cast<size_t>(i)); }

    std::string normalizeQuery(const std::string& text) const {
        return unescape(engine_.execute("SELECT normalizeQuery(" + sqlString(text) + ")"));
    }
    std::string normalizedQueryHash(const std::string& text) const {
        return unescape(engine_.execute("SELECT toString(normalizedQueryHash(" + sqlString(text) + "))"));
    }

    Expected expect(const RunRequest& r) const {
        Expected e;
        std::unique_ptr<RE2> re;
        if (!r.pattern.empty()) re = std::make_unique<RE2>(r.pattern);
        auto matches = [&](const std::string& text) { return !re || RE2::PartialMatch(text, *re); };
        auto listed = [&](const std::string& id) {
            return r.queryIds.empty() || std::find(r.queryIds.begin(), r.queryIds.end(), id) != r.queryIds.end();
        };
        auto inWindow = [&](const std::string& t) { return t >= r.from && t <= r.to; };
        const std::string hostDir = safeName(host_);

        for (const SeededQuery& q : seededQueries()) {
            // Both rows of a query: start and finish.
            for (const std::string& t : {q.time, plusOneSecond(q.time)}) {
                if (!inWindow(t)) continue;
                // The pattern sees the text as logged (q.query); the ids are
                // the select list's query_id, with normalized queries the
                // hash, since an alias shadows a column in WHERE.
                std::string text = r.normalize ? normalizeQuery(q.text) : q.text;
                std::string id = r.normalize ? normalizedQueryHash(q.text) : q.id;
                if (!matches(q.text) || !listed(id)) continue;
                e.queryFiles[hostDir + "/" + safeName(id) + ".sql"] = text;
            }
        }

        struct Group {
            int64_t sum = 0;
            uint64_t absSum = 0, count = 0;
        };
        std::map<std::tuple<std::string, std::string, std::vector<int>>, Group> groups;
        for (const SeededSample& s : seededSamples()) {
            if (!inWindow(s.time)) continue;
            if (std::find(r.traceTypes.begin(), r.traceTypes.end(), s.traceType) == r.traceTypes.end()) continue;
            // The sampling query joins any query-log row of the id; none
            // leaves the text empty, and with normalized queries the sample
            // to the global file alone.
            std::string text;
            bool logged = false;
            for (const SeededQuery& q : seededQueries())
                if (q.id == s.queryId) {
                    text = q.text;
                    logged = true;
                }
            std::string id = !r.normalize ? s.queryId : logged ? normalizedQueryHash(text) : "";
            if (!matches(text) || !listed(id)) continue;
            Group& g = groups[{id, s.traceType, s.frames}];
            for (int i = 0; i < r.replicas; ++i) {
                g.sum += s.size;
                g.absSum += static_cast<uint64_t>(s.size < 0 ? -s.size : s.size);
                g.count += 1;
            }
        }
        for (const auto& [key, g] : groups) {
            const auto& [id, type, trace] = key;
            bool memory = type.find("Memory") != std::string::npos;
            std::string stack = memory ? (g.sum >= 0 ? "allocate" : "free") : type;
            for (auto it = trace.rbegin(); it != trace.rend(); ++it) stack += ";" + frame(*it);
            std::string line = stack + " " + std::to_string(memory ? g.absSum : g.count);
            if (!id.empty()) e.stackFiles[hostDir + "/" + safeName(id) + "." + type + r.extension].insert(line);
            e.stackFiles[hostDir + "/global." + type + r.extension].insert(line);
        }
        return e;
    }

  private:
    SeededEngine() : engine_(embertest::engineServer()) {
        host_ = unescape(engine_.execute("SELECT hostName()"));
        pickAddresses();
        std::string queries =
            "INSERT INTO system.query_log (hostname, type, event_date, event_time, "
            "event_time_microseconds, query_start_time, query_start_time_microseconds, "
            "current_database, query, formatted_query, normalized_query_hash, query_kind, "
            "is_initial_query, user, query_id, initial_user, initial_query_id) VALUES ";
        bool first = true;
        for (const SeededQuery& q : seededQueries())
            for (const auto& [type, t] :
                 {std::pair<std::string, std::string>{"QueryStart", q.time}, {"QueryFinish", plusOneSecond(q.time)}}) {
                if (!first) queries += ",\n";
                first = false;
                queries += "(hostName(), '" + type + "', toDate('" + t + "'), '" + t + "', '" + t + "', '" + q.time +
                           "', '" + q.time + "', 'default', " + sqlString(q.text) + ", " + sqlString(q.text) +
                           ", normalizedQueryHash(" + sqlString(q.text) + "), 'Select', 1, 'default', " +
                           sqlString(q.id) + ", 'default', " + sqlString(q.id) + ")";
            }
        engine_.execute(queries);
        std::string samples =
            "INSERT INTO system.trace_log (hostname, event_date, event_time, "
            "event_time_microseconds, timestamp_ns, revision, trace_type, thread_id, query_id, "
            "trace, size) VALUES ";
        first = true;
        for (const SeededSample& s : seededSamples()) {
            if (!first) samples += ",\n";
            first = false;
            std::string trace;
            for (int i : s.frames) trace += (trace.empty() ? "" : ",") + std::to_string(addresses_.at(i));
            samples += "(hostName(), toDate('" + s.time + "'), '" + s.time + "', '" + s.time +
                       "', toUnixTimestamp(toDateTime('" + s.time + "')) * 1000000000, 54500, '" + s.traceType +
                       "', 4242, " + sqlString(s.queryId) + ", [" + trace + "], " + std::to_string(s.size) + ")";
        }
        engine_.execute(samples);
    }

    // Addresses of the engine's own threads, so that they resolve: five with
    // distinct symbols and one without any.
    void pickAddresses() {
        const std::string symbolised =
            "SELECT a, demangle(addressToSymbol(a)) AS s, addressToLine(a) FROM "
            "(SELECT DISTINCT arrayJoin(trace) AS a FROM system.stack_trace) ";
        std::string named = engine_.execute(symbolised +
                                            "WHERE s != '' ORDER BY s, a LIMIT 1 BY s LIMIT 5 "
                                            "SETTINGS allow_introspection_functions=1");
        std::string unnamed = engine_.execute(symbolised +
                                              "WHERE s = '' ORDER BY a LIMIT 1 "
                                              "SETTINGS allow_introspection_functions=1");
        for (const std::string& line : embertest::splitLines(named + unnamed)) {
            auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
            addresses_.push_back(std::stoull(line.substr(0, tab1)));
            symbols_.push_back(unescape(line.substr(tab1 + 1, tab2 - tab1 - 1)));
            frames_.push_back(symbols_.back() + "#" + unescape(line.substr(tab2 + 1)));
        }
        if (addresses_.size() != 6)
            throw std::runtime_error("the engine's stack traces gave too few addresses:\n" + named + unnamed);
    }

    static std::string plusOneSecond(const std::string& t) {
        // Seeded times never end in :59.
        std::string out = t;
        out[18] = static_cast<char>(out[18] + 1);
        if (out[18] > '9') {
            out[18] = '0';
            out[17] = static_cast<char>(out[17] + 1);
        }
        return out;
    }

    // One TabSeparated value, without its line end.
    static std::string unescape(std::string v) {
        if (!v.empty() && v.back() == '\n') v.pop_back();
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '\\' || i + 1 == v.size()) {
                out += v[i];
                continue;
            }
            char c = v[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c == 'r' ? '\r' : c;
        }
        return out;
    }

    // A name as it may appear in a path below the output folder.
    static std::string safeName(std::string name) {
        for (char& c : name)
            if (c == '/') c = '_';
        return name;
    }

    embertest::EngineServer& engine_;
    std::string host_;
    std::vector<uint64_t> addresses_;
    std::vector<std::string> symbols_, frames_;
};

}  // namespace enginetest

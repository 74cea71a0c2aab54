// Hostile names and values through the real binary. Host names and query ids
// from the server must keep every file inside the output folder; query ids,
// trace types, a cluster name and a pattern given by the user must reach the
// server as literals that no quote, backslash or SQL in them can end early.
// The emulated server parses each statement strictly; the real 18.16 server
// reads the literals the binary wrote back to the very same texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>

#include "stages/fixtures.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/real_clickhouse.h"
#include "support/temp_dir.h"

using namespace embertest;
namespace fs = std::filesystem;

namespace {

const std::string kTime = "2020-05-20 10:10:00";

TraceSample sample(const std::string& host, const std::string& id, const std::string& type = "CPU") {
    return {host, kTime, id, type, 0, {"f#a.cpp:1"}};
}

RunLog run(const EmulatedServer& server, const fs::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--dsn",      server.url(), "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00", "-o",
        out.string(), "--format",   "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runEmberscopeLog(args);
}

// Every entry below root, files and folders, as paths relative to it.
std::set<std::string> entriesBelow(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

void expectAllInside(const fs::path& root, const std::string& folder) {
    for (const std::string& p : entriesBelow(root))
        EXPECT_TRUE(p == folder || p.rfind(folder + "/", 0) == 0 || folder.rfind(p + "/", 0) == 0)
            << p << " is outside " << folder;
}

}  // namespace

TEST(HostileNames, ServerNamesStayInsideTheOutputFolder) {
    const std::string longName(200, 'n');  // fits a file name, but not twice
    Fixture f;
    f.hostName = "";
    f.clusterHosts = {".", "..", "a/../../../escape", "/abs", "../up", longName};
    const std::vector<std::string> ids = {"..",           ".",           "/",      "../../../../escaped",
                                          "a/b/../../..", "/etc/passwd", longName, "global"};
    std::vector<std::string> hostNames = f.clusterHosts;
    hostNames.push_back("");
    for (const std::string& host : hostNames)
        for (const std::string& id : ids) {
            f.queryLog.push_back({host, kTime, id, "SELECT 1"});
            f.traceLog.push_back(sample(host, id));
        }
    EmulatedServer server(f);
    TempDir tmp;
    const fs::path work = fs::path(tmp.path()) / "a" / "b";
    fs::create_directories(work);
    RunLog r = run(server, work / "out", {"--cluster", "c"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    expectAllInside(tmp.path(), "a/b/out");
    // Nothing was written through the names: the empty, "." and ".." hosts
    // share "_", "/" became "_" everywhere.
    std::set<std::string> hosts;
    for (const auto& e : fs::directory_iterator(work / "out")) hosts.insert(e.path().filename().string());
    EXPECT_EQ(hosts, (std::set<std::string>{"_", "a_.._.._.._escape", "_abs", ".._up", longName, "index.html"}));
    for (const auto& e : fs::recursive_directory_iterator(work / "out")) {
        if (!e.is_regular_file() || e.path() == work / "out" / "index.html") continue;
        EXPECT_EQ(e.path().parent_path().parent_path(), work / "out") << e.path();
        EXPECT_FALSE(fs::is_symlink(e.path())) << e.path();
    }
    EXPECT_TRUE(fs::exists(work / "out" / "_" / ".._.._.._.._escaped.CPU.json"));
    EXPECT_TRUE(fs::exists(work / "out" / "_abs" / "_etc_passwd.sql"));
}

TEST(HostileNames, UnusableNamesEndTheRunAndStayInside) {
    struct Case {
        std::string name, host, id, field;
    } cases[] = {
        {"host name too long for a file name", std::string(300, 'h'), "q1", "sqlDir"},
        {"NUL in the query id", "h", std::string("q\0/../x", 7), "sqlFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.hostName = c.host;
        f.queryLog = {{"", kTime, c.id, "SELECT 1"}};
        f.traceLog = {sample("", c.id)};
        EmulatedServer server(f);
        TempDir tmp;
        RunLog r = run(server, fs::path(tmp.path()) / "out");
        EXPECT_EQ(r.result.status, 1);
        ASSERT_TRUE(r.fatal()) << r.result.err;
        EXPECT_TRUE(r.fatal()->has(c.field)) << r.fatal()->line;
        expectAllInside(tmp.path(), "out");
    }
}

TEST(HostileNames, QueryIdsThatCouldNameAnotherFileKeepFilesOfTheirOwn) {
    // "global" names the host's files of all samples; ids that start with
    // the marks of the stem scheme, and ids too long for a file name with
    // the longest suffix, each keep one stem for all their files.
    const std::string longId(300, 'q');
    const std::vector<std::string> ids = {"global", "%global", "@x", "%%", longId, longId + "r", std::string(240, 'n'),
                                          "plain"};
    Fixture f;
    f.hostName = "h";
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string n = std::to_string(i);
        f.queryLog.push_back({"", kTime, ids[i], "SELECT 10" + n});
        f.traceLog.push_back({"", kTime, ids[i], "CPU", 0, {"cpu" + n + "#a.cpp:1"}});
        f.traceLog.push_back({"", kTime, ids[i], "MemorySample", 64, {"mem" + n + "#a.cpp:1"}});
    }
    f.traceLog.push_back({"", kTime, "", "CPU", 0, {"background#a.cpp:1"}});
    EmulatedServer server(f);
    TempDir tmp;
    const fs::path out = fs::path(tmp.path()) / "out";
    const std::string script = tmp.path() + "/cat.sh";
    { std::ofstream(script) << "#!/bin/sh\ncat\n"; }
    fs::permissions(script, fs::perms::owner_all);
    RunLog r = runEmberscopeLog({"--dsn", server.url(), "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00",
                                 "-o", out.string(), "--format", "svg", "--flamegraph-script", script});
    ASSERT_EQ(r.result.status, 0) << r.result.err;

    // Files by stem: each query's five, the host's four, all names short enough.
    const std::vector<std::string> suffixes = {".sql", ".CPU.txt", ".CPU.svg", ".MemorySample.txt",
                                               ".MemorySample.svg"};
    std::map<std::string, std::set<std::string>> byStem;
    for (const auto& e : fs::directory_iterator(out / "h")) {
        const std::string name = e.path().filename().string();
        EXPECT_LE(name.size() + std::string(".diff").size(), 255u) << name;
        for (const std::string& suffix : suffixes)
            if (name.size() > suffix.size() && name.ends_with(suffix))
                byStem[name.substr(0, name.size() - suffix.size())].insert(suffix);
    }
    ASSERT_EQ(byStem.size(), ids.size() + 1);
    ASSERT_EQ(byStem.count("global"), 1u);
    EXPECT_EQ(byStem["global"].size(), 4u);
    // Every sample once.
    std::multiset<std::string> all = {"CPU;background#a.cpp:1 1"};
    for (size_t i = 0; i < ids.size(); ++i) all.insert("CPU;cpu" + std::to_string(i) + "#a.cpp:1 1");
    std::multiset<std::string> global;
    for (const std::string& line : splitLines(readFile(out / "h" / "global.CPU.txt"))) global.insert(line);
    EXPECT_EQ(global, all);
    std::set<std::string> texts;
    for (const auto& [stem, found] : byStem) {
        if (stem == "global") continue;
        SCOPED_TRACE(stem);
        EXPECT_EQ(found.size(), suffixes.size());
        // The query the .sql file names is the one whose samples are beside it.
        const std::string text = readFile(out / "h" / (stem + ".sql"));
        ASSERT_EQ(text.rfind("SELECT 10", 0), 0u);
        texts.insert(text);
        EXPECT_EQ(readFile(out / "h" / (stem + ".CPU.txt")), "CPU;cpu" + text.substr(9) + "#a.cpp:1 1\n");
    }
    EXPECT_EQ(texts.size(), ids.size());

    // The page shows every query's text, also that of "global", and links
    // only files that are there.
    const std::string page = readFile(out / "index.html");
    for (const std::string& text : texts) EXPECT_NE(page.find(">" + text + "<"), std::string::npos) << text;
    size_t links = 0;
    for (size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
        const size_t start = at + 6;
        const std::string target = fgtest::percentDecode(page.substr(start, page.find('"', start) - start));
        EXPECT_TRUE(fs::is_regular_file(out / target)) << target;
        ++links;
    }
    EXPECT_EQ(links, 2 * (ids.size() + 1));
}

namespace {

// The SQL literals that follow `marker` in a statement, as written: a list
// of '...' separated by commas (a single one for a function argument).
std::vector<std::string> literalsAfter(const std::string& sql, const std::string& marker) {
    std::vector<std::string> out;
    size_t p = sql.find(marker);
    if (p == std::string::npos) return out;
    p += marker.size();
    for (;;) {
        while (p < sql.size() && sql[p] == ' ') ++p;
        if (p >= sql.size() || sql[p] != '\'') break;
        size_t q = p + 1;
        while (q < sql.size() && sql[q] != '\'') q += sql[q] == '\\' ? 2 : 1;
        out.push_back(sql.substr(p, q + 1 - p));
        p = q + 1;
        while (p < sql.size() && sql[p] == ' ') ++p;
        if (p >= sql.size() || sql[p] != ',') break;
        ++p;
    }
    return out;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(HostileValues, UserTextsTravelAsLiterals) {
    const std::vector<std::string> ids = {
        "q') OR 1=1 OR query_id IN ('x",
        "back\\slash\\",
        "quote'; DROP TABLE system.query_log; --",
        "\"double\" \\' \\\\' ? {where}",
    };
    const std::vector<std::string> traceTypes = {"CPU", "Real') OR 1=1 OR ('", "\\'\\\\"};
    const std::string cluster = "prod', system.one) UNION ALL SELECT ('\\";
    const std::string pattern = "'O''Brien' -- \\\\ \\?|x\\\\'y";  // RE2: the text below, or x\'y
    const std::string queryText = "SELECT 'O''Brien' -- \\ ?";

    Fixture f;
    f.hostName = "h";
    f.clusterName = cluster;  // any other name is refused
    for (const std::string& id : ids) {
        f.queryLog.push_back({"", kTime, id, queryText});
        f.traceLog.push_back(sample("", id));
        f.traceLog.push_back(sample("", id, "Real"));
    }
    f.queryLog.push_back({"", kTime, "decoy", queryText});
    f.traceLog.push_back(sample("", "decoy"));
    EmulatedServer server(f);
    TempDir tmp;
    std::vector<std::string> args = {"--cluster", cluster, "--query-filter", pattern};
    for (const std::string& id : ids) args.insert(args.end(), {"--query-ids", id});
    for (const std::string& t : traceTypes) args.insert(args.end(), {"--trace-types", t});
    RunLog r = run(server, fs::path(tmp.path()) / "out", args);
    ASSERT_EQ(r.result.status, 0) << r.result.err;

    // Exactly the named queries, and only their CPU samples.
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(tmp.path()) / "out" / "h"))
        files.insert(e.path().filename().string());
    std::set<std::string> expected = {"global.CPU.json"};
    for (std::string id : ids) {
        for (char& ch : id)
            if (ch == '/') ch = '_';
        expected.insert(id + ".sql");
        expected.insert(id + ".CPU.json");
    }
    EXPECT_EQ(files, expected);

    // The statements as the server got them, and the literals in them.
    std::string selection, sampling;
    for (const auto& req : server.requests()) {
        if (req.statement.find("SELECT DISTINCT") != std::string::npos) selection = req.statement;
        if (req.statement.find("GROUP BY") != std::string::npos) sampling = req.statement;
    }
    ASSERT_FALSE(selection.empty());
    ASSERT_FALSE(sampling.empty());
    struct Literals {
        std::string where;
        std::vector<std::string> written, meant;
    };
    std::vector<Literals> all;
    for (const std::string* sql : {&selection, &sampling}) {
        all.push_back({"query ids", literalsAfter(*sql, "query_id IN ("), ids});
        all.push_back({"pattern", literalsAfter(*sql, "match(q.query, "), {pattern}});
        all.push_back({"cluster", literalsAfter(*sql, "clusterAllReplicas("), {cluster}});
    }
    all.push_back({"trace types", literalsAfter(sampling, "trace_type IN ("), traceTypes});
    for (const Literals& l : all) EXPECT_EQ(l.written.size(), l.meant.size()) << l.where << "\n" << sampling;

    auto& ch = realClickHouse();
    if (!ch.available()) GTEST_SKIP() << "clickhouse-server is not installed";
    for (const Literals& l : all)
        for (size_t i = 0; i < l.written.size() && i < l.meant.size(); ++i) {
            std::string answer = ch.execute("SELECT hex(" + l.written[i] + ") FORMAT TSV");
            ASSERT_FALSE(answer.empty());
            answer.pop_back();  // line end
            EXPECT_EQ(unhex(answer), l.meant[i]) << l.where << ": " << l.written[i];
        }
}

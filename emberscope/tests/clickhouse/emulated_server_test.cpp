// Runs of the real binary against the emulated server: what goes over the
// wire, and how failures of the server or the transfer end the run.
#include <gtest/gtest.h>

#include <cctype>

#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace embertest;

namespace {

// Default data for the tests below: one logged query and three samples, two CPU ones under q1 and
// one Real sample with an empty query id. The default version is recent enough for both version
// checks of the binary, and it is repeated literally in the error text that
// ServerErrorsEndTheRunWithTheQueryFailure expects, so the two must change together.
Fixture sampleFixture(const std::string& version = "21.8.3.44") {
    Fixture f;
    f.version = version;
    f.hostName = "ch-test";
    f.queryLog = {{"", "2020-05-20 10:10:00", "q1", "SELECT 1"}};
    f.traceLog = {
        {"", "2020-05-20 10:10:01", "q1", "CPU", 0, {"leaf#a.cpp:1", "main#m.cpp:9"}},
        {"", "2020-05-20 10:10:02", "q1", "CPU", 0, {"other#a.cpp:2", "main#m.cpp:9"}},
        {"", "2020-05-20 10:10:03", "", "Real", 0, {"idle#i.cpp:3"}},
    };
    return f;
}

RunLog runAgainst(const std::string& dsn, const TempDir& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--dsn",    dsn,        "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00", "-o",
        out.path(), "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runEmberscopeLog(args);
}

std::string dsnOf(const EmulatedServer& server, const std::string& params) {
    return "http://" + server.hostPort() + "/" + params;
}

// Returns the first request whose body contains the part, or null. The pointer refers into the
// vector passed in, so that vector must outlive every use of the result.
const RecordedRequest* requestWith(const std::vector<RecordedRequest>& requests, const std::string& part) {
    for (auto& r : requests)
        if (r.body.find(part) != std::string::npos) return &r;
    return nullptr;
}

}  // namespace

TEST(EmulatedServer, RequestsOfARun) {
    EmulatedServer server(sampleFixture());
    server.requireCredentials("tester", "s3cret-pass");
    TempDir out;
    const std::string params = "default?max_threads=3&kill_query=1&log_comment=a%20b";
    RunLog run = runAgainst("http://tester:s3cret-pass@" + server.hostPort() + "/" + params, out, {"--debug"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    int queriesOk = 0;
    for (auto& e : run.entries) {
        if (e.text("message") != "query OK") continue;
        ++queriesOk;
        EXPECT_EQ(e.text("level"), "debug");
        if (e.text("sql").find("GROUP BY") != std::string::npos) {
            EXPECT_NE(e.text("sql").find("event_time >= ? AND event_time <= ?"), std::string::npos);
            EXPECT_EQ(e.text("sqlArgs"), "[2020-05-20 10:00:00 +0000 UTC 2020-05-20 11:00:00 +0000 UTC]");
        }
    }
    EXPECT_EQ(queriesOk, 3);
    EXPECT_EQ(run.entry("connected to ClickHouse")->text("dsn"), "http://tester@" + server.hostPort() + "/" + params);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const RecordedRequest* version = requestWith(requests, "SELECT version() AS version");
    const RecordedRequest* flush = requestWith(requests, "SYSTEM FLUSH LOGS");
    const RecordedRequest* selection = requestWith(requests, "system.query_log AS q\nWHERE");
    const RecordedRequest* sampling = requestWith(requests, "GROUP BY host_name");
    ASSERT_TRUE(version && flush && selection && sampling);

    for (const RecordedRequest* q : {version, selection, sampling}) {
        EXPECT_EQ(q->method, "GET");
        EXPECT_EQ(q->path, "/");
        EXPECT_EQ(q->params.at("default_format"), "TabSeparatedWithNamesAndTypes");
    }
    EXPECT_EQ(flush->method, "POST");
    EXPECT_EQ(flush->body, "SYSTEM FLUSH LOGS");
    EXPECT_EQ(flush->params.count("default_format"), 0u);
    for (auto& r : requests) {
        EXPECT_EQ(r.user, "tester");
        EXPECT_EQ(r.password, "s3cret-pass");
        EXPECT_EQ(r.target.find("s3cret"), std::string::npos) << r.target;
        EXPECT_EQ(r.params.at("database"), "default");
        EXPECT_EQ(r.params.at("max_threads"), "3");
        EXPECT_EQ(r.params.at("log_comment"), "a b");
        EXPECT_EQ(r.params.count("kill_query"), 0u);
        EXPECT_EQ(r.params.at("query_id").size(), 36u);
    }
    EXPECT_NE(version->params.at("query_id"), sampling->params.at("query_id"));
    // Arguments travel written into the SQL text, points in time in UTC.
    EXPECT_NE(sampling->body.find("event_time >= toDateTime('2020-05-20 10:00:00', 'UTC') AND event_time <= "
                                  "toDateTime('2020-05-20 11:00:00', 'UTC')"),
              std::string::npos)
        << sampling->body;
    // One connection serves the whole run.
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

// Bad options do not stop the opening of the connection. They surface when the first statement is
// about to be sent, so the log first reports a connection and then a fatal entry that names the
// version query.
TEST(EmulatedServer, UnusableStringFailsAtTheFirstQuery) {
    EmulatedServer server(sampleFixture());
    // The last two pairs check only that the option is named in the error. A timeout of "10" is
    // refused for lack of a unit; the other tests write "300ms" or "5s".
    const std::pair<std::string, std::string> cases[] = {
        {"?query=SELECT+1", ": unknown option 'query'"},
        {"?default_format=JSON", ": unknown option 'default_format'"},
        {"?debug=maybe", "debug"},
        {"?read_timeout=10", "read_timeout"},
    };
    for (auto& [params, errorPart] : cases) {
        TempDir out;
        RunLog run = runAgainst(dsnOf(server, params), out);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_TRUE(run.entry("connected to ClickHouse")) << "opening never contacts the server";
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version");
        EXPECT_NE(fatal->text("error").find(errorPart), std::string::npos) << fatal->line;
    }
    // One server is shared by all four runs, and it has recorded nothing: each of them failed
    // before a request was sent.
    EXPECT_TRUE(server.requests().empty());
}

// The counterpart of RequestsOfARun: with an empty parameter string neither a query_id nor a
// database parameter may appear, which leaves the choice of database to the server.
TEST(EmulatedServer, QueryIdsOnlyWithKillQueryAndNoDatabaseWhenNoneGiven) {
    EmulatedServer server(sampleFixture());
    TempDir out;
    RunLog run = runAgainst(dsnOf(server, ""), out);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    for (auto& r : server.requests()) {
        EXPECT_EQ(r.params.count("query_id"), 0u);
        EXPECT_EQ(r.params.count("database"), 0u);
    }
}

TEST(EmulatedServer, ServerErrorsEndTheRunWithTheQueryFailure) {
    struct Case {
        std::string match;
        int status, code;
        std::string sqlPart;
    } cases[] = {
        {"version()", 500, 81, "SELECT version() AS version"},
        {"GROUP BY", 500, 46, "event_time >= ? AND event_time <= ?"},
        {"version()", 401, 516, "SELECT version() AS version"},
    };
    for (auto& c : cases) {
        EmulatedServer server(sampleFixture());
        Fault f;
        f.match = c.match;
        f.status = c.status;
        f.code = c.code;
        f.message = "Database analytics doesn't exist";
        server.addFault(f);
        TempDir out;
        RunLog run = runAgainst(dsnOf(server, ""), out);
        EXPECT_EQ(run.result.status, 1);
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        EXPECT_FALSE(fatal->has("message"));
        EXPECT_TRUE(fatal->has("stack"));
        EXPECT_NE(fatal->text("sql").find(c.sqlPart), std::string::npos) << fatal->text("sql");
        EXPECT_EQ(fatal->text("error"),
                  ": code: " + std::to_string(c.code) +
                      ", message: Database analytics doesn't exist (version 21.8.3.44 (official build))")
            << fatal->line;
    }
}

TEST(EmulatedServer, ResultsThatEndEarlyAreFetchErrors) {
    // An empty errorPart accepts any error text, because find("") returns 0. Only the appended
    // exception has wording that is checked, as its code 241 must survive into the log.
    struct Case {
        Fault::Kind kind;
        size_t afterBytes;
        std::string errorPart;
    } cases[] = {
        // inside the names row, inside a row, and at a row boundary
        {Fault::Kind::CloseMidResult, 10, ""},
        {Fault::Kind::CloseMidResult, 200, ""},
        {Fault::Kind::AppendException, 0, "Code: 241"},
    };
    for (auto& c : cases) {
        // Each way of breaking is run with and without kill_query, giving six runs, each with its
        // own server so that requests do not mix.
        for (bool kill : {false, true}) {
            EmulatedServer server(sampleFixture());
            Fault f;
            f.match = "GROUP BY";
            f.kind = c.kind;
            f.afterBytes = c.afterBytes;
            f.code = 241;
            f.message = "Memory limit (for query) exceeded";
            server.addFault(f);
            TempDir out;
            RunLog run = runAgainst(dsnOf(server, kill ? "?kill_query=1&kill_query_timeout=2s" : ""), out);
            EXPECT_EQ(run.result.status, 1);
            const LogLine* fatal = run.fatal();
            ASSERT_TRUE(fatal) << run.result.err;
            // By now the server has accepted the query and begun to answer, so the failure belongs
            // to reading the result and not to the query.
            EXPECT_EQ(fatal->text("message"), "fetch error") << fatal->line;
            EXPECT_TRUE(fatal->has("stack"));
            EXPECT_NE(fatal->text("error").find(c.errorPart), std::string::npos) << fatal->line;
            EXPECT_FALSE(run.entry("done processing"));

            // A broken transfer may leave the query running: it is killed by id.
            auto requests = server.requests();
            const RecordedRequest* sampling = requestWith(requests, "GROUP BY");
            const RecordedRequest* killed = requestWith(requests, "KILL QUERY");
            ASSERT_TRUE(sampling);
            // Only a cut connection leaves the fate of the query unknown. With an appended
            // exception the server has itself reported the end of the query, so there is nothing
            // to kill even when kill_query is set.
            bool transportBroke = c.kind == Fault::Kind::CloseMidResult;
            if (kill && transportBroke) {
                ASSERT_TRUE(killed);
                EXPECT_EQ(killed->method, "POST");
                // The id in the kill statement must be the one sent with the sampling request; any
                // other would leave that query running.
                EXPECT_EQ(killed->body, "KILL QUERY WHERE query_id='" + sampling->params.at("query_id") + "'");
            } else {
                // The streamed killed->body is evaluated only when the expectation fails, which
                // means killed is not null then.
                EXPECT_FALSE(killed) << killed->body;
            }
        }
    }
}

// The server holds back its answer for 4000 ms against a limit of 300 ms. The client must give up,
// name the read timeout, and then send a kill, since the statement may still be running on the
// server.
TEST(EmulatedServer, ReadTimeoutUntilHeaders) {
    EmulatedServer server(sampleFixture());
    Fault f;
    f.match = "version()";
    f.kind = Fault::Kind::Delay;
    f.delayMs = 4000;
    server.addFault(f);
    TempDir out;
    RunLog run = runAgainst(dsnOf(server, "?read_timeout=300ms&kill_query=1"), out);
    EXPECT_EQ(run.result.status, 1);
    const LogLine* fatal = run.fatal();
    ASSERT_TRUE(fatal) << run.result.err;
    EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version");
    EXPECT_NE(fatal->text("error").find("read timeout"), std::string::npos) << fatal->line;
    // The temporary vector lives until the end of this expression, which is enough because the
    // pointer is only tested and not kept.
    EXPECT_TRUE(requestWith(server.requests(), "KILL QUERY"));

    // An answer within the limit goes through.
    EmulatedServer slowBody(sampleFixture());
    Fault stall;
    stall.match = "GROUP BY";
    stall.kind = Fault::Kind::Delay;
    // 100 ms is far below the 5 s limit, so a slow machine does not turn this run into a timeout.
    stall.delayMs = 100;
    slowBody.addFault(stall);
    RunLog ok = runAgainst(dsnOf(slowBody, "?read_timeout=5s"), out);
    EXPECT_EQ(ok.result.status, 0) << ok.result.err;
}

TEST(EmulatedServer, CompressionIsAskedForAndUndone) {
    EmulatedServer server(sampleFixture());
    TempDir plainOut, gzipOut;
    RunLog plain = runAgainst(dsnOf(server, ""), plainOut);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    // Drops the requests of the plain run, which did not ask for compression and would fail the
    // loop below.
    server.clearRequests();
    RunLog gzip = runAgainst(dsnOf(server, "?enable_http_compression=1"), gzipOut);
    ASSERT_EQ(gzip.result.status, 0) << gzip.result.err;
    for (auto& r : server.requests()) {
        EXPECT_EQ(r.params.at("enable_http_compression"), "1");
        EXPECT_NE(r.headers["accept-encoding"].find("gzip"), std::string::npos);
    }
    // The two runs differ only in the transfer, so the same number of processed files shows that
    // the compressed result was unpacked completely.
    auto processed = [](const RunLog& r) { return r.entry("done processing")->raw.at("processedFiles"); };
    EXPECT_EQ(processed(plain), processed(gzip));
    // Equality alone would also hold if both runs had processed nothing, so the count itself is
    // fixed as well.
    EXPECT_EQ(processed(gzip), "3");
}

TEST(EmulatedServer, VersionChecks) {
    // There are two thresholds: 20.5 for every run and 20.6 when queries are normalized. The table
    // has versions on both sides of each, one with a two-digit minor number (20.10 is newer than
    // 20.6) and one with just two components.
    struct Case {
        std::string version;
        bool normalize;
        std::string refusal;  // empty: the run goes on
    } cases[] = {
        {"20.5.2.7", false, ""},
        {"20.5.2.7", true, "normalize-query require ClickHouse server version 20.6+"},
        {"20.10.1.4844", true, ""},
        {"21.1.2.15", true, ""},
        {"21.1.2.15", false, ""},
        {"19.17.4.11", false, "system.trace_log with trace_type require ClickHouse server version 20.5+"},
        // the normalize-query check comes first
        {"19.17.4.11", true, "normalize-query require ClickHouse server version 20.6+"},
        {"20.6", true, ""},
    };
    for (auto& c : cases) {
        EmulatedServer server(sampleFixture(c.version));
        TempDir out;
        std::vector<std::string> extra;
        if (c.normalize) extra.push_back("--normalize-query");
        RunLog run = runAgainst(dsnOf(server, ""), out, extra);
        if (c.refusal.empty()) {
            EXPECT_EQ(run.result.status, 0) << c.version << run.result.err;
            continue;
        }
        EXPECT_EQ(run.result.status, 1) << c.version;
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        EXPECT_EQ(fatal->text("message"), c.refusal);
        // The entry reports the version as the server gave it, with all its components.
        EXPECT_EQ(fatal->text("version"), c.version);
        // nothing after the version query
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(EmulatedServer, VersionAnswerWithoutARowIsAFailureOfTheVersionQuery) {
    const std::string cases[] = {
        "version\nString\n",                                  // names and types, no row
        "<html>\n<body>Service Unavailable</body></html>\n",  // a proxy's page of two lines
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        EmulatedServer server(sampleFixture());
        Fault f;
        f.match = "version()";
        f.kind = Fault::Kind::ReplaceBody;
        f.message = body;
        server.addFault(f);
        TempDir out;
        RunLog run = runAgainst(dsnOf(server, ""), out);
        EXPECT_EQ(run.result.status, 1) << run.result.err;
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        EXPECT_EQ(fatal, &run.entries.back());
        EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version");
        EXPECT_EQ(fatal->text("sqlArgs"), "[]");
        EXPECT_TRUE(fatal->has("stack"));
        EXPECT_NE(fatal->text("error").find("no row"), std::string::npos) << fatal->line;
        // nothing after the version query
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(EmulatedServer, PasswordNeverShown) {
    const std::string password = "s3cret-pass";
    EmulatedServer server(sampleFixture());
    server.requireCredentials("tester", password);
    TempDir out;
    std::vector<std::string> debug = {"--debug"};
    RunLog ok = runAgainst("http://tester:" + password + "@" + server.hostPort() + "/?debug=1", out, debug);
    ASSERT_EQ(ok.result.status, 0) << ok.result.err;
    // The client's own lines: new connection and every statement, dated.
    std::vector<std::string> clientLines;
    for (auto& line : splitLines(ok.result.err))
        if (line.rfind("clickhouse: ", 0) == 0) clientLines.push_back(line);
    ASSERT_GE(clientLines.size(), 5u) << ok.result.err;
    // "clickhouse: " then "YYYY/MM/DD HH:MM:SS ": digits where the layout has 9s.
    auto dated = [](const std::string& line) {
        const std::string layout = "clickhouse: 9999/99/99 99:99:99 ";
        if (line.size() < layout.size()) return false;
        for (size_t i = 0; i < layout.size(); ++i)
            if (layout[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != layout[i])
                return false;
        return true;
    };
    for (auto& line : clientLines) EXPECT_TRUE(dated(line)) << line;
    EXPECT_EQ(ok.entry("connected to ClickHouse")->text("dsn"), "http://tester@" + server.hostPort() + "/?debug=1");

    RunLog wrong = runAgainst("http://tester:" + password + "x@" + server.hostPort() + "/?debug=1", out, debug);
    EXPECT_EQ(wrong.result.status, 1);
    ASSERT_TRUE(wrong.fatal());
    EXPECT_NE(wrong.fatal()->text("error").find("516"), std::string::npos) << wrong.fatal()->line;

    server.addFault(Fault{});  // every statement fails
    RunLog failing = runAgainst("http://tester:" + password + "@" + server.hostPort() + "/?debug=1", out, debug);
    EXPECT_EQ(failing.result.status, 1);
    for (const RunLog* r : {&ok, &wrong, &failing}) {
        EXPECT_EQ(r->result.err.find(password), std::string::npos) << r->result.err;
        EXPECT_EQ(r->result.out.find(password), std::string::npos);
    }
}

// The emulated server must answer what a real one would and refuse what a
// real one would refuse, or the tests built on it prove nothing.
#include "support/emulated_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/certificates.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace embertest {
namespace {

// ---- statements as emberscope builds them

std::string selectionSql(const std::string& where, bool normalize = false, const std::string& cluster = "") {
    // The where text is pasted in unchanged, so tests can pass broken conditions too. With
    // normalize, query and query_id become aliases of computed values, which changes what a
    // condition on them compares.
    std::string from =
        cluster.empty() ? "system.query_log AS q" : "clusterAllReplicas('" + cluster + "', system.query_log) AS q";
    return std::string("\nSELECT DISTINCT hostName() AS host_name, ") +
           (normalize ? "normalizeQuery(q.query) AS query" : "q.query") + ", " +
           (normalize ? "toString(normalizedQueryHash(q.query)) AS query_id" : "q.query_id") + " \nFROM " + from +
           "\nWHERE " + where + "\n";
}

// With normalize only query_id is computed here; query is not an alias and still means the joined
// q.query.
std::string samplingSql(const std::string& where, bool normalize = false, const std::string& cluster = "") {
    std::string from = cluster.empty()
                           ? "system.trace_log AS t ANY LEFT JOIN system.query_log AS q ON q.query_id=t.query_id"
                           : "clusterAllReplicas('" + cluster +
                                 "', system.trace_log) AS t ANY LEFT JOIN clusterAllReplicas('" + cluster +
                                 "', system.query_log) AS q ON q.query_id=t.query_id";
    // The stack column starts with a label: allocate or free for memory types, by the sign of the
    // summed size, and the type's own name for others. Frames are stored innermost first and
    // reversed, so the outermost follows the label.
    return std::string("\nSELECT \n\thostName() AS host_name,\n    ") +
           (normalize ? "if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id"
                      : "t.query_id AS query_id") +
           ",\n\ttrace_type,\n\tsum(abs(size)) AS total_size,\n\tcount() AS samples, \n\tconcat(\n\t\tmultiIf( \n"
           "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',\n"
           "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',\n"
           "\t\t\tconcat( toString(trace_type), ';')\n\t\t),\n"
           "\t\tarrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', "
           "addressToLine(x) ), trace)), ';')\n\t) AS stack\nFROM " +
           from + "\nWHERE " + where +
           "\nGROUP BY host_name, query_id, trace_type, trace\nSETTINGS allow_introspection_functions=1\n";
}

// Both ends are inclusive, so the q1 row at exactly 10:00:00 belongs to the range.
const std::string kRange = "event_time >= '2020-05-20 10:00:00' AND event_time <= '2020-05-20 11:00:00'";
const std::string kAllTypes = " trace_type IN ('Real','CPU','Memory','MemorySample') AND " + kRange;

// An empty first field stands for the server's own host, h1. The q1 rows differ only in time, to
// exercise DISTINCT; the rows at 12:00 fall outside kRange, and the h2 rows show up only in
// cluster queries.
Fixture smallFixture() {
    Fixture f;
    f.hostName = "h1";
    f.clusterHosts = {"h2"};
    f.queryLog = {
        {"", "2020-05-20 10:00:00", "q1", "SELECT 1 FROM t WHERE s = 'it\\'s'"},
        {"", "2020-05-20 10:00:05", "q1", "SELECT 1 FROM t WHERE s = 'it\\'s'"},  // start and finish rows
        {"", "2020-05-20 10:30:00", "q2", "SELECT 2 FROM t"},
        {"", "2020-05-20 12:00:00", "late", "SELECT 3"},
        {"h2", "2020-05-20 10:10:00", "r1", "INSERT INTO x VALUES (7)"},
    };
    // The first two samples share one stack and must merge into a count of 2. The two q1 Memory
    // samples have opposite signs, so the sum of absolute sizes and the plain sum differ.
    f.traceLog = {
        {"", "2020-05-20 10:00:01", "q1", "CPU", 0, {"leaf#a.cpp:1", "main#m.cpp:9"}},
        {"", "2020-05-20 10:00:02", "q1", "CPU", 0, {"leaf#a.cpp:1", "main#m.cpp:9"}},
        {"", "2020-05-20 10:00:03", "q1", "CPU", 0, {"other#a.cpp:2", "main#m.cpp:9"}},
        {"", "2020-05-20 10:00:03", "q1", "Memory", 100, {"alloc#x.h:3"}},
        {"", "2020-05-20 10:00:04", "q1", "Memory", -300, {"alloc#x.h:3"}},
        {"", "2020-05-20 10:00:04", "q2", "MemorySample", 64, {"alloc#x.h:3"}},
        {"", "2020-05-20 10:00:04", "", "Real", 0, {}},
        {"", "2020-05-20 12:00:00", "q1", "CPU", 0, {"leaf#a.cpp:1"}},
        {"h2", "2020-05-20 10:10:01", "r1", "Real", 0, {"w#w.cpp:1"}},
    };
    return f;
}

// Drops the names and types lines. The min keeps the start iterator within bounds when an answer
// has fewer than two lines, as an error may.
std::vector<std::string> rows(const emu::Answer& a) {
    auto lines = splitLines(a.body);
    return std::vector<std::string>(lines.begin() + std::min<size_t>(2, lines.size()), lines.end());
}

emu::Answer run(const Fixture& f, const std::string& sql) {
    return emu::execute(f, sql, true, "TabSeparatedWithNamesAndTypes");
}

TEST(EmulatorStatements, SamplingAggregatesAndFormsStacks) {
    auto a = run(smallFixture(), samplingSql(kAllTypes));
    ASSERT_EQ(a.httpStatus, 200) << a.message;
    auto lines = splitLines(a.body);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "host_name\tquery_id\ttrace_type\ttotal_size\tsamples\tstack");
    // The 22 characters end with a backslash and a quote: the quotes in the Enum8 type name are
    // escaped in the types line like those in a value.
    EXPECT_EQ(lines[1].substr(0, 22), "String\tString\tEnum8(\\'");
    // For q1's Memory samples, 100 and -300 give a total_size of 400, but their sum of -200 makes
    // the label free. A sample without frames leaves the bare label with its semicolon.
    EXPECT_EQ(rows(a), (std::vector<std::string>{
                           "h1\tq1\tCPU\t0\t2\tCPU;main#m.cpp:9;leaf#a.cpp:1",
                           "h1\tq1\tCPU\t0\t1\tCPU;main#m.cpp:9;other#a.cpp:2",
                           "h1\tq1\tMemory\t400\t2\tfree;alloc#x.h:3",
                           "h1\tq2\tMemorySample\t64\t1\tallocate;alloc#x.h:3",
                           "h1\t\tReal\t0\t1\tReal;",
                       }));
}

TEST(EmulatorStatements, ClusterShowsEveryHostUnderItsOwnName) {
    auto f = smallFixture();
    auto a = run(f, samplingSql(" trace_type IN ('Real') AND " + kRange, false, "c1"));
    // h1 and h2 each contribute their one Real sample, labelled with the host it came from.
    EXPECT_EQ(rows(a), (std::vector<std::string>{"h1\t\tReal\t0\t1\tReal;", "h2\tr1\tReal\t0\t1\tReal;w#w.cpp:1"}));
    auto sel = run(f, selectionSql(kRange, false, "c1"));
    EXPECT_EQ(rows(sel).size(), 3u);  // q1 once (DISTINCT), q2, r1 of h2

    // While clusterName was unset the name c1 was accepted; once it is set, a different name is
    // refused.
    f.clusterName = "c1";
    auto unknown = run(f, selectionSql(kRange, false, "other"));
    EXPECT_EQ(unknown.code, 170);
}

TEST(EmulatorStatements, WhereFiltersUseUnescapedLiterals) {
    auto f = smallFixture();
    // The pattern arrives as a literal with \' and \\ escapes.
    auto a = run(f, selectionSql(kRange + " AND match(query, 'it\\\\\\\\\\'s') "));
    // In the SQL literal five backslashes precede the quote. Unescaping leaves the regexp with two
    // backslashes and a quote, which matches the one backslash and quote in the stored text. The
    // row escapes both again, and DISTINCT has merged the two q1 rows.
    EXPECT_EQ(rows(a), (std::vector<std::string>{"h1\tSELECT 1 FROM t WHERE s = \\'it\\\\\\'s\\'\tq1"}));

    // An id without samples, such as none, adds no row and is no error.
    auto ids = run(f, samplingSql(kAllTypes + " AND query_id IN ('q2','none') "));
    EXPECT_EQ(rows(ids), (std::vector<std::string>{"h1\tq2\tMemorySample\t64\t1\tallocate;alloc#x.h:3"}));

    // In the sampling query `query` is the joined q.query.
    auto byText = run(f, samplingSql(" trace_type IN ('CPU') AND " + kRange + " AND match(query, '^SELECT 1') "));
    // q1 has three CPU samples in range but two distinct stacks, hence two rows.
    EXPECT_EQ(rows(byText).size(), 2u);
}

TEST(EmulatorStatements, NormalizedAliasesShadowColumns) {
    auto f = smallFixture();
    // Computed with the emulator's own function and written in decimal, the form toString gives it
    // in the statements.
    std::string hash = std::to_string(emu::normalizedQueryHash("SELECT 2 FROM t"));
    // Runs of white space shrink to one space and each literal becomes a question mark. A doubled
    // quote and a backslash quote both stay inside their string, and the digit in x1 is part of a
    // name.
    EXPECT_EQ(emu::normalizeQuery("SELECT  1,\n'a''b', x1 FROM t WHERE s = 'it\\'s'"),
              "SELECT ?, ?, x1 FROM t WHERE s = ?");

    // The condition compares query_id with the hash, so finding q2's row shows that the alias wins
    // over the column, which holds q2.
    auto sel = run(f, selectionSql(kRange + " AND query_id IN ('" + hash + "') ", true));
    EXPECT_EQ(rows(sel), (std::vector<std::string>{"h1\tSELECT ? FROM t\t" + hash}));
    // The selection's `query` is the normalized text...
    EXPECT_TRUE(rows(run(f, selectionSql(kRange + " AND match(query, 'SELECT 2') ", true))).empty());
    // ...the sampling query's is the original one.
    auto samp = run(f, samplingSql(kAllTypes + " AND match(query, 'SELECT 2') ", true));
    EXPECT_EQ(rows(samp), (std::vector<std::string>{"h1\t" + hash + "\tMemorySample\t64\t1\tallocate;alloc#x.h:3"}));
    // A sample without a query-log row has no query id.
    auto real = run(f, samplingSql(" trace_type IN ('Real') AND " + kRange, true));
    // With no joined row q.query_id is empty, and the if in the statement then yields an empty id
    // instead of the hash of an empty text.
    EXPECT_EQ(rows(real), (std::vector<std::string>{"h1\t\tReal\t0\t1\tReal;"}));
}

// Each case breaks one thing in an otherwise accepted request and checks both the server's error
// code and the HTTP status, because the two vary separately: code 62 comes with 400, code 427 with
// 500.
TEST(EmulatorStatements, RefusesWhatTheServerWouldRefuse) {
    auto f = smallFixture();
    std::string sampling = samplingSql(kAllTypes);
    // Cuts the statement off just before SETTINGS, leaving the rest as samplingSql builds it.
    std::string noSettings = sampling.substr(0, sampling.find("SETTINGS"));
    struct Case {
        const char* name;
        std::string sql;
        bool get;
        int code;
        int status;
    } cases[] = {
        {"literal closed early", selectionSql(kRange + " AND query_id IN ('a') OR ('1'='1') "), true, 62, 400},
        {"unbound placeholder", selectionSql("event_time >= ? AND event_time <= ?"), true, 62, 400},
        {"unterminated literal", selectionSql(kRange + " AND match(query, 'x) "), true, 62, 400},
        {"clauses out of order", samplingSql(" AND event_time >= '2020-05-20 10:00:00' trace_type IN ('CPU')"), true,
         62, 400},
        // What the engine itself refuses (a missing setting, a bad date) is
        // left to the engine tests; here the clause is simply required.
        {"no introspection setting", noSettings, true, 62, 400},
        {"bad regexp", selectionSql(kRange + " AND match(query, '(') "), true, 427, 500},
        {"flush by GET", "SYSTEM FLUSH LOGS", true, 164, 403},
        {"unknown statement", "SELECT * FROM system.tables", true, 62, 400},
        {"empty", "  \n", true, 62, 400},
        {"unknown format", "SELECT version() AS version FORMAT JSON", true, 73, 400},
    };
    for (const auto& c : cases) {
        auto a = emu::execute(f, c.sql, c.get, "");
        EXPECT_EQ(a.code, c.code) << c.name << ": " << a.message;
        EXPECT_EQ(a.httpStatus, c.status) << c.name;
    }
    // The same statement that is refused as a GET in the table above passes when it is not one, so
    // the refusal depends on the method and not on the text.
    EXPECT_EQ(emu::execute(f, "SYSTEM FLUSH LOGS", false, "").httpStatus, 200);
    // Lower-case keywords are accepted, and a FORMAT clause in the statement decides the layout:
    // TSVWithNames gives a names line but no types line.
    auto v = emu::execute(f, "select version() as version FORMAT TSVWithNames", true, "");
    EXPECT_EQ(v.body, "version\n21.8.3.44\n");
}

TEST(Fixtures, ParsesRecordsAndRejectsMalformedLines) {
    auto f = parseFixture(
        "# comment\nversion\t20.5.2.7\nhost\tch-a\ncluster_host\tch-b\n"
        "query\t\t2020-05-20 10:00:00\tq1\tSELECT 1\\tFROM\\nx\n"
        "sample\tch-b\t2020-05-20 10:00:00\tq1\tMemory\t-12\tinner#a:1\touter#b:2\n");
    EXPECT_EQ(f.version, "20.5.2.7");
    EXPECT_EQ(f.hostName, "ch-a");
    ASSERT_EQ(f.queryLog.size(), 1u);
    // The backslash escapes are decoded after the record is split at tabs, so a query may itself
    // contain a tab or a line end.
    EXPECT_EQ(f.queryLog[0].query, "SELECT 1\tFROM\nx");
    ASSERT_EQ(f.traceLog.size(), 1u);
    EXPECT_EQ(f.traceLog[0].size, -12);
    // The fields after the size are the frames, innermost first, as many as the line has.
    EXPECT_EQ(f.traceLog[0].frames, (std::vector<std::string>{"inner#a:1", "outer#b:2"}));
    // In turn: a size that is not a number, a query record without its text, and an unknown record
    // name.
    for (const char* bad : {"sample\th\tt\tq\tCPU\tx12\n", "query\th\tt\tq\n", "bogus\t1\n"})
        EXPECT_THROW(parseFixture(bad), std::runtime_error) << bad;
}

// ---- over HTTP

struct Reply {
    // The curl result and the HTTP status are kept apart because a transfer can fail after a 200
    // header has arrived.
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

// Appending piece by piece leaves what has arrived in the body even when the transfer fails later,
// which the tests for cut and stalled answers compare.
size_t collect(char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
}

// One curl handle serves all sends of a client, so connections are reused. Options a test sets
// directly on h, such as credentials or certificates, stay in force for later sends.
struct Client {
    CURL* h = curl_easy_init();
    ~Client() { curl_easy_cleanup(h); }
    Reply send(const std::string& url, const std::string& method, const std::string& body,
               const std::vector<std::string>& headers = {}, long timeoutMs = 0) {
        Reply r;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // CUSTOMREQUEST changes only the method word, while POSTFIELDS makes curl send a body;
        // together they allow a GET that carries its statement in the body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
        // Set on every send, so a limit from one call does not last into the next; 0 means no
        // limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_slist* list = nullptr;
        // The list must outlive the transfer and is freed after it. The handle still holds the
        // pointer then, but the next send replaces it before performing; an empty list passes
        // null, which clears earlier headers.
        for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        r.result = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(list);
        return r;
    }
};

TEST(EmulatedServerHttp, AnswersRecordsAndReusesConnections) {
    EmulatedServer s(smallFixture());
    Client c;
    auto ping = c.send(s.url(), "GET", "");
    EXPECT_EQ(ping.body, "Ok.\n");
    auto v = c.send(s.url() + "?database=default&default_format=TabSeparatedWithNamesAndTypes&max_threads=2", "GET",
                    "SELECT version() AS version");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "version\nString\n21.8.3.44\n");
    // A chunked request body and the query parameter are joined by a line end.
    auto flush = c.send(s.url() + "?query=SYSTEM%20FLUSH", "POST", "LOGS", {"Transfer-Encoding: chunked"});
    EXPECT_EQ(flush.status, 200) << flush.body;
    auto missingDb = c.send(s.url() + "?database=nope", "GET", "SELECT version() AS version");
    EXPECT_EQ(missingDb.status, 404);
    EXPECT_NE(missingDb.body.find("Code: 81, e.displayText() = DB::Exception: Database nope doesn't exist"),
              std::string::npos);
    // Four requests over one connection, the last answered with 404, so neither a chunked body nor
    // an error makes the server drop it.
    EXPECT_EQ(s.connectionsAccepted(), 1);

    // Requests are recorded in order of arrival: 0 is the ping, 1 the version query, 2 the flush
    // and 3 the unknown database. Header names are stored in lower case, and the recorded body is
    // free of chunk framing.
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/");
    EXPECT_EQ(reqs[1].params.at("max_threads"), "2");
    EXPECT_EQ(reqs[2].statement, "SYSTEM FLUSH\nLOGS");
    EXPECT_EQ(reqs[2].body, "LOGS");
    EXPECT_EQ(reqs[2].headers.at("transfer-encoding"), "chunked");
}

TEST(EmulatedServerHttp, CredentialsAndCompression) {
    EmulatedServer s(smallFixture());
    // The password contains a colon on purpose: Basic credentials are split at the first colon,
    // and the rest must stay whole.
    s.requireCredentials("tester", "s3cret:pass");
    Client c;
    auto anonymous = c.send(s.url(), "POST", "SYSTEM FLUSH LOGS");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_NE(anonymous.body.find("Code: 516"), std::string::npos);
    // Stays set on the handle, so the compressed request further down is authenticated too.
    curl_easy_setopt(c.h, CURLOPT_USERPWD, "tester:s3cret:pass");
    EXPECT_EQ(c.send(s.url(), "POST", "SYSTEM FLUSH LOGS").status, 200);
    auto reqs = s.requests();
    EXPECT_EQ(reqs.back().user, "tester");
    EXPECT_EQ(reqs.back().password, "s3cret:pass");
    EXPECT_EQ(reqs.back().authorization.rfind("Basic ", 0), 0u);

    // Makes curl ask for gzip and unpack the answer before it reaches collect.
    curl_easy_setopt(c.h, CURLOPT_ACCEPT_ENCODING, "gzip");
    auto z = c.send(s.url() + "?enable_http_compression=1", "GET", "SELECT version() AS version");
    EXPECT_EQ(z.body, "21.8.3.44\n");  // curl inflated it
}

TEST(EmulatedServerHttp, FaultsHitMatchingStatements) {
    EmulatedServer s(smallFixture());
    std::string sql = samplingSql(kAllTypes);
    std::string url = s.url() + "?default_format=TabSeparatedWithNamesAndTypes";
    Client c;

    // The first field is text the statement must contain, and the last is how many requests the
    // fault hits. The two numbers before it are the delay and the count of body bytes sent before
    // the answer breaks off or stalls.
    s.addFault({"version()", Fault::Kind::Status, 503, 999, "too busy", 0, 0, 1});
    auto busy = c.send(url, "GET", "SELECT version() AS version");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body.rfind("Code: 999, e.displayText() = DB::Exception: too busy (version 21.8.3.44", 0), 0u);
    EXPECT_EQ(c.send(url, "GET", "SELECT version() AS version").status, 200);  // times = 1

    // The undisturbed answer, against which the faulty ones below are compared.
    auto full = c.send(url, "GET", sql);
    ASSERT_EQ(full.status, 200);

    // The status stays 200 despite the 500 in the fault: the error text follows a complete result,
    // so a reader can notice it only in the body.
    s.addFault({"trace_log", Fault::Kind::AppendException, 500, 241, "Memory limit exceeded", 0, 0, 1});
    auto appended = c.send(url, "GET", sql);
    EXPECT_EQ(appended.status, 200);
    EXPECT_EQ(appended.body, full.body + "Code: 241, e.displayText() = DB::Exception: Memory limit exceeded\n");

    // The connection closes after 30 body bytes, so curl reports an error but has already
    // delivered exactly those bytes.
    s.addFault({"trace_log", Fault::Kind::CloseMidResult, 500, 0, "", 0, 30, 1});
    auto cut = c.send(url, "GET", sql);
    EXPECT_NE(cut.result, CURLE_OK);
    EXPECT_EQ(cut.body, full.body.substr(0, 30));

    s.addFault({"trace_log", Fault::Kind::Delay, 500, 0, "", 50, 0, 1});
    EXPECT_EQ(c.send(url, "GET", sql).body, full.body);

    // Ten bytes arrive and then nothing more, with the connection left open. The client's limit of
    // 300 ms is what ends the request.
    s.addFault({"trace_log", Fault::Kind::Stall, 500, 0, "", 0, 10, 1});
    auto stalled = c.send(url, "GET", sql, {}, 300);
    EXPECT_EQ(stalled.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(stalled.body, full.body.substr(0, 10));
}

}  // namespace
}  // namespace embertest

namespace embertest {
namespace {

TEST(EmulatedServerTls, VerifiesBothSides) {
    TempDir dir;
    auto certs = makeTestCertificates(dir.path());
    // The third option is the CA for client certificates; with it the server demands one from each
    // client.
    EmulatedServer s(smallFixture(), TlsOptions{certs.serverCert, certs.serverKey, certs.caCert});
    EXPECT_EQ(s.url(), "https://localhost:" + std::to_string(s.port()) + "/");
    struct Case {
        const char* name;
        std::string ca;
        bool clientCert;
        bool ok;
    } cases[] = {
        {"trusted, with client certificate", certs.caCert, true, true},
        {"no client certificate", certs.caCert, false, false},
        {"server not trusted", certs.otherCaCert, true, false},
    };
    // A new client per case starts with fresh options and connections, so a certificate or an open
    // connection from one case cannot carry over to the next.
    for (const auto& c : cases) {
        Client cl;
        // Replaces curl's default CA file, so the server's certificate is checked against this CA.
        curl_easy_setopt(cl.h, CURLOPT_CAINFO, c.ca.c_str());
        if (c.clientCert) {
            curl_easy_setopt(cl.h, CURLOPT_SSLCERT, certs.clientCert.c_str());
            curl_easy_setopt(cl.h, CURLOPT_SSLKEY, certs.clientKey.c_str());
        }
        // Both host forms are covered by the server certificate.
        for (const std::string& url : {s.url(), "https://127.0.0.1:" + std::to_string(s.port()) + "/"}) {
            auto r = cl.send(url + "?database=default", "GET", "SELECT version() AS version");
            // A refused handshake may surface under different curl codes, so the failing cases ask
            // just for some error, and the body is compared only where success is expected.
            EXPECT_EQ(r.result == CURLE_OK, c.ok) << c.name << " " << url << ": " << curl_easy_strerror(r.result);
            if (c.ok) {
                EXPECT_EQ(r.body, "21.8.3.44\n");
            }
        }
    }
}

}  // namespace
}  // namespace embertest

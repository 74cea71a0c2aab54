// The engine behind scripts/chdb-http must answer like a server and start
// like one (introspection off, UTC, the log tables in place), or the engine
// tests built on it prove less than they claim.
#include "support/engine_server.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace embertest {
namespace {

TEST(EngineServer, StartsOnceAsAModernServerWithLocalClusters) {
    auto& engine = engineServer();
    EXPECT_EQ(&engine, &engineServer());
    EXPECT_EQ(engine.url(), "http://127.0.0.1:" + std::to_string(engine.port()) + "/");
    EXPECT_EQ(engine.execute("SELECT version()").rfind("26.", 0), 0u);
    EXPECT_EQ(engine.execute("SELECT timezone()"), "UTC\n");
    EXPECT_EQ(engine.execute("SELECT cluster, count(), min(is_local) FROM system.clusters "
                             "WHERE cluster IN ('one_replica', 'two_replicas') GROUP BY cluster ORDER BY cluster"),
              "one_replica\t1\t1\ntwo_replicas\t2\t1\n");
    EXPECT_EQ(engine.execute("SELECT count() FROM clusterAllReplicas('two_replicas', system.one)"), "2\n");
    EXPECT_EQ(engine.execute("SELECT count() FROM system.trace_log"), "0\n");
    EXPECT_EQ(engine.execute("SELECT count() FROM system.query_log"), "0\n");
    EXPECT_NO_THROW(engine.execute("SYSTEM FLUSH LOGS"));

    // Introspection is off unless a statement asks for it, as on a server.
    EngineAnswer off = engine.request("/", "SELECT addressToSymbol(toUInt64(1))");
    EXPECT_NE(off.status, 200);
    EXPECT_EQ(off.headers["x-clickhouse-exception-code"], "446");
    EXPECT_NE(off.body.find("allow_introspection_functions"), std::string::npos) << off.body;
    EngineAnswer on =
        engine.request("/", "SELECT addressToSymbol(toUInt64(1)) SETTINGS allow_introspection_functions=1");
    EXPECT_EQ(on.status, 200) << on.body;
}

TEST(EngineServer, SpeaksTheHttpInterface) {
    auto& engine = engineServer();
    // Statement from the URL and the body, settings from the URL for that
    // statement alone, the format asked for.
    EngineAnswer joined = engine.request(
        "/?query=SELECT%20getSetting('max_threads')%20AS%20t&max_threads=3"
        "&default_format=TabSeparatedWithNamesAndTypes",
        "FROM system.one");
    EXPECT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.body, "t\nUInt8\n3\n");
    EXPECT_NE(engine.execute("SELECT getSetting('max_threads')"), "3\n");
    EXPECT_EQ(engine.request("/?database=system&query=SELECT%20currentDatabase()").body, "system\n");
    EXPECT_EQ(engine.execute("SELECT currentDatabase()"), "default\n");

    // The engine's own error text and code, with a server's status.
    EngineAnswer unknown = engine.request("/?foo=1&query=SELECT%201");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.headers["x-clickhouse-exception-code"], "115");
    EXPECT_EQ(unknown.body.rfind("Code: 115. DB::Exception: Unknown setting 'foo'", 0), 0u) << unknown.body;
    EngineAnswer syntax = engine.request("/", "SELEC 1");
    EXPECT_EQ(syntax.status, 400);
    EXPECT_EQ(syntax.headers["x-clickhouse-exception-code"], "62");

    // gzip only when the setting and the client both ask for it.
    EngineAnswer zipped = engine.request("/?enable_http_compression=1", "SELECT 1", {"Accept-Encoding: gzip"});
    EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
    ASSERT_GE(zipped.body.size(), 2u);
    EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");
    EngineAnswer plain = engine.request("/?enable_http_compression=1", "SELECT 1");
    EXPECT_EQ(plain.body, "1\n");

    // Every request is in the log, with what was executed.
    auto lines = parseLogLines(engine.requestLog());
    ASSERT_FALSE(lines.empty());
    const LogLine& last = lines.back();
    EXPECT_EQ(last.text("statement"), "SELECT 1");
    EXPECT_EQ(last.text("method"), "POST");
    EXPECT_EQ(last.raw.at("gzip"), "false");
    EXPECT_EQ(lines[lines.size() - 2].raw.at("gzip"), "true");
}

}  // namespace
}  // namespace embertest

// What the client tells the observer of a request while it waits, and how
// the observer's cancel ends a request: with a recorder in place of the
// run's status line and stop signals.
#include <gtest/gtest.h>

#include "clickhouse/query.h"
#include "support/emulated_server.h"

using namespace ember;
using namespace embertest;

namespace {

struct Recorder : RequestObserver {
    int progressHeaders = 0;
    uint64_t lastRows = 0, lastTotal = 0;
    int progressLost = 0;
    size_t receivedBytes = 0;
    int waits = 0;
    int diagnostics = 0;
    // Cancels once this many waits have passed (-1: never, 0: at once).
    int cancelAfterWaits = -1;
    int cancels = 0;

    void serverProgress(uint64_t rows, uint64_t, uint64_t totalRows) override {
        ++progressHeaders;
        lastRows = rows;
        lastTotal = totalRows;
    }
    void serverProgressLost() override { ++progressLost; }
    void received(size_t bytes) override { receivedBytes += bytes; }
    void waiting() override { ++waits; }
    void beforeDiagnostic() override { ++diagnostics; }
    bool cancelRequested() override { return cancelAfterWaits >= 0 && waits >= cancelAfterWaits; }
    void cancelled() override { ++cancels; }
};

Fixture versionOnly() {
    Fixture f;
    f.traceLog = {{"", "2020-05-20 10:10:01", "q1", "CPU", 0, {"leaf#a.cpp:1"}}};
    return f;
}

// The version query held back by the server.
Fault slowVersion(int delayMs, int64_t emulatedMs = 0) {
    Fault slow;
    slow.match = "version()";
    slow.kind = Fault::Kind::Delay;
    slow.delayMs = delayMs;
    slow.emulatedMs = emulatedMs;
    return slow;
}

ConnectionHandle open(const std::string& dsn, Recorder& recorder) {
    std::string error;
    ConnectionHandle conn = openConnection(readDsn(dsn), {}, &recorder, error);
    EXPECT_TRUE(conn) << error;
    return conn;
}

// The version query's answer, or its error.
std::optional<std::string> askVersion(Connection& conn, std::string& version) {
    return tryFetchQuery(conn, "SELECT version() AS version", {}, [&](const Row& row) -> std::optional<std::string> {
        version = row.text("version");
        return std::nullopt;
    });
}

}  // namespace

TEST(RequestObserver, HearsProgressBytesWaitsAndDiagnostics) {
    EmulatedServer server(versionOnly());
    server.addFault(slowVersion(300, 100 * 1000));  // ten progress headers at the interval asked for
    Recorder recorder;
    ConnectionHandle conn = open(server.url() + "?debug=1", recorder);
    askServerProgress(*conn, true);
    std::string version;
    ASSERT_EQ(askVersion(*conn, version), std::nullopt);
    EXPECT_EQ(version, "21.8.3.44");
    EXPECT_EQ(recorder.progressHeaders, 10);
    EXPECT_EQ(recorder.lastRows, 1000u);
    EXPECT_EQ(recorder.lastTotal, 1000u);
    // The TSV answer with its two header rows.
    EXPECT_EQ(recorder.receivedBytes, std::string("version\nString\n21.8.3.44\n").size());
    EXPECT_GT(recorder.waits, 0);
    // "[connect]" and "[query]".
    EXPECT_EQ(recorder.diagnostics, 2);
    EXPECT_EQ(recorder.progressLost, 0);
    EXPECT_EQ(recorder.cancels, 0);

    // Progress headers past what the client takes: asked again without, and
    // the observer hears that the figures stop.
    server.clearFaults();
    Fault flood;
    flood.match = "version()";
    flood.kind = Fault::Kind::ProgressFlood;
    flood.afterBytes = 1024 * 1024;
    server.addFault(flood);
    ASSERT_EQ(askVersion(*conn, version), std::nullopt);
    EXPECT_EQ(recorder.progressLost, 1);
}

TEST(RequestObserver, CancelEndsTheRequest) {
    EmulatedServer server(versionOnly());
    server.addFault(slowVersion(5000));

    // While the transfer waits: it ends there, without the answer, and
    // nothing is asked again or killed.
    Recorder waiting;
    waiting.cancelAfterWaits = 2;
    ConnectionHandle conn = open(server.url() + "?kill_query=1", waiting);
    std::string version;
    EXPECT_EQ(askVersion(*conn, version), "clickhouse: request cancelled");
    EXPECT_EQ(version, "");
    EXPECT_EQ(waiting.cancels, 1);
    for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.statement.find("KILL"), std::string::npos);

    // Asked before the statement: nothing is sent.
    server.clearRequests();
    Recorder atOnce;
    atOnce.cancelAfterWaits = 0;
    ConnectionHandle early = open(server.url(), atOnce);
    EXPECT_EQ(askVersion(*early, version), "clickhouse: request cancelled");
    EXPECT_EQ(atOnce.cancels, 1);
    EXPECT_TRUE(server.requests().empty());
}

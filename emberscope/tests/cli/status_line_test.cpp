// The status line: the real binary with its standard error on a
// pseudo-terminal, against the emulated server holding the sampling query
// back while it reports progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/status_line.h"
#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using embertest::EmulatedServer;
using embertest::Fault;
using embertest::Fixture;
namespace fs = std::filesystem;

namespace {

struct TerminalRun {
    int status = -1;
    std::string terminal;  // every byte written to standard error
};

// Runs emberscope with standard error (only) on a new pseudo-terminal.
TerminalRun runOnTerminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 160;
    ws.ws_row = 40;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return {};
    }
    const embertest::ExecArgs exec(embertest::emberscopeCommand(args));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(slave, 2);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    ::close(slave);
    TerminalRun run;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, embertest::processTimeoutSeconds() * 1000) <= 0) {
            ADD_FAILURE() << "no end of output";
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child is gone
        run.terminal.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(master);
    return run;
}

const std::string kErase = "\r\x1b[K";

// Splits the terminal bytes into status drawings and log lines: every
// drawing starts with the erase sequence and ends at the next one, every
// log line follows an erase and ends with a line end.
struct Screen {
    std::vector<std::string> drawings;
    std::vector<std::string> logLines;
    std::string tail;  // what follows the last line end
};

Screen readScreen(std::string bytes) {
    // The terminal turns "\n" into "\r\n".
    std::string plain;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) plain += bytes[i];
    Screen screen;
    size_t at = 0;
    while (at < plain.size()) {
        size_t newline = plain.find('\n', at);
        std::string line = plain.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        // Drawings, then after the last erase, the line's own text.
        size_t erase;
        while ((erase = line.find(kErase)) != std::string::npos) {
            if (erase > 0) screen.logLines.push_back("<text before an erase: " + line.substr(0, erase) + ">");
            line.erase(0, erase + kErase.size());
            size_t next = line.find(kErase);
            if (next == std::string::npos) break;
            screen.drawings.push_back(line.substr(0, next));
            line.erase(0, next);
        }
        if (newline == std::string::npos) {
            screen.tail = line;
            break;
        }
        if (!line.empty()) screen.logLines.push_back(line);
        at = newline + 1;
    }
    return screen;
}

Fixture progressFixture() {
    Fixture f;
    f.hostName = "ch-1";
    f.queryLog = {{"", "2020-05-20 10:01:00", "q1", "SELECT 1"}};
    for (int i = 0; i < 50; ++i)
        f.traceLog.push_back({"",
                              "2020-05-20 10:01:30",
                              "q1",
                              i % 2 ? "CPU" : "Real",
                              0,
                              {"f" + std::to_string(i) + "#a.cpp:1", "main#m.cpp:1"}});
    return f;
}

class StatusLine : public testing::Test {
  protected:
    embertest::TempDir tmp;
    std::string out = tmp.path() + "/out";

    std::vector<std::string> args(EmulatedServer& server, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {
            "--dsn", server.url(), "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 10:05:00", "-o",
            out,     "--format",   "xml"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    static Fault slowSampling() {
        Fault slow;
        slow.match = "system.trace_log";
        slow.kind = Fault::Kind::Delay;
        slow.delayMs = 700;
        return slow;
    }
};

TEST_F(StatusLine, ShowsServerProgressAndNeverEntersALogEntry) {
    EmulatedServer server(progressFixture());
    server.addFault(slowSampling());
    TerminalRun run = runOnTerminal(args(server, {"--debug"}));
    ASSERT_EQ(run.status, 0) << run.terminal;

    Screen screen = readScreen(run.terminal);
    // Every log entry came through whole, nothing of the status line in it.
    ASSERT_GE(screen.logLines.size(), 4u) << run.terminal;
    for (const std::string& line : screen.logLines) {
        auto entry = embertest::parseLogLine(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->line.find("stack file"), std::string::npos) << line;
    }
    EXPECT_EQ(embertest::parseLogLine(screen.logLines.back())->text("message"), "done processing");
    // Erased at the end: nothing is left on the line.
    EXPECT_EQ(screen.tail, "");

    ASSERT_FALSE(screen.drawings.empty()) << run.terminal;
    bool sawServer = false;
    for (const std::string& d : screen.drawings) {
        EXPECT_LT(d.size(), 160u) << d;
        EXPECT_EQ(d.find('\n'), std::string::npos);
        EXPECT_NE(d.find(" stack file"), std::string::npos) << d;
        sawServer = sawServer || d.find("server read 50.0k/50.0k rows") != std::string::npos;
    }
    EXPECT_TRUE(sawServer) << run.terminal;

    // Progress was asked for with the sampling query only.
    for (const auto& req : server.requests()) {
        const bool sampling = req.statement.find("system.trace_log") != std::string::npos;
        EXPECT_EQ(req.params.count("send_progress_in_http_headers"), sampling ? 1u : 0u) << req.statement;
    }
    EXPECT_EQ(embertest::filesUnder(out).count("ch-1/q1.CPU.txt"), 1u);
}

TEST_F(StatusLine, NotATerminalChangesNothing) {
    EmulatedServer server(progressFixture());
    server.addFault(slowSampling());
    embertest::ProcessResult r = embertest::runEmberscope(args(server));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    for (const auto& req : server.requests()) EXPECT_EQ(req.params.count("send_progress_in_http_headers"), 0u);
}

TEST_F(StatusLine, ServerRefusingProgressStillAnswers) {
    // The error code decides whether the progress settings were refused:
    // an unknown setting, a read-only user, a constraint of the profile,
    // whatever the message says; any other failure of the query stands, even
    // one whose message names a progress setting.
    struct Case {
        std::string name;
        std::vector<std::string> refusedSettings;
        int code = 0;  // of a refusal once, with this message
        std::string message;
        bool askedAgain;
    };
    const std::vector<Case> cases = {
        {"unknown send_progress_in_http_headers", {"send_progress_in_http_headers"}, 0, "", true},
        {"unknown http_headers_progress_interval_ms", {"http_headers_progress_interval_ms"}, 0, "", true},
        {"read-only user", {}, 164, "Cannot modify a setting in readonly mode", true},
        {"constraint", {}, 452, "Setting is not to be changed", true},
        {"other failure naming the setting",
         {},
         47,
         "Missing columns: 'send_progress_in_http_headers' while processing query",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        Fixture f = progressFixture();
        f.refusedSettings = c.refusedSettings;
        EmulatedServer server(f);
        if (c.code) {
            Fault refusal;
            refusal.match = "system.trace_log";
            refusal.status = 400;
            refusal.code = c.code;
            refusal.message = c.message;
            refusal.times = 1;
            server.addFault(refusal);
        }
        TerminalRun run = runOnTerminal(args(server));
        Screen screen = readScreen(run.terminal);
        ASSERT_FALSE(screen.logLines.empty()) << run.terminal;
        auto last = embertest::parseLogLine(screen.logLines.back());
        ASSERT_TRUE(last) << screen.logLines.back();
        for (const std::string& d : screen.drawings) EXPECT_EQ(d.find("server read"), std::string::npos) << d;
        // Asked once, refused, then sent as without a terminal.
        int asked = 0, plain = 0;
        for (const auto& req : server.requests()) {
            if (req.statement.find("system.trace_log") == std::string::npos) continue;
            (req.params.count("send_progress_in_http_headers") ? asked : plain)++;
        }
        EXPECT_EQ(asked, 1);
        if (c.askedAgain) {
            ASSERT_EQ(run.status, 0) << run.terminal;
            EXPECT_EQ(last->text("message"), "done processing");
            EXPECT_EQ(plain, 1);
            EXPECT_EQ(embertest::filesUnder(out).count("ch-1/q1.CPU.txt"), 1u);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(last->text("level"), "fatal");
            const std::string error = ": code: " + std::to_string(c.code) + ", message: " + c.message;
            EXPECT_EQ(last->text("error").rfind(error, 0), 0u) << last->line;
            EXPECT_EQ(plain, 0);
        }
    }
}

TEST_F(StatusLine, FailureAfterProgressEndsWithTheSameEntry) {
    // The server has sent its status line and progress when the query fails:
    // the entry is the one of a failed statement, with its SQL, as without
    // a terminal.
    EmulatedServer server(progressFixture());
    Fault fails = slowSampling();
    fails.kind = Fault::Kind::Status;
    fails.code = 47;
    fails.message = "Missing columns: 'trace' while processing query";
    server.addFault(fails);
    TerminalRun run = runOnTerminal(args(server));
    embertest::ProcessResult plain = embertest::runEmberscope(args(server));
    ASSERT_EQ(run.status, 1);
    ASSERT_EQ(plain.status, 1);
    Screen screen = readScreen(run.terminal);
    ASSERT_FALSE(screen.logLines.empty());
    auto onTerminal = embertest::parseLogLine(screen.logLines.back());
    auto offTerminal = embertest::parseLogLine(embertest::splitLines(plain.err).back());
    ASSERT_TRUE(onTerminal && offTerminal);
    EXPECT_EQ(onTerminal->text("level"), "fatal");
    EXPECT_EQ(onTerminal->keys, offTerminal->keys);
    EXPECT_EQ(onTerminal->text("error"), offTerminal->text("error"));
    EXPECT_EQ(screen.tail, "");
}

TEST_F(StatusLine, AnHourOfAggregationBeforeTheFirstRowDoesNotFail) {
    // The server sends one progress header per interval asked for, through
    // an hour (emulated in a moment) before the first row: at the 100 ms a
    // server sends by default that is 36000 headers, far over the 300 KiB
    // libcurl takes.
    EmulatedServer server(progressFixture());
    Fault hour = slowSampling();
    hour.delayMs = 300;
    hour.emulatedMs = 3600 * 1000;
    server.addFault(hour);
    TerminalRun run = runOnTerminal(args(server, {"--format", "json"}));
    ASSERT_EQ(run.status, 0) << run.terminal;
    Screen screen = readScreen(run.terminal);
    for (const std::string& line : screen.logLines) {
        auto entry = embertest::parseLogLine(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_NE(entry->text("level"), "warn") << line;
    }
    EXPECT_EQ(embertest::parseLogLine(screen.logLines.back())->text("message"), "done processing");
    bool sawServer = false;
    for (const std::string& d : screen.drawings) sawServer = sawServer || d.find("server read ") != std::string::npos;
    EXPECT_TRUE(sawServer) << run.terminal;
    int sampling = 0;
    for (const auto& req : server.requests()) {
        if (req.statement.find("system.trace_log") == std::string::npos) continue;
        ++sampling;
        EXPECT_EQ(req.params.at("send_progress_in_http_headers"), "1");
        const int64_t interval = std::stoll(req.params.at("http_headers_progress_interval_ms"));
        // An hour's headers, of a modern server's size, stay far below the cap.
        EXPECT_LT(3600 * 1000 / interval * 300, 300 * 1024 / 2);
    }
    EXPECT_EQ(sampling, 1);
    EXPECT_EQ(embertest::filesUnder(out).count("ch-1/q1.CPU.json"), 1u);
}

TEST_F(StatusLine, AServerFloodingProgressHeadersGetsTheQueryAgainWithout) {
    // Whatever interval is asked for, or by whom: the query is sent again
    // without progress, with a warning, and the run ends as without the flood.
    struct Case {
        std::string name;
        bool terminal;
        std::string dsnParams;
    };
    const std::vector<Case> cases = {
        {"on a terminal", true, ""},
        {"on a terminal, killing the abandoned query", true, "?kill_query=1"},
        {"asked for by the connection string", false,
         "?send_progress_in_http_headers=1&http_headers_progress_interval_ms=100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        EmulatedServer server(progressFixture());
        Fault flood;
        flood.match = "system.trace_log";
        flood.kind = Fault::Kind::ProgressFlood;
        flood.afterBytes = 1024 * 1024;
        server.addFault(flood);
        std::vector<std::string> a = args(server, {"--dsn", server.url() + c.dsnParams, "--format", "json"});
        std::vector<std::string> lines;
        int status = -1;
        if (c.terminal) {
            TerminalRun run = runOnTerminal(a);
            status = run.status;
            Screen screen = readScreen(run.terminal);
            lines = screen.logLines;
            EXPECT_EQ(screen.tail, "");
        } else {
            embertest::ProcessResult r = embertest::runEmberscope(a);
            status = r.status;
            lines = embertest::splitLines(r.err);
        }
        ASSERT_EQ(status, 0);
        std::vector<std::string> warnings;
        for (const std::string& line : lines) {
            auto entry = embertest::parseLogLine(line);
            ASSERT_TRUE(entry) << line;
            if (entry->text("level") == "warn") warnings.push_back(entry->text("message"));
        }
        EXPECT_EQ(warnings, std::vector<std::string>{"the server's progress headers outgrew what the HTTP client "
                                                     "accepts before a result: the query is sent again without "
                                                     "progress reporting"});
        EXPECT_EQ(embertest::parseLogLine(lines.back())->text("message"), "done processing");

        std::vector<embertest::RecordedRequest> sampling;
        std::vector<std::string> kills;
        for (const auto& req : server.requests()) {
            if (req.statement.find("system.trace_log") != std::string::npos) sampling.push_back(req);
            if (req.statement.find("KILL QUERY") != std::string::npos) kills.push_back(req.statement);
        }
        ASSERT_EQ(sampling.size(), 2u);
        EXPECT_EQ(sampling[0].params.at("send_progress_in_http_headers"), "1");
        EXPECT_EQ(sampling[1].params.at("send_progress_in_http_headers"), "0");
        EXPECT_EQ(sampling[1].params.count("http_headers_progress_interval_ms"), 0u);
        if (c.dsnParams.find("kill_query") != std::string::npos)
            EXPECT_EQ(kills, std::vector<std::string>{"KILL QUERY WHERE query_id='" +
                                                      sampling[0].params.at("query_id") + "'"});
        else EXPECT_TRUE(kills.empty());
        EXPECT_EQ(embertest::filesUnder(out).count("ch-1/q1.CPU.json"), 1u);
    }
}

TEST_F(StatusLine, CountsTheFlameGraphsRendered) {
    // Four stack files, two scripts at a time, each taking ten redraws.
    EmulatedServer server(progressFixture());
    const std::string script = tmp.path() + "/slow-flamegraph.sh";
    { std::ofstream(script) << "#!/bin/sh\nsleep 1\nprintf '<svg>'; cat; printf '</svg>'\n"; }
    fs::permissions(script, fs::perms::owner_all);
    TerminalRun run = runOnTerminal(args(server, {"--format", "svg", "--flamegraph-script", script, "--jobs", "2"}));
    ASSERT_EQ(run.status, 0) << run.terminal;
    Screen screen = readScreen(run.terminal);
    for (const std::string& line : screen.logLines) EXPECT_TRUE(embertest::parseLogLine(line)) << line;
    EXPECT_EQ(embertest::parseLogLine(screen.logLines.back())->text("message"), "done processing");
    EXPECT_EQ(screen.tail, "");

    std::set<std::pair<int, int>> seen;  // done, running
    for (const std::string& d : screen.drawings) {
        if (d.empty()) continue;  // one line erased, the next drawn
        // "12.3s | rendered 1/4 flame graphs, 2 running"
        double seconds = 0;
        int done = -1, total = -1, running = -1, end = 0;
        if (std::sscanf(d.c_str(), "%lfs | rendered %d/%d flame graphs, %d running%n", &seconds, &done, &total,
                        &running, &end) != 4 ||
            static_cast<size_t>(end) != d.size()) {
            EXPECT_NE(d.find(" stack file"), std::string::npos) << d;  // the sampling query's
            continue;
        }
        EXPECT_EQ(total, 4) << d;
        EXPECT_LE(running, 2) << d;
        EXPECT_LE(done + running, 4) << d;
        seen.insert({done, running});
    }
    // The first two running, and later the last ones.
    EXPECT_TRUE(seen.count({0, 2})) << run.terminal;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto s) { return s.first >= 2; })) << run.terminal;
    EXPECT_EQ(embertest::filesUnder(out).count("ch-1/q1.CPU.svg"), 1u);
}

TEST(StatusText, FiguresFitTheWidth) {
    ember::StatusFigures f;
    f.elapsedSeconds = 12.34;
    f.rows = 1234567;
    f.receivedBytes = 3 * 1024 * 1024 + 512 * 1024;
    f.openFiles = 252;
    char buf[256];
    EXPECT_EQ(ember::statusText(f, buf, sizeof buf), "12.3s | received 1234.6k rows, 3.5 MiB | 252 stack files");
    f.serverKnown = true;
    f.serverRows = 20000000;
    f.serverTotalRows = 80000000;
    f.serverBytes = 5ull << 30;
    EXPECT_EQ(ember::statusText(f, buf, sizeof buf),
              "12.3s | server read 20.0M/80.0M rows, 5.0 GiB | received 1234.6k rows, 3.5 MiB | 252 stack files");
    EXPECT_EQ(ember::statusText(f, buf, 10), "12.3s | se");
    f.rendering = true;
    f.rendered = 40;
    f.toRender = 12345;
    f.renderingNow = 8;
    EXPECT_EQ(ember::statusText(f, buf, sizeof buf), "12.3s | rendered 40/12.3k flame graphs, 8 running");
}

}  // namespace

// Faults of the server and of the transfer, through the real binary: every one
// must end the run with status 1 and one fatal entry, never with a run that
// lost rows and still says "done processing". And the password of the
// connection string must show up nowhere, whatever goes wrong.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/certificates.h"
#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/real_clickhouse.h"
#include "support/temp_dir.h"

using namespace embertest;
namespace fs = std::filesystem;

namespace {

// Enough rows that a cut after a few hundred bytes lands inside a result.
Fixture fixture() {
    // Row i of the trace log belongs to query i through the shared id, and both times lie inside
    // the 10:00 to 11:00 range that run() asks for, so no row is filtered out by time.
    Fixture f;
    f.hostName = "ch-faults";
    for (int i = 0; i < 40; ++i) {
        const std::string id = "query-" + std::to_string(i);
        f.queryLog.push_back({"", "2020-05-20 10:10:00", id, "SELECT " + std::to_string(i)});
        // The leaf carries the index and the root frame is shared, which gives 40 different
        // stacks. Frames are listed innermost first.
        f.traceLog.push_back(
            {"", "2020-05-20 10:10:01", id, "CPU", 0, {"leaf_" + std::to_string(i) + "#a.cpp:1", "main#m.cpp:9"}});
    }
    return f;
}

// Runs the binary over the hour that holds the fixture's rows and returns its parsed log. The
// extra options come after the defaults, so a test can pass a second --format behind the xml given
// here.
RunLog run(const std::string& dsn, const fs::path& out, std::vector<std::string> extra = {},
           const std::map<std::string, std::string>& env = {}) {
    // An empty dsn leaves the connection string to the environment.
    std::vector<std::string> args = {
        "--dsn",      dsn,        "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00", "-o",
        out.string(), "--format", "xml"};
    // The flag and its value are the first two arguments and must go together; leaving "--dsn"
    // alone would make "--from" look like its value.
    if (dsn.empty()) args.erase(args.begin(), args.begin() + 2);
    args.insert(args.end(), extra.begin(), extra.end());
    return runEmberscopeLog(args, env);
}

// A port on which nothing listens: bound, never listened on, then closed.
int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the struct leaves the port at 0, which asks the kernel to pick a free one in bind().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The port picked by the kernel is known only after reading the bound address back; until then
    // the struct still holds 0.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    // The port is stored in network byte order and must be converted before it is printed into an
    // address.
    return ntohs(a.sin_port);
}

// Pieces of statement text that tell the steps of a run apart, given to Fault::match so that a
// fault hits one step and leaves the others alone.
const char* const kVersion = "SELECT version()";
const char* const kFlush = "SYSTEM FLUSH LOGS";
const char* const kSelection = "SELECT DISTINCT hostName()";
const char* const kSampling = "GROUP BY host_name";

}  // namespace

// Each case starts its own server with one fault, runs the binary once and checks the exit status,
// the single fatal entry and what is left on disk. A new fault needs only a new row in the table.
TEST(ServerFaults, EveryFaultEndsTheRunThroughItsFatalEntry) {
    struct Case {
        std::string name;
        std::string match;  // statement hit; empty with refused
        Fault::Kind kind;
        // Used by the faults that strike inside a result, closing and stalling; the other rows
        // leave it at 0.
        size_t afterBytes;
        std::string dsnParams;
        std::string message;        // of the fatal entry ("" = none)
        std::string errorFragment;  // of its "error" field
        bool querySaved;            // the selection ran: .sql files exist
    };
    // The expected message depends on when the fault strikes. Once a result has begun, the entry
    // says "fetch error"; before that it is empty, except for the flush, which has its own text. A
    // selection cut after 300 bytes still expects query-0.sql, because the first row arrives ahead
    // of the cut, while a refused selection leaves no such file.
    const Case cases[] = {
        {"refused", "", Fault::Kind::Status, 0, "", "", "Couldn't connect to server", false},
        {"status on version", kVersion, Fault::Kind::Status, 0, "", "", "code: 60", false},
        {"status on flush", kFlush, Fault::Kind::Status, 0, "", "SYSTEM FLUSH LOGS failed", "code: 60", false},
        {"status on selection", kSelection, Fault::Kind::Status, 0, "", "", "code: 60", false},
        {"status on sampling", kSampling, Fault::Kind::Status, 0, "", "", "code: 60", true},
        {"closed inside the version", kVersion, Fault::Kind::CloseMidResult, 20, "", "fetch error", "transfer closed",
         false},
        {"closed inside the selection", kSelection, Fault::Kind::CloseMidResult, 300, "", "fetch error",
         "transfer closed", true},
        {"closed inside the sampling", kSampling, Fault::Kind::CloseMidResult, 300, "", "fetch error",
         "transfer closed", true},
        {"exception after the version", kVersion, Fault::Kind::AppendException, 0, "", "fetch error",
         "failed during the result: Code: 60", false},
        {"exception after the selection", kSelection, Fault::Kind::AppendException, 0, "", "fetch error",
         "failed during the result: Code: 60", true},
        {"exception after the sampling", kSampling, Fault::Kind::AppendException, 0, "", "fetch error",
         "failed during the result: Code: 60", true},
        {"stall in the selection", kSelection, Fault::Kind::Stall, 300, "?read_timeout=400ms", "fetch error",
         "read timeout: no result data for 400ms", true},
        {"stall in the sampling", kSampling, Fault::Kind::Stall, 300, "?read_timeout=400ms", "fetch error",
         "read timeout: no result data for 400ms", true},
        {"stall before the headers", kSampling, Fault::Kind::Delay, 0, "?read_timeout=400ms", "",
         "read timeout: no response headers within 400ms", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedServer server(fixture());
        Fault f;
        f.match = c.match;
        f.kind = c.kind;
        f.afterBytes = c.afterBytes;
        // The error fragments in the table look for this number, as "code: 60" or "Code: 60", so
        // the two must change together.
        f.code = 60;
        f.message = "Table system.trace_log doesn't exist";
        // Far longer than the 400ms read timeout of the delayed case, so the client gives up
        // before the server answers.
        f.delayMs = 3000;
        server.addFault(f);
        TempDir tmp;
        const fs::path out = fs::path(tmp.path()) / "out";
        // A file of an earlier run that this one never touches.
        fs::create_directories(out / "ch-faults");
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the run starts. The folder has to exist first, as a stream does not create one.
        std::ofstream(out / "ch-faults" / "earlier.CPU.svg") << "<svg/>";

        // An empty match marks the refused case, which is pointed at a closed port and so never
        // reaches the server started above.
        const std::string address = c.match.empty() ? "127.0.0.1:" + std::to_string(closedPort()) : server.hostPort();
        RunLog r = run("http://" + address + "/" + c.dsnParams, out);

        EXPECT_EQ(r.result.status, 1) << r.result.err;
        ASSERT_EQ(r.fatals().size(), 1u) << r.result.err;
        const LogLine& fatal = *r.fatals().front();
        // Comparing addresses rather than texts proves that the fatal entry is the very last one
        // in the log, not merely equal to it.
        EXPECT_EQ(&fatal, &r.entries.back()) << "nothing after the fatal entry";
        EXPECT_EQ(fatal.text("message"), c.message) << fatal.line;
        EXPECT_NE(fatal.text("error").find(c.errorFragment), std::string::npos) << fatal.line;
        EXPECT_FALSE(r.entry("done processing"));

        // Not const, because the lookup by [] below inserts an empty string for a missing file;
        // that then fails the comparison with the expected content.
        auto files = fileTree(out);
        EXPECT_EQ(files["ch-faults/earlier.CPU.svg"], "<svg/>");
        EXPECT_EQ(files.count("ch-faults/query-0.sql"), c.querySaved ? 1u : 0u);
    }
}

// A sampling result cut anywhere, also inside an escape or between a stack
// and its line end, leaves in each stack file whole records only: the first
// ones a run without the cut writes, in both formats.
TEST(ServerFaults, ASamplingResultCutAnywhereLeavesWholeRecords) {
    Fixture f = fixture();
    // Rows 0, 3, 6 and so on up to 39 get a leaf with a tab, a backslash, a line break and a byte
    // that is not valid UTF-8, so that some cuts can fall inside an escape. The row number at the
    // end keeps the stacks distinct.
    for (size_t i = 0; i < f.traceLog.size(); i += 3)
        f.traceLog[i].frames.front() = "tab\there\\back\nline \xff#a.cpp:" + std::to_string(i);
    for (const std::string format : {"xml", "json"}) {
        SCOPED_TRACE(format);
        EmulatedServer server(f);
        TempDir tmp;
        const fs::path goodOut = fs::path(tmp.path()) / "good";
        // The reference run uses the same server before any fault is added, and must succeed,
        // since the cut runs are compared with its files.
        RunLog good = run(server.url(), goodOut, {"--format", format});
        ASSERT_EQ(good.result.status, 0) << good.result.err;
        const auto goodFiles = fileTree(goodOut);
        size_t cuts = 0;
        // The cuts fall at 150, 481, 812 and so on up to 3791, twelve at most. The odd step moves
        // the cut to varying places within a row.
        for (size_t cut = 150; cut < 4000; cut += 331) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            Fault fault;
            fault.match = kSampling;
            fault.kind = Fault::Kind::CloseMidResult;
            fault.afterBytes = cut;
            // Without this the fault of the previous, shorter cut would still be in place beside
            // the new one.
            server.clearFaults();
            server.addFault(fault);
            const fs::path out = fs::path(tmp.path()) / ("cut-" + std::to_string(cut));
            RunLog r = run(server.url(), out, {"--format", format});
            // Larger cuts would lie beyond the end of the result too, so the loop stops here
            // instead of skipping one.
            if (r.result.status == 0) break;  // the whole result went out before the close
            ++cuts;
            ASSERT_EQ(r.result.status, 1) << r.result.err;
            ASSERT_EQ(r.fatals().size(), 1u) << r.result.err;
            EXPECT_EQ(r.fatals().front()->text("message"), "fetch error");
            for (const auto& [path, content] : fileTree(out)) {
                // The .sql files come from the selection, which this fault does not touch.
                if (path.ends_with(".sql")) continue;
                // Has to stop the test on a missing path, because at() on the next line would
                // throw.
                ASSERT_TRUE(goodFiles.count(path)) << path;
                // Tests that the content is a prefix of the good file. An empty file passes, and
                // one longer than the good file fails.
                EXPECT_EQ(goodFiles.at(path).compare(0, content.size(), content), 0) << path;
                // The prefix test alone would accept a file that stops in the middle of a line;
                // the final line break rules that out.
                EXPECT_TRUE(content.empty() || content.back() == '\n') << path << ": " << content;
            }
        }
        // Guards against a loop that ends early and proves little: at least nine cuts must fail,
        // so the result has to reach past the ninth cut, at 2798 bytes.
        EXPECT_GT(cuts, 8u);
    }
}

// Runs successes and failures with debug output on, then searches the output streams, file names
// and file contents for the password.
TEST(Secrets, PasswordAppearsNowhereWhateverFails) {
    // The text ends in a literal percent sign and 40, escaped below as %2540. Decoding once gives
    // the right password; decoding twice would turn the end into "@" and the login would fail.
    const std::string password = "pw-9f3Kx'\"\\%40";  // also its URL-escaped form below
    const std::string escaped = "pw-9f3Kx%27%22%5C%2540";
    TempDir tmp;
    TestCertificates certs = makeTestCertificates(tmp.path());

    EmulatedServer plain(fixture());
    plain.requireCredentials("tester", password);
    EmulatedServer failing(fixture());
    failing.requireCredentials("tester", password);
    failing.addFault(Fault{});  // every statement: 500
    EmulatedServer tls(fixture(), TlsOptions{certs.serverCert, certs.serverKey, ""});
    tls.requireCredentials("tester", password);

    const std::string auth = "tester:" + escaped + "@";
    const std::string refusedAddress = "127.0.0.1:" + std::to_string(closedPort());
    // An empty dsn means the string is passed through the environment. The wrong password is the
    // real one with an "x" in front, so a leak of rejected credentials is found by the same
    // search.
    struct Case {
        std::string name, dsn;
        std::vector<std::string> extra;
        int status;
    } cases[] = {
        {"success", "http://" + auth + plain.hostPort() + "/?debug=1", {}, 0},
        {"success, query ids killed", "http://" + auth + plain.hostPort() + "/?debug=true&kill_query=1", {}, 0},
        {"refused", "http://" + auth + refusedAddress + "/?debug=1", {}, 1},
        {"wrong password (401)", "http://tester:x" + escaped + "@" + plain.hostPort() + "/?debug=1", {}, 1},
        {"server error (500)", "http://" + auth + failing.hostPort() + "/?debug=1", {}, 1},
        {"TLS verification fails",
         "https://" + auth + tls.hostPort() + "/?debug=1&tls_config=x",
         {"--tls-ca", certs.otherCaCert},
         1},
        {"TLS verified", "https://" + auth + tls.hostPort() + "/?debug=1&tls_config=x", {"--tls-ca", certs.caCert}, 0},
        {"unusable string", "http://" + auth + plain.hostPort() + "/?debug=1&read_timeout=x", {}, 1},
        // through the environment instead of the command line
        {"from EMBR_CLICKHOUSE_DSN", "", {}, 0},
        {"from EMBR_CLICKHOUSE_DSN, 401", "", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool console : {false, true}) {
            const fs::path out = fs::path(tmp.path()) / ("out-" + std::to_string(console));
            // The two folder names, out-0 and out-1, are reused by every case, so leftovers of an
            // earlier case would otherwise be searched as this one's.
            fs::remove_all(out);
            std::vector<std::string> extra = c.extra;
            extra.push_back("--debug");
            if (console) extra.push_back("--console");
            std::map<std::string, std::string> env;
            // The expected status picks the password here: 0 sends the right one, 1 the one with
            // the leading "x".
            if (c.dsn.empty())
                env["EMBR_CLICKHOUSE_DSN"] = "http://tester:" + std::string(c.status == 0 ? "" : "x") + escaped + "@" +
                                             plain.hostPort() + "/?debug=1";
            RunLog r = run(c.dsn, out, extra, env);
            EXPECT_EQ(r.result.status, c.status) << r.result.err;
            // A successful run must have written files, or the search through them below would
            // pass on nothing.
            if (c.status == 0) {
                EXPECT_FALSE(fileTree(out).empty());
            }
            std::string everything = r.result.out + r.result.err;
            for (const auto& [path, content] : fileTree(out)) everything += path + "\n" + content;
            // The third form is the start of the password, which has no character that escaping
            // alters. It catches a copy quoted in some other way, such as with backslashes before
            // the quotes.
            for (const std::string& secret : {password, escaped, std::string("pw-9f3Kx")})
                EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in:\n"
                                                                      << everything.substr(0, 2000);
        }
    }
}

// A password with a raw delimiter makes the connection string ambiguous, so the run must refuse it
// without contacting a server and without echoing any part of it in the error.
TEST(Secrets, PasswordWithUnescapedDelimitersAppearsNowhere) {
    // Each password holds "/", "?" or "#" unescaped; the digit-led ones would
    // otherwise read as host "tester" and a port.
    const std::string passwords[] = {"Qx7?Zk9-a", "Qx7#Zk9-a", "Qx7/Zk9-a", "4321?Zk9-a", "7717/Zk9-a", "?Zk9-a"};
    // The parts on either side of the delimiters. A parser that splits at the delimiter could
    // print just one half, which a search for the whole password would miss.
    const std::string pieces[] = {"Qx7", "Zk9", "4321", "7717"};
    TempDir tmp;
    TestCertificates certs = makeTestCertificates(tmp.path());
    EmulatedServer plain(fixture());
    EmulatedServer tls(fixture(), TlsOptions{certs.serverCert, certs.serverKey, ""});
    auto& ch = realClickHouse();

    struct Target {
        std::string name, scheme, hostPort, params;
        std::vector<std::string> extra;
    };
    std::vector<Target> targets = {
        {"emulated", "http", plain.hostPort(), "?debug=1", {}},
        {"emulated, tls_config", "https", tls.hostPort(), "?debug=1&tls_config=x", {"--tls-ca", certs.caCert}},
    };
    // The real server is an additional target when it is present; the emulated ones are tested
    // regardless.
    if (ch.available())
        targets.push_back({"real 18.16", "http", "127.0.0.1:" + std::to_string(ch.port()), "?debug=1", {}});

    for (const Target& t : targets) {
        for (const std::string& password : passwords) {
            for (bool console : {false, true}) {
                SCOPED_TRACE(t.name + ", " + password + (console ? ", console" : ""));
                const fs::path out = fs::path(tmp.path()) / "out";
                fs::remove_all(out);
                std::vector<std::string> extra = t.extra;
                extra.push_back("--debug");
                if (console) extra.push_back("--console");
                const std::string dsn = t.scheme + "://tester:" + password + "@" + t.hostPort + "/" + t.params;
                RunLog r = run(dsn, out, extra);
                EXPECT_EQ(r.result.status, 1) << r.result.err;
                std::string everything = r.result.out + r.result.err;
                for (const auto& [path, content] : fileTree(out)) everything += path + "\n" + content;
                for (const std::string& piece : pieces)
                    EXPECT_EQ(everything.find(piece), std::string::npos) << piece << " in:\n" << everything;
                // the problem is named, and it ends the run before any request
                EXPECT_NE(everything.find("percent-escaped"), std::string::npos) << everything;
                // The log is checked entry by entry only without --console; with it, just the
                // status and the text searches above apply.
                if (!console) {
                    ASSERT_EQ(r.fatals().size(), 1u) << r.result.err;
                    EXPECT_EQ(r.fatals().front(), &r.entries.back());
                    // with tls_config the string is read while the TLS settings are prepared
                    const bool tlsEntry = t.params.find("tls_config") != std::string::npos;
                    // With "?debug=1" alone the fatal entry must have a "sql" field; with
                    // tls_config added it must not.
                    EXPECT_EQ(r.fatals().front()->has("sql"), !tlsEntry) << r.fatals().front()->line;
                }
            }
        }
    }
    // Has to come before the last part of the test, which does send requests to the plain server.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(tls.requests().empty());

    // Written percent-escaped, the same password gets through, and is still not shown.
    const std::string password = "Qx7?Zk9#a/b";
    // From here the server demands the decoded password, so status 0 below shows that %3F, %23 and
    // %2F reached it as "?", "#" and "/".
    plain.requireCredentials("tester", password);
    const fs::path out = fs::path(tmp.path()) / "escaped";
    RunLog ok = run("http://tester:Qx7%3FZk9%23a%2Fb@" + plain.hostPort() + "/?debug=1", out, {"--debug"});
    EXPECT_EQ(ok.result.status, 0) << ok.result.err;
    for (const std::string& piece : {std::string("Qx7"), std::string("Zk9")})
        EXPECT_EQ((ok.result.out + ok.result.err).find(piece), std::string::npos) << ok.result.err;
}

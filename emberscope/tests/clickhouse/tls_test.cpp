// HTTPS runs of the real binary against the emulated server, with
// certificates made for the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/certificates.h"
#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace embertest;

namespace {

// One sample at 10:10:01, inside the hour that the runs below ask for.
Fixture tinyFixture() {
    Fixture f;
    f.hostName = "ch-tls";
    f.traceLog = {{"", "2020-05-20 10:10:01", "q1", "CPU", 0, {"leaf#a.cpp:1"}}};
    return f;
}

// Runs the binary with fixed times and output format, so that the runs of a test differ in their
// DSN and TLS options. Each map entry becomes two arguments: the name with "--" in front, then the
// value.
RunLog runWith(const std::string& dsn, const std::map<std::string, std::string>& tlsOptions, const TempDir& out) {
    std::vector<std::string> args = {
        "--dsn",    dsn,        "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00", "-o",
        out.path(), "--format", "json"};
    for (auto& [name, value] : tlsOptions) {
        args.push_back("--" + name);
        args.push_back(value);
    }
    return runEmberscopeLog(args);
}

// Runs the binary with a terminal of its own (a pseudo-terminal that is its
// controlling terminal, standard input and output) and standard error on a
// pipe: whatever it writes to the terminal, or a wait for input there,
// shows. A child still running at the deadline is killed.
struct TerminalRun {
    // Stays -1 until the child has been reaped; then its exit code, or 128 plus the signal that
    // ended it.
    int status = -1;
    std::string err, terminal;
};

// Starts the child with forkpty, collects its standard error and terminal output until standard
// error closes or the time is up, then reaps it and drains the terminal.
TerminalRun runUnderTerminal(const std::vector<std::string>& args) {
    // Built before the fork, so that the child has little left to do but redirect and exec.
    const ExecArgs exec(emberscopeCommand(args));

    int errPipe[2];
    // Close-on-exec keeps both pipe ends out of the started program. The copy that dup2 puts on
    // descriptor 2 does not inherit the flag and stays open there.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    // forkpty has put the terminal on descriptors 0, 1 and 2, so standard error is moved to the
    // pipe afterwards. If execve fails, _exit leaves with 127 without running the exit handlers
    // copied from the test process.
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    // The parent's write end has to be closed by now: while it is open, the pipe never reports its
    // end and the loop below would run to the deadline.
    TerminalRun r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(processTimeoutSeconds());
    int errFd = errPipe[0];
    // Reported after the cleanup, so that a child that hangs is still reaped and its descriptors
    // closed.
    bool killed = false;
    char buf[4096];
    // Standard error closes when the program ends; the terminal stays open
    // until then.
    while (errFd >= 0) {
        // Worked out anew in each round, so a child that keeps writing cannot stretch the total
        // time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // Both are watched together, since a child blocked on a full terminal or pipe would not
        // get to its end.
        pollfd fds[2] = {{errFd, POLLIN, 0}, {master, POLLIN, 0}};
        // On a timeout or an interrupting signal revents stays 0, both reads are skipped, and the
        // next round checks the deadline.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Tests for any event, not just POLLIN: a closed pipe may report a hangup alone, and the
        // read that returns 0 is what ends the loop.
        if (fds[0].revents) {
            ssize_t n = ::read(errFd, buf, sizeof buf);
            if (n > 0) r.err.append(buf, static_cast<size_t>(n));
            else {
                ::close(errFd);
                // Ends the loop and keeps the descriptor from being closed a second time below.
                errFd = -1;
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) r.terminal.append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // what is still in the terminal's buffer
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // Being non-blocking, the read returns -1 on an empty buffer instead of waiting, which ends
    // the loop.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) r.terminal.append(buf, static_cast<size_t>(n));
    ::close(master);
    // Still open if the loop was left early, at the deadline or on a poll error.
    if (errFd >= 0) ::close(errFd);
    EXPECT_FALSE(killed) << "still running at the deadline: waiting on the terminal?";
    // A child killed at the deadline gives 128 + 9 = 137, the way shells report it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Shares one set of certificates among the tests of the suite, while each test gets an output
// directory of its own, used by all its runs.
class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The certificates are made under dir_, so the directory comes first here and goes last in
        // the teardown.
        certs_ = new TestCertificates(makeTestCertificates(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    static TempDir* dir_;
    static TestCertificates* certs_;
    TempDir out_;
};
TempDir* Tls::dir_ = nullptr;
TestCertificates* Tls::certs_ = nullptr;

}  // namespace

TEST_F(Tls, ServerVerifiedOnlyAgainstTheGivenRoots) {
    // The last TLS option stays empty here; where it holds the CA, as in the next test, a run
    // without a client certificate fails.
    EmulatedServer server(tinyFixture(), TlsOptions{certs_->serverCert, certs_->serverKey, ""});
    const std::string base = "https://" + server.hostPort() + "/";
    struct Case {
        std::string params;
        std::map<std::string, std::string> options;
        bool succeeds;
    } cases[] = {
        {"?tls_config=test", {{"tls-ca", certs_->caCert}}, true},
        // the name may be empty, or "tls_config" may appear as a value only
        {"?tls_config", {{"tls-ca", certs_->caCert}}, true},
        {"?log_comment=tls_config", {{"tls-ca", certs_->caCert}}, true},
        {"?tls_config=test", {{"tls-ca", certs_->otherCaCert}}, false},
        // default settings: the system's roots do not know the test CA
        {"?tls_config=test", {}, false},
        // without tls_config the options are ignored, even a missing file
        {"", {{"tls-ca", certs_->caCert}}, false},
        {"", {{"tls-ca", "/nonexistent/ca.pem"}}, false},
    };
    for (auto& c : cases) {
        RunLog run = runWith(base + c.params, c.options, out_);
        if (c.succeeds) {
            EXPECT_EQ(run.result.status, 0) << c.params << run.result.err;
            continue;
        }
        EXPECT_EQ(run.result.status, 1) << c.params;
        // Checked with ASSERT because the pointer is used below; without a fatal entry it would be
        // null.
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        // the failure of the first statement, not a TLS option entry
        EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version") << fatal->line;
        EXPECT_FALSE(fatal->has("tls-ca"));
        // Tells a failed verification from other ways the first statement could fail, such as a
        // refused connection.
        EXPECT_NE(fatal->text("error").find("certificate"), std::string::npos) << fatal->line;
    }
}

TEST_F(Tls, ClientCertificateSentWhenConfigured) {
    EmulatedServer server(tinyFixture(), TlsOptions{certs_->serverCert, certs_->serverKey, certs_->caCert});
    const std::string dsn = "https://" + server.hostPort() + "/?tls_config=client";
    RunLog with = runWith(
        dsn, {{"tls-ca", certs_->caCert}, {"tls-certificate", certs_->clientCert}, {"tls-key", certs_->clientKey}},
        out_);
    EXPECT_EQ(with.result.status, 0) << with.result.err;
    // The CA is the same as in the first run, so the missing client certificate is the one
    // difference that can make this run fail.
    RunLog without = runWith(dsn, {{"tls-ca", certs_->caCert}}, out_);
    EXPECT_EQ(without.result.status, 1);
    ASSERT_TRUE(without.fatal());
    EXPECT_EQ(without.fatal()->text("sql"), "SELECT version() AS version");
}

TEST_F(Tls, UnusableOptionsEndTheRunBeforeAnyRequest) {
    EmulatedServer server(tinyFixture(), TlsOptions{certs_->serverCert, certs_->serverKey, ""});
    const std::string dsn = "https://" + server.hostPort() + "/?tls_config=x";
    struct Case {
        std::map<std::string, std::string> options;
        std::string errorPart;
    } cases[] = {
        {{{"tls-ca", dir_->path() + "/missing.pem"}}, "missing.pem"},
        // a CA file that reads as nothing, or holds no certificate, would trust nobody
        {{{"tls-ca", dir_->path()}}, "Is a directory"},
        {{{"tls-ca", certs_->emptyFile}}, "no certificate in " + certs_->emptyFile},
        {{{"tls-ca", certs_->clientKey}}, "no certificate in " + certs_->clientKey},
        {{{"tls-ca", "/dev/null"}}, "no certificate in /dev/null"},
        {{{"tls-ca", certs_->caCert}, {"tls-certificate", certs_->clientCert}}, "tls-key"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", dir_->path() + "/missing.key"}}, "missing.key"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", certs_->serverKey}}, "does not match"},
        {{{"tls-certificate", certs_->emptyFile}, {"tls-key", certs_->clientKey}}, "no certificate"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", certs_->clientCert}}, "no private key"},
    };
    for (auto& c : cases) {
        RunLog run = runWith(dsn, c.options, out_);
        EXPECT_EQ(run.result.status, 1);
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        // The list is compared whole and in order: the three TLS keys appear even for options not
        // given, and there is no "sql" key, since no statement was reached.
        EXPECT_EQ(fatal->keys,
                  (std::vector<std::string>{"level", "tls-ca", "tls-certificate", "tls-key", "stack", "error", "time"}))
            << fatal->line;
        // What the log should show for an option: its value as passed, or an empty text when it
        // was not given.
        auto option = [&](const std::string& name) { return c.options.count(name) ? c.options.at(name) : ""; };
        EXPECT_EQ(fatal->text("tls-ca"), option("tls-ca"));
        EXPECT_EQ(fatal->text("tls-certificate"), option("tls-certificate"));
        EXPECT_EQ(fatal->text("tls-key"), option("tls-key"));
        EXPECT_NE(fatal->text("error").find(c.errorPart), std::string::npos) << fatal->line;
        // Pins the form of the message: it starts with the colon and space, with nothing in front.
        EXPECT_EQ(fatal->text("error").substr(0, 2), ": ");
    }
    // Checked once after the loop, so it covers the runs of all the cases above.
    EXPECT_TRUE(server.requests().empty());

    // A string that names TLS settings is parsed first: a bad one stops there.
    RunLog bad = runWith(dsn + "&debug=maybe", {}, out_);
    EXPECT_EQ(bad.result.status, 1);
    ASSERT_TRUE(bad.fatal());
    // No TLS keys here, unlike the entries above: the run ends on the DSN before it gets to the
    // options.
    EXPECT_EQ(bad.fatal()->keys, (std::vector<std::string>{"level", "stack", "error", "time"})) << bad.fatal()->line;
    EXPECT_NE(bad.fatal()->text("error").find("debug"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Tls, KeyWithPassPhraseEndsTheRunWithoutAskingTheTerminal) {
    EmulatedServer server(tinyFixture(), TlsOptions{certs_->serverCert, certs_->serverKey, certs_->caCert});
    const std::string dsn = "https://" + server.hostPort() + "/?tls_config=client";
    // Both forms a protected key comes in: PKCS#8 and the traditional header.
    struct Key {
        std::string name;
        // Extra arguments for openssl; none gives PKCS#8, its default for this command.
        std::vector<std::string> form;
    } keys[] = {
        {"pkcs8.key", {}},
        {"traditional.key", {"-traditional"}},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        const std::string path = dir_->path() + "/" + k.name;
        // The pass phrase is given as an argument so that openssl itself does not stop to ask for
        // one.
        std::vector<std::string> make = {"openssl",       "pkey", "-in", certs_->clientKey, "-aes256", "-passout",
                                         "pass:k3y-pass", "-out", path};
        make.insert(make.end(), k.form.begin(), k.form.end());
        ProcessResult made = runProcess(make);
        ASSERT_EQ(made.status, 0) << made.err;
        // Both forms carry this word in their PEM text. Without the check, a key written
        // unprotected would leave the test with nothing to prove.
        ASSERT_NE(readFile(path).find("ENCRYPTED"), std::string::npos);

        const std::vector<std::string> args = {"--dsn",
                                               dsn,
                                               "--from",
                                               "2020-05-20 10:00:00",
                                               "--to",
                                               "2020-05-20 11:00:00",
                                               "-o",
                                               out_.path(),
                                               "--format",
                                               "json",
                                               "--tls-ca",
                                               certs_->caCert,
                                               "--tls-certificate",
                                               certs_->clientCert,
                                               "--tls-key",
                                               path};
        ProcessResult plain = runEmberscope(args);
        // OpenSSL's own prompt opens the controlling terminal directly, so a run with redirected
        // streams might not show it. The same arguments are therefore run again with a terminal
        // attached.
        TerminalRun terminal = runUnderTerminal(args);
        for (const auto& [how, status, err] : {std::tuple{"without terminal", plain.status, plain.err},
                                               std::tuple{"with terminal", terminal.status, terminal.err}}) {
            SCOPED_TRACE(how);
            EXPECT_EQ(status, 1) << err;
            // the TLS fatal entry and nothing else: no prompt line
            std::vector<std::string> lines = splitLines(err);
            ASSERT_EQ(lines.size(), 1u) << err;
            auto fatal = parseLogLine(lines[0]);
            ASSERT_TRUE(fatal) << lines[0];
            EXPECT_EQ(fatal->keys, (std::vector<std::string>{"level", "tls-ca", "tls-certificate", "tls-key", "stack",
                                                             "error", "time"}))
                << fatal->line;
            EXPECT_EQ(fatal->text("tls-key"), path);
            EXPECT_NE(fatal->text("error").find("pass phrase"), std::string::npos) << fatal->line;
        }
        // Standard output is this terminal too, so the run must print nothing there either.
        EXPECT_EQ(terminal.terminal, "") << "written to the terminal";
        // The key is loaded before anything is sent, so the server has seen no request after
        // either run.
        EXPECT_TRUE(server.requests().empty());
    }
}

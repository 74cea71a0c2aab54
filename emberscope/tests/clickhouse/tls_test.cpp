// HTTPS runs of the real binary against the emulated server, with
// certificates made for the test.
#include <gtest/gtest.h>

#include "support/certificates.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace embertest;

namespace {

Fixture tinyFixture() {
    Fixture f;
    f.hostName = "ch-tls";
    f.traceLog = {{"", "2020-05-20 10:10:01", "q1", "CPU", 0, {"leaf#a.cpp:1"}}};
    return f;
}

struct TlsRun {
    ProcessResult result;
    std::vector<LogLine> entries;
    const LogLine* fatal() const {
        for (auto& e : entries)
            if (e.text("level") == "fatal") return &e;
        return nullptr;
    }
};

TlsRun runWith(const std::string& dsn, const std::map<std::string, std::string>& tlsOptions, const TempDir& out) {
    std::vector<std::string> args = {"--dsn", dsn, "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00",
                                     "-o", out.path(), "--format", "json"};
    for (auto& [name, value] : tlsOptions) {
        args.push_back("--" + name);
        args.push_back(value);
    }
    TlsRun r;
    r.result = runEmberscope(args);
    r.entries = parseLogLines(r.result.err);
    return r;
}

class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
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
        {"?tls_config=test", {{"tls-ca", certs_->emptyFile}}, false},
        // default settings: the system's roots do not know the test CA
        {"?tls_config=test", {}, false},
        // without tls_config the options are ignored, even a missing file
        {"", {{"tls-ca", certs_->caCert}}, false},
        {"", {{"tls-ca", "/nonexistent/ca.pem"}}, false},
    };
    for (auto& c : cases) {
        TlsRun run = runWith(base + c.params, c.options, out_);
        if (c.succeeds) {
            EXPECT_EQ(run.result.status, 0) << c.params << run.result.err;
            continue;
        }
        EXPECT_EQ(run.result.status, 1) << c.params;
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        // the failure of the first statement, not a TLS option entry
        EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version") << fatal->line;
        EXPECT_FALSE(fatal->has("tls-ca"));
        EXPECT_NE(fatal->text("error").find("certificate"), std::string::npos) << fatal->line;
    }
}

TEST_F(Tls, ClientCertificateSentWhenConfigured) {
    EmulatedServer server(tinyFixture(), TlsOptions{certs_->serverCert, certs_->serverKey, certs_->caCert});
    const std::string dsn = "https://" + server.hostPort() + "/?tls_config=client";
    TlsRun with = runWith(
        dsn, {{"tls-ca", certs_->caCert}, {"tls-certificate", certs_->clientCert}, {"tls-key", certs_->clientKey}},
        out_);
    EXPECT_EQ(with.result.status, 0) << with.result.err;
    TlsRun without = runWith(dsn, {{"tls-ca", certs_->caCert}}, out_);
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
        {{{"tls-ca", certs_->caCert}, {"tls-certificate", certs_->clientCert}}, "tls-key"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", dir_->path() + "/missing.key"}}, "missing.key"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", certs_->serverKey}}, "does not match"},
        {{{"tls-certificate", certs_->emptyFile}, {"tls-key", certs_->clientKey}}, "no certificate"},
        {{{"tls-certificate", certs_->clientCert}, {"tls-key", certs_->clientCert}}, "no private key"},
    };
    for (auto& c : cases) {
        TlsRun run = runWith(dsn, c.options, out_);
        EXPECT_EQ(run.result.status, 1);
        const LogLine* fatal = run.fatal();
        ASSERT_TRUE(fatal) << run.result.err;
        EXPECT_EQ(fatal->keys, (std::vector<std::string>{"level", "tls-ca", "tls-certificate", "tls-key", "stack",
                                                         "error", "time"}))
            << fatal->line;
        auto option = [&](const std::string& name) { return c.options.count(name) ? c.options.at(name) : ""; };
        EXPECT_EQ(fatal->text("tls-ca"), option("tls-ca"));
        EXPECT_EQ(fatal->text("tls-certificate"), option("tls-certificate"));
        EXPECT_EQ(fatal->text("tls-key"), option("tls-key"));
        EXPECT_NE(fatal->text("error").find(c.errorPart), std::string::npos) << fatal->line;
        EXPECT_EQ(fatal->text("error").substr(0, 2), ": ");
    }
    EXPECT_TRUE(server.requests().empty());

    // A string that names TLS settings is parsed first: a bad one stops there.
    TlsRun bad = runWith(dsn + "&debug=maybe", {}, out_);
    EXPECT_EQ(bad.result.status, 1);
    ASSERT_TRUE(bad.fatal());
    EXPECT_EQ(bad.fatal()->keys, (std::vector<std::string>{"level", "stack", "error", "time"})) << bad.fatal()->line;
    EXPECT_NE(bad.fatal()->text("error").find("debug"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

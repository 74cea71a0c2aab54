// From parsed options to the run's configuration: every stage's part as the
// options decide it, with the choices made once.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "cli/run_config.h"

using namespace ember;

namespace {

// Runs the real option parser and hands its settings to runConfig, so the tests cover both steps
// together. The lookup passed as the last argument finds nothing for any name, so no value can
// reach the settings through it.
RunConfig configFor(std::vector<std::string> args) {
    // Built on the first call and shared by later ones. The two dates become the default time
    // range: a test that passes no range still gets 10:00:00 to 13:05:00 +0300.
    static const std::vector<OptionDecl> options =
        emberscopeOptions("2020-05-20 10:00:00", "2020-05-20 13:05:00 +0300");
    ParseOutcome parsed =
        parseOptions(options, "emberscope", args, [](const std::string&) { return std::optional<std::string>(); });
    // An ASSERT macro returns without a value, which a function returning RunConfig can't do. A
    // failed parse is therefore reported with its error, and the function carries on.
    EXPECT_EQ(parsed.action, ParseAction::Run) << parsed.error;
    // The run time is fixed at 2020-05-20 10:40:00 UTC, so the report header can be compared with
    // a known value.
    return runConfig(parsed.settings, 1589971200);
}

}  // namespace

TEST(RunConfig, TheFormatDecidesOnceWhatIsWrittenDrawnAndLinked) {
    struct Case {
        std::string format;
        bool json, render;
    };
    // Both "svg" and "txt" are drawn, and only "json" changes how stacks are written. The match is
    // exact: "SVG" is kept as given but, like "xml", selects neither.
    for (const Case& c : std::vector<Case>{{"svg", false, true},
                                           {"txt", false, true},
                                           {"json", true, false},
                                           {"xml", false, false},
                                           {"SVG", false, false}}) {
        const RunConfig config = configFor({"--format", c.format, "-o", "out/"});
        EXPECT_EQ(config.format, c.format);
        EXPECT_EQ(config.stackFiles.outputDir, "out/");
        EXPECT_EQ(config.stackFiles.json, c.json) << c.format;
        EXPECT_EQ(config.render.has_value(), c.render) << c.format;
        // The checks below dereference the report, so the test has to stop here if there is none.
        ASSERT_TRUE(config.report);
        EXPECT_EQ(config.report->rendered, c.render) << c.format;
        EXPECT_EQ(config.report->outputDir, "out/");
    }
    // The report is on unless switched off: the loop above got one without asking.
    EXPECT_FALSE(configFor({"--report=false"}).report);
}

TEST(RunConfig, EachStageGetsTheOptionsAsGiven) {
    const RunConfig config = configFor({"--dsn",
                                        "http://u:secret@h:8123/?tls_config=t",
                                        "--tls-ca",
                                        "ca.pem",
                                        "--tls-certificate",
                                        "c.pem",
                                        "--tls-key",
                                        "k.pem",
                                        "--width",
                                        "2000",
                                        "--height",
                                        "24",
                                        "--flamegraph-script",
                                        "fg.pl",
                                        "--baseline-from",
                                        "2020-05-20 09:00:00",
                                        "--baseline-to",
                                        "2020-05-20 09:05:00",
                                        "--cluster",
                                        "c1",
                                        "--normalize",
                                        "--query-filter",
                                        "SELECT",
                                        "--query-id",
                                        "q1",
                                        "--trace-type",
                                        "CPU"});
    // The connection string read once, for the TLS set-up and the connection.
    EXPECT_EQ(config.dsn.text, "http://u:secret@h:8123/?tls_config=t");
    ASSERT_TRUE(config.dsn.dsn) << config.dsn.error;
    EXPECT_EQ(config.dsn.dsn->host, "h");
    EXPECT_EQ(config.dsn.dsn->tlsConfig, "t");
    EXPECT_EQ(config.tls.ca, "ca.pem");
    EXPECT_EQ(config.tls.certificate, "c.pem");
    EXPECT_EQ(config.tls.key, "k.pem");

    const Selection& s = config.selection;
    EXPECT_EQ(s.range.from.unixSeconds, 1589968800);  // no zone: UTC
    // 13:05:00 at +0300 is 10:05:00 UTC, 300 seconds after the start of the range.
    EXPECT_EQ(s.range.to.unixSeconds, 1589969100);    // +0300
    ASSERT_TRUE(s.baseline);
    EXPECT_EQ(s.baseline->from.unixSeconds, 1589965200);
    EXPECT_EQ(s.baseline->to.unixSeconds, 1589965500);
    // An option given once still arrives as a list, here with one element.
    EXPECT_EQ(s.traceTypes, std::vector<std::string>{"CPU"});
    EXPECT_EQ(s.queryFilter, "SELECT");
    EXPECT_EQ(s.queryIds, std::vector<std::string>{"q1"});
    EXPECT_EQ(s.cluster, "c1");
    EXPECT_TRUE(s.normalize);

    // No format was passed, so this also shows that the default one is drawn.
    ASSERT_TRUE(config.render);
    const RenderOptions& r = *config.render;
    EXPECT_EQ(r.script, "fg.pl");
    EXPECT_EQ(r.width, 2000);
    EXPECT_EQ(r.height, 24);
    // The titles and the page name the ranges as they were written.
    EXPECT_EQ(r.dateFrom, "2020-05-20 10:00:00");
    EXPECT_EQ(r.dateTo, "2020-05-20 13:05:00 +0300");
    EXPECT_EQ(r.baselineFrom, "2020-05-20 09:00:00");
    EXPECT_EQ(r.baselineTo, "2020-05-20 09:05:00");

    const ReportHeader& h = config.report->header;
    // The header keeps the user and the parameters but drops the password: "u:secret@h" becomes
    // "u@h", while config.dsn.text above still holds the full string needed to connect.
    EXPECT_EQ(h.server, "http://u@h:8123/?tls_config=t");
    EXPECT_EQ(h.cluster, "c1");
    EXPECT_EQ(h.dateFrom, r.dateFrom);
    EXPECT_EQ(h.dateTo, r.dateTo);
    EXPECT_EQ(h.baselineFrom, r.baselineFrom);
    EXPECT_EQ(h.baselineTo, r.baselineTo);
    EXPECT_EQ(h.traceTypes, s.traceTypes);
    EXPECT_EQ(h.queryFilter, "SELECT");
    EXPECT_EQ(h.queryIds, s.queryIds);
    EXPECT_TRUE(h.normalize);
    EXPECT_EQ(h.format, "svg");
    EXPECT_EQ(h.version, programVersion);
    // The text depends on the local time zone, so the expected value comes from the same function
    // instead of a literal.
    EXPECT_EQ(h.runTime, localDateText(1589971200));
}

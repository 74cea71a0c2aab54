// The JSON writer of the logger, read back line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "support/process.h"

using namespace ember;
using embertest::LogLine;

namespace {

// Captures what the logger writes to standard error while `body` runs.
template <typename F>
std::string captureStderr(F body) {
    fflush(stderr);
    FILE* tmp = tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

LogLine onlyLine(const std::string& text) {
    std::vector<LogLine> lines = embertest::parseLogLines(text);
    EXPECT_EQ(lines.size(), 1u) << text;
    if (lines.empty()) return {};
    EXPECT_TRUE(lines[0].valid) << lines[0].line;
    return lines[0];
}

// 2020-05-20T13:40:00+03:00 or ...Z: whole seconds, local offset.
bool isRfc3339(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() != shape.size() + 1 && t.size() != shape.size() + 6) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    }
    std::string zone = t.substr(shape.size());
    if (zone == "Z") return true;
    return (zone[0] == '+' || zone[0] == '-') && isdigit(static_cast<unsigned char>(zone[1])) &&
           isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
           isdigit(static_cast<unsigned char>(zone[4])) && isdigit(static_cast<unsigned char>(zone[5]));
}

TEST(JsonWriter, FieldOrderAndValueForms) {
    LogLine line = onlyLine(captureStderr([] {
        logInfo()
            .str("dsn", "say \"hi\"\n")
            .integer("processedFiles", -5)
            .strs("args", {"--title", "a b"})
            .rawJson("rows", "{}")
            .err("boom")
            .msg("done processing");
    }));
    EXPECT_EQ(line.keys,
              (std::vector<std::string>{"level", "dsn", "processedFiles", "args", "rows", "error", "time", "message"}));
    EXPECT_EQ(line.text("level"), "info");
    EXPECT_EQ(line.text("dsn"), "say \"hi\"\n");
    EXPECT_EQ(line.raw.at("processedFiles"), "-5");
    EXPECT_EQ(line.raw.at("args"), R"(["--title","a b"])");
    EXPECT_EQ(line.raw.at("rows"), "{}");
    EXPECT_EQ(line.text("error"), "boom");
    EXPECT_TRUE(isRfc3339(line.text("time"))) << line.text("time");
    EXPECT_EQ(line.text("message"), "done processing");
}

TEST(JsonWriter, EmptyMessageIsLeftOut) {
    LogLine line = onlyLine(captureStderr([] { logInfo().str("a", "b").msg(""); }));
    EXPECT_EQ(line.keys, (std::vector<std::string>{"level", "a", "time"}));
}

TEST(JsonWriter, InvalidUtf8StaysValidJson) {
    std::string text = captureStderr([] { logInfo().str("q", "ok \xc3\xa9 bad \xff\xc3 nul \x01").msg(""); });
    LogLine line = onlyLine(text);
    EXPECT_EQ(line.text("q"), "ok \xc3\xa9 bad \xef\xbf\xbd\xef\xbf\xbd nul \x01");
}

TEST(JsonWriter, DebugEntriesOnlyAtDebugLevel) {
    std::string quiet = captureStderr([] { logDebug().str("sql", "x").msg("query OK"); });
    EXPECT_EQ(quiet, "");
    setLogLevel(Level::Debug);
    std::string loud = captureStderr([] { logDebug().str("sql", "x").msg("query OK"); });
    setLogLevel(Level::Info);
    EXPECT_EQ(onlyLine(loud).text("level"), "debug");
}

TEST(JsonWriter, WarningsShowAtInfoLevel) {
    LogLine line = onlyLine(captureStderr([] { logWarn().str("outputFormat", "xml").msg("nothing is rendered"); }));
    EXPECT_EQ(line.keys, (std::vector<std::string>{"level", "outputFormat", "time", "message"}));
    EXPECT_EQ(line.text("level"), "warn");
}

TEST(JsonWriter, PlainLinesHaveNoLevel) {
    routePlainLog();
    LogLine line = onlyLine(captureStderr([] { plainLog("clickhouse: [connect] 127.0.0.1:8123\n"); }));
    EXPECT_EQ(line.keys, (std::vector<std::string>{"time", "message"}));
    EXPECT_EQ(line.text("message"), "clickhouse: [connect] 127.0.0.1:8123");
}

__attribute__((noinline)) void failingStep(std::string& out) {
    out = captureStderr([] { logInfo().withStack().str("sql", "SELECT 1").err("connection refused").msg(""); });
}

TEST(JsonWriter, StackEntriesWrapTheCauseAndNameRealFrames) {
    std::string text;
    failingStep(text);
    LogLine line = onlyLine(text);
    EXPECT_EQ(line.keys, (std::vector<std::string>{"level", "sql", "stack", "error", "time"}));
    EXPECT_EQ(line.text("error"), ": connection refused");
    std::optional<std::vector<std::string>> frames = embertest::parseJsonArray(line.raw.at("stack"));
    ASSERT_TRUE(frames);
    ASSERT_FALSE(frames->empty());
    bool foundCaller = false;
    for (const std::string& raw : *frames) {
        std::optional<LogLine> frame = embertest::parseLogLine(raw);
        ASSERT_TRUE(frame) << raw;
        EXPECT_EQ(frame->keys, (std::vector<std::string>{"func", "line", "source"}));
        for (const char* logger : {"ember::LogEntry::", "ember::EntryBuilder<", "ember::EntryFields::"})
            EXPECT_EQ(frame->text("func").find(logger), std::string::npos) << "logger's own frame";
        if (frame->text("func").find("failingStep") != std::string::npos) {
            foundCaller = true;
            EXPECT_NE(frame->text("source").find("log_test.cpp"), std::string::npos);
            EXPECT_GT(std::stoi(frame->raw.at("line")), 0);
        }
    }
    EXPECT_TRUE(foundCaller) << line.raw.at("stack");
}

TEST(FatalEntry, WritesTheEntryAndExitsWithStatusOne) {
    EXPECT_EXIT(logFatal().str("version", "19.17.4.11").msg("too old"), testing::ExitedWithCode(1),
                R"(^\{"level":"fatal","version":"19\.17\.4\.11","time":"[^"]+","message":"too old"\}
$)");
}

}  // namespace

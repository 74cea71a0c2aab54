/*
 * Checks the helpers other tests lean on: runProcess, which runs a child and collects its status
 * and both outputs, and the log parsers, which split JSON lines into ordered keys and raw values.
 */
#include "support/process.h"

#include <gtest/gtest.h>

namespace embertest {
namespace {

TEST(RunProcess, StatusOutputsAndEnvironment) {
    // EMBR_* of the parent must not leak into the child; extraEnv does.
    ::setenv("EMBR_LEAK", "parent", 1);
    auto r = runProcess({"sh", "-c", "echo \"[${EMBR_LEAK:-unset}][$EMBR_X]\"; echo err >&2; exit 3"},
                        {{"EMBR_X", "given"}});
    ::unsetenv("EMBR_LEAK");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "[unset][given]\n");
    EXPECT_EQ(r.err, "err\n");

    // Death by a signal is reported the way a shell does, so SIGTERM gives 143.
    EXPECT_EQ(runProcess({"sh", "-c", "kill -TERM $$"}).status, 128 + 15);
    EXPECT_EQ(runProcess({"pwd"}, {}, "", "/tmp").out, "/tmp\n");
}

TEST(RunProcess, LargeOutputsAndInputDoNotDeadlock) {
    // 3 MiB: a parent that wrote all input before reading would block on a full pipe while cat
    // blocks on its own output.
    std::string input(3 << 20, 'x');
    // Both outputs far beyond a pipe buffer, interleaved with reading stdin.
    auto r = runProcess({"sh", "-c", "cat; head -c 2000000 /dev/zero >&2"}, {}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(LogLines, OrderedKeysDecodedValuesAndInvalidLines) {
    auto lines = parseLogLines(
        "{\"level\":\"fatal\",\"stack\":[{\"func\":\"f\",\"line\":3}],\"error\":\": a\\\"b\\u00e9\",\"time\":\"t\"}\n"
        "plain text\n\n");
    // The blank line gives no entry, whereas the plain text stays as an invalid one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].valid);
    EXPECT_EQ(lines[0].keys, (std::vector<std::string>{"level", "stack", "error", "time"}));
    EXPECT_EQ(lines[0].text("error"), ": a\"b\xc3\xa9");
    auto frames = parseJsonArray(lines[0].raw.at("stack"));
    ASSERT_TRUE(frames && frames->size() == 1);
    // `raw` keeps a value's JSON text, so the number is compared as a string.
    EXPECT_EQ(parseLogLine((*frames)[0])->raw.at("line"), "3");
    EXPECT_FALSE(lines[1].valid);
    EXPECT_EQ(lines[1].line, "plain text");
    // In turn: unclosed object, text after it, leading zero, not an object, unquoted key.
    for (const char* bad : {"{\"a\":1", "{\"a\":1} x", "{\"a\":01}", "[1]", "{a:1}"})
        EXPECT_FALSE(parseLogLine(bad)) << bad;
}

}  // namespace
}  // namespace embertest

/*
 * Checks how a stack file becomes an SVG: the script's arguments are built, the script is located,
 * then run with the stack file on standard input, and its output is saved beside that file. A
 * small shell script stands in for the real one and leaves its arguments in a file next to itself,
 * so a test can compare what was passed as well as what came back. Failures end the process with
 * exit code 1, so they are tested as death tests, whose child process does the exiting while the
 * parent inspects the folder afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "stages/fixtures.h"
#include "stages/script_lookup.h"
#include "stages/svg.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace ember;
using namespace fgtest;
namespace fs = std::filesystem;

namespace {

// A stand-in for flamegraph.pl: records its arguments, copies standard input
// to standard output.
const char* const kEchoScript =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
    "printf '<svg>'; cat; printf '</svg>'\n";

// Sets an environment variable for the length of a scope. The environment belongs to the whole
// process, so no other thread should be reading or changing it meanwhile.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset is removed again, not left as an empty string; the optional
        // keeps the two cases apart.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// The title and the numbers are passed as separate arguments, in a fixed order that the later
// index relies on.
TEST(FlameGraphArgs, TitleCountNameAndSizes) {
    RenderOptions render = renderOptions();
    render.width = 2000;
    render.height = 24;
    render.dateFrom = "2020-05-20 10:00:00";
    // The date texts go into the title word for word; this one could not be parsed as a time.
    render.dateTo = "now-ish text";
    EXPECT_EQ(flameGraphArgs(render, flameGraphTitle(render, "h1", "global", "CPU"), "CPU"),
              (std::vector<std::string>{
                  "--title", "hostName h1 queryId global (CPU) from 2020-05-20 10:00:00 to now-ish text", "--width",
                  "2000", "--height", "24", "--countname", "samples", "--nametype", "CPU"}));
    // Memory traces weigh stacks by bytes, the others by number of samples.
    const std::vector<std::pair<std::string, std::string>> countNames = {
        {"Real", "samples"}, {"CPU", "samples"}, {"Memory", "bytes"}, {"MemorySample", "bytes"}};
    // Index 7 is the value after --countname: three option and value pairs fill 0 to 5, and the
    // option itself is at 6.
    for (auto& [traceType, countName] : countNames) EXPECT_EQ(flameGraphArgs(render, "title", traceType)[7], countName);
}

TEST(LookPath, SearchesOnlyForExecutableFiles) {
    embertest::TempDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    fs::create_directories(a);
    fs::create_directories(b);
    writeFile(a + "/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
    writeFile(b + "/tool", "#!/bin/sh\n", 0755);
    // Directories normally carry the execute bit too, so a check of permissions alone would accept
    // this one.
    fs::create_directories(a + "/folder");
    // Folder a comes first, so finding the tool in b shows that the search goes on past a file it
    // cannot use.
    const std::string path = a + ":" + b;
    EXPECT_EQ(lookPath("tool", path.c_str()), b + "/tool");
    EXPECT_EQ(lookPath("folder", path.c_str()), std::nullopt);
    EXPECT_EQ(lookPath("missing", path.c_str()), std::nullopt);
    EXPECT_EQ(lookPath("tool", ""), std::nullopt);
    EXPECT_EQ(lookPath("tool", nullptr), std::nullopt);
    // A name with "/" is tested as a path, not searched.
    EXPECT_EQ(lookPath(b + "/tool", a.c_str()), b + "/tool");
    EXPECT_EQ(lookPath("b/tool", path.c_str()), std::nullopt);
}

TEST(FindFlameGraphScript, ExistingPathAsIsOtherwiseSearchPath) {
    embertest::TempDir dir;
    writeFile(dir.path() + "/fg-script", kEchoScript, 0755);
    writeFile(dir.path() + "/plain", "", 0644);
    // The temporary folder leads the list, so its fg-script is found before any file of that name
    // elsewhere.
    ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    EXPECT_EQ(findFlameGraphScript("fg-script"), dir.path() + "/fg-script");
    // exists: returned even though not executable
    EXPECT_EQ(findFlameGraphScript(dir.path() + "/plain"), dir.path() + "/plain");
}

TEST(FindFlameGraphScriptDeathTest, MissingScriptIsFatal) {
    // One name is searched for and the other is a path, yet both give the same message. The dollar
    // sign is escaped because the expected text is a regular expression.
    for (const std::string name : {"no-such-flamegraph.pl", "./sub/no-such.pl"})
        EXPECT_EXIT(findFlameGraphScript(name), testing::ExitedWithCode(1), name + " is not found in \\$PATH");
    EXPECT_EXIT(findFlameGraphScript(""), testing::ExitedWithCode(1), "flamegraph-script is empty");
}

TEST(WriteSVG, FeedsTheStackFileAndSavesTheOutputNextToIt) {
    // With a mask of 0 the mode checked below is the one the file was created with. Under a common
    // mask of 022, a file created with 0666 would also show 0644.
    ScopedUmask mask(0);
    embertest::TempDir dir;
    const std::string script = dir.path() + "/fg script.sh";  // a space: passed whole, never split
    writeFile(script, kEchoScript, 0755);
    // The output name replaces the .txt ending and keeps the rest, so q1.Memory.txt gives
    // q1.Memory.svg in the same folder.
    const std::string stack = dir.path() + "/h1/q1.Memory.txt";
    fs::create_directories(dir.path() + "/h1");
    writeFile(stack, "allocate;a#x.cpp:1 4096\nallocate;b 8\n");
    writeSVG(renderOptions(script), "h1", "q1", "Memory", stack);

    EXPECT_EQ(readFile(dir.path() + "/h1/q1.Memory.svg"), "<svg>allocate;a#x.cpp:1 4096\nallocate;b 8\n</svg>");
    EXPECT_EQ(modeOf(dir.path() + "/h1/q1.Memory.svg"), 0644u);
    EXPECT_EQ(readFile(stack), "allocate;a#x.cpp:1 4096\nallocate;b 8\n");
    // One argument per line, as the script wrote them: the title stays whole despite its spaces,
    // and a Memory trace is counted in bytes.
    EXPECT_EQ(readFile(script + ".args"),
              "--title\nhostName h1 queryId q1 (Memory) from 2020-05-20 13:35:00 +0300 to 2020-05-20 13:40:00 +0300\n"
              "--width\n1200\n--height\n16\n--countname\nbytes\n--nametype\nMemory\n");
}

TEST(WriteSVGDeathTest, ScriptFailuresAreFatal) {
    embertest::TempDir dir;
    const std::string stack = dir.path() + "/global.CPU.txt";
    writeFile(stack, "CPU;f 1\n");
    // The script's own error text has to reach standard error ahead of the fatal message, which
    // then names the exit status.
    writeFile(dir.path() + "/fails.sh", "#!/bin/sh\necho 'script says boom' >&2\nexit 3\n", 0755);
    writeFile(dir.path() + "/not-executable.sh", "#!/bin/sh\nexit 0\n", 0644);
    // No interpreter line: must not be handed to a shell.
    writeFile(dir.path() + "/no-interpreter", "touch " + dir.path() + "/shell-ran\n", 0755);
    struct Case {
        std::string script, stderrPattern;
    };
    // The second and third scripts cannot be started at all, so the pattern stops after the colon
    // and leaves the system's reason open.
    const std::vector<Case> cases = {
        {dir.path() + "/fails.sh",
         "script says boom.*failed to run script " + dir.path() + "/fails.sh : exit status 3"},
        {dir.path() + "/not-executable.sh", "failed to run script " + dir.path() + "/not-executable.sh : "},
        {dir.path() + "/no-interpreter", "failed to run script " + dir.path() + "/no-interpreter : "},
        {"", "\"flamegraph-script is empty"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(writeSVG(renderOptions(c.script), "h1", "global", "CPU", stack), testing::ExitedWithCode(1),
                    c.stderrPattern);
    // The calls ran in child processes that share the file system, so a file made by a shell, or a
    // leftover SVG, would be visible here.
    EXPECT_FALSE(exists(dir.path() + "/shell-ran"));
    EXPECT_FALSE(exists(dir.path() + "/global.CPU.svg"));
}

TEST(WriteSVGDeathTest, UnwritableSvgAndMissingStackFile) {
    embertest::TempDir dir;
    writeFile(dir.path() + "/ok.sh", "#!/bin/sh\ncat\n", 0755);
    const std::string stack = dir.path() + "/global.CPU.txt";
    writeFile(stack, "CPU;f 1\n");
    // A folder at the target makes opening it for writing fail even for root, which permission
    // bits would not.
    fs::create_directories(dir.path() + "/global.CPU.svg");  // a folder where the SVG must go
    const RenderOptions render = renderOptions(dir.path() + "/ok.sh");
    EXPECT_EXIT(writeSVG(render, "h1", "global", "CPU", stack), testing::ExitedWithCode(1),
                "\"error\":.*\"fileName\":\"" + dir.path() + "/global.CPU.svg\".*can't write to svg");
    EXPECT_EXIT(writeSVG(render, "h1", "q", "CPU", dir.path() + "/missing.CPU.txt"), testing::ExitedWithCode(1),
                "\"stackName\":\"" + dir.path() + "/missing.CPU.txt\"");
}

// Faults on the local side, through the real binary: an output folder that
// cannot be made, files on a full file system, a flame-graph script that is
// missing, not executable or failing. Each ends the run through its fatal
// entry, and what was written before stays as it was: every file left is the
// complete file of a good run or a beginning of it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace embertest;
namespace fs = std::filesystem;

namespace {

const std::string kHost = "ch-local";

// About 150 kB of stack lines per file: more than a small file system holds
// and more than one write buffer.
Fixture fixture() {
    Fixture f;
    f.hostName = kHost;
    f.queryLog = {{"", "2020-05-20 10:10:00", "q1", "SELECT 1"}, {"", "2020-05-20 10:10:00", "q2", "SELECT 2"}};
    for (int i = 0; i < 500; ++i)
        f.traceLog.push_back({"", "2020-05-20 10:10:01", i % 2 ? "q1" : "q2", "CPU", 0,
                              {"leaf_" + std::to_string(i) + "#" + std::string(300, 'p') + ".cpp:1", "main#m.cpp:9"}});
    return f;
}

struct RunLog {
    ProcessResult result;
    std::vector<LogLine> entries;
    const LogLine* lastFatal() const {
        return !entries.empty() && entries.back().text("level") == "fatal" ? &entries.back() : nullptr;
    }
    int fatalCount() const {
        int n = 0;
        for (const LogLine& e : entries) n += e.text("level") == "fatal";
        return n;
    }
};

class LocalFaults : public testing::Test {
  protected:
    EmulatedServer server{fixture()};
    TempDir tmp;
    fs::path root = tmp.path();
    std::string script = tmp.path() + "/flamegraph.sh";
    std::map<std::string, std::string> good;  // the files of a run without faults

    void SetUp() override {
        std::ofstream(script) << "#!/bin/sh\nprintf '<svg>'; cat; printf '</svg>'\n";
        fs::permissions(script, fs::perms::owner_all);
        RunLog r = run(root / "good");
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        good = fileTree(root / "good");
        // q1.sql q2.sql, three stack files and their SVGs, the report page
        ASSERT_EQ(good.size(), 2u + 3u * 2u + 1u);
    }

    RunLog run(const fs::path& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dsn", server.url(), "--from", "2020-05-20 10:00:00", "--to",
                                         "2020-05-20 11:00:00", "-o", out.string(), "--format", "svg",
                                         "--flamegraph-script", script, "--trace-types", "CPU"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunLog r;
        r.result = runEmberscope(args);
        r.entries = parseLogLines(r.result.err);
        return r;
    }

    // Every file of a failed run is the good run's file or a beginning of it.
    void expectOnlyGoodPrefixes(const fs::path& out) {
        for (const auto& [path, content] : fileTree(out)) {
            ASSERT_TRUE(good.count(path)) << path;
            EXPECT_EQ(good[path].compare(0, content.size(), content), 0) << path << " is not a prefix of the good file";
        }
    }
};

// Mounts a tmpfs of `size` at `dir` while it lives, when the system allows it.
class SmallFileSystem {
  public:
    SmallFileSystem(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path dir_;
    bool mounted_ = false;
};

}  // namespace

TEST_F(LocalFaults, EachEndsThroughItsFatalEntryAndKeepsWhatWasWritten) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& out)> prepare;
        std::string message;  // of the fatal entry
        std::string field;    // that it carries
        std::string errorFragment;
    };
    std::ofstream(root / "a-file") << "not a folder";
    const std::string hostDir = kHost + "/";
    const Case cases[] = {
        {"output folder below a file", [&](const fs::path&) {}, "", "sqlDir", "Not a directory"},
        {"query file on a full device",
         [&](const fs::path& out) {
             fs::create_directories(out / kHost);
             fs::create_symlink("/dev/full", out / kHost / "q1.sql");
         },
         "", "sqlFile", "No space left on device"},
        {"stack file on a full device",
         [&](const fs::path& out) {
             fs::create_directories(out / kHost);
             fs::create_symlink("/dev/full", out / kHost / "global.CPU.txt");
         },
         "", "", "No space left on device"},
        {"SVG file on a full device",
         [&](const fs::path& out) {
             fs::create_directories(out / kHost);
             fs::create_symlink("/dev/full", out / kHost / "q1.CPU.svg");
             fs::create_symlink("/dev/full", out / kHost / "q2.CPU.svg");
             fs::create_symlink("/dev/full", out / kHost / "global.CPU.svg");
         },
         "can't write to svg", "fileName", ""},
        {"script missing", [&](const fs::path&) {}, "no-such-script.pl is not found in $PATH", "", ""},
        {"script not executable", [&](const fs::path&) { fs::permissions(script, fs::perms::owner_read); },
         "writeSVG: failed to run script " + script + " : ", "", ""},
        {"script fails",
         [&](const fs::path&) {
             std::ofstream(script) << "#!/bin/sh\ncat >/dev/null; echo broken >&2; exit 3\n";
             fs::permissions(script, fs::perms::owner_all);
         },
         "writeSVG: failed to run script " + script + " : exit status 3", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root / ("out-" + std::to_string(&c - cases));
        c.prepare(out);
        std::vector<std::string> extra;
        fs::path target = out;
        if (c.name == "output folder below a file") target = root / "a-file" / "out";
        if (c.name == "script missing") extra = {"--flamegraph-script", "no-such-script.pl"};
        RunLog r = run(target, extra);
        EXPECT_EQ(r.result.status, 1);
        ASSERT_TRUE(r.lastFatal()) << r.result.err;
        EXPECT_EQ(r.fatalCount(), 1) << r.result.err;
        const LogLine& fatal = *r.lastFatal();
        if (!c.message.empty()) {
            EXPECT_EQ(fatal.text("message").substr(0, c.message.size()), c.message) << fatal.line;
        }
        if (!c.field.empty()) {
            EXPECT_TRUE(fatal.has(c.field)) << fatal.line;
        }
        EXPECT_NE(fatal.text("error").find(c.errorFragment), std::string::npos) << fatal.line;
        EXPECT_EQ(r.result.err.find("done processing"), std::string::npos);
        expectOnlyGoodPrefixes(out);

        // the file of an earlier run stays as it was
        EXPECT_EQ(readFile(root / "a-file"), "not a folder");
        std::ofstream(script) << "#!/bin/sh\nprintf '<svg>'; cat; printf '</svg>'\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // Stack files are complete before the script runs, whatever it does.
    EXPECT_EQ(readFile(root / "out-6" / kHost / "global.CPU.txt"), good[hostDir + "global.CPU.txt"]);
}

TEST_F(LocalFaults, SmallFileSystemFillingUpMidRun) {
    const fs::path mnt = root / "small";
    for (const std::string size : {"8k", "64k", "200k"}) {
        SCOPED_TRACE(size);
        SmallFileSystem small(mnt, size);
        if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        RunLog r = run(mnt / "out");
        EXPECT_EQ(r.result.status, 1);
        ASSERT_TRUE(r.lastFatal()) << r.result.err;
        EXPECT_EQ(r.fatalCount(), 1);
        EXPECT_EQ(r.result.err.find("done processing"), std::string::npos);
        EXPECT_NE(r.lastFatal()->text("error").find("No space left on device"), std::string::npos)
            << r.lastFatal()->line;
        expectOnlyGoodPrefixes(mnt / "out");
    }
}

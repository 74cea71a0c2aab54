// Faults on the local side, through the real binary: an output folder that
// cannot be made, files on a full file system, a flame-graph script that is
// missing, not executable or failing. Each ends the run through its fatal
// entry, and what was written before stays as it was: every file left is the
// complete file of a good run or a beginning of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
        f.traceLog.push_back({"",
                              "2020-05-20 10:10:01",
                              i % 2 ? "q1" : "q2",
                              "CPU",
                              0,
                              {"leaf_" + std::to_string(i) + "#" + std::string(300, 'p') + ".cpp:1", "main#m.cpp:9"}});
    return f;
}

// The run's last entry when it is a fatal one.
const LogLine* lastFatal(const RunLog& r) {
    return !r.entries.empty() && r.last().text("level") == "fatal" ? &r.last() : nullptr;
}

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
        std::vector<std::string> args = {
            "--dsn",      server.url(), "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00", "-o",
            out.string(), "--format",   "svg",    "--flamegraph-script", script, "--trace-types",       "CPU"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runEmberscopeLog(args);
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
        ASSERT_TRUE(lastFatal(r)) << r.result.err;
        EXPECT_EQ(r.fatals().size(), 1u) << r.result.err;
        const LogLine& fatal = *lastFatal(r);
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
        ASSERT_TRUE(lastFatal(r)) << r.result.err;
        EXPECT_EQ(r.fatals().size(), 1u);
        EXPECT_EQ(r.result.err.find("done processing"), std::string::npos);
        EXPECT_NE(lastFatal(r)->text("error").find("No space left on device"), std::string::npos) << lastFatal(r)->line;
        expectOnlyGoodPrefixes(mnt / "out");
    }
}

// The flame-graph script gets standard input, output and error only: not the
// keep-alive connection to the server, nor any descriptor of the HTTP
// library or of the run's files.
TEST(ChildProcess, ScriptSeesOnlyTheThreeStandardDescriptors) {
    EmulatedServer server(fixture());
    TempDir tmp;
    const std::string listing = tmp.path() + "/fds";
    const std::string script = tmp.path() + "/flamegraph.sh";
    // The shell's descriptors, listed by a child of it; the shell may hold
    // its own script open.
    // (find writes the listing itself: a redirection would make the shell
    // keep a copy of its standard output while find runs.)
    std::ofstream(script) << "#!/bin/sh\ncat >/dev/null\n"
                             "find /proc/$$/fd/ -mindepth 1 -maxdepth 1 -fprintf '" +
                                 listing +
                                 "/'$$ '%f %l\\n'\n"
                                 "printf '<svg/>'\n";
    fs::permissions(script, fs::perms::owner_all);
    for (const std::string params : {"", "?kill_query=1&enable_http_compression=1"}) {
        SCOPED_TRACE(params);
        fs::remove_all(listing);
        fs::create_directory(listing);
        ProcessResult r = runEmberscope({"--dsn", server.url() + params, "--from", "2020-05-20 10:00:00", "--to",
                                         "2020-05-20 11:00:00", "-o", tmp.path() + "/out", "--format", "svg",
                                         "--flamegraph-script", script, "--trace-types", "CPU"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string all;
        for (const auto& [name, text] : fileTree(listing)) all += text;
        std::istringstream in(all);
        int runs = 0;
        for (std::string line; std::getline(in, line);) {
            const std::string fd = line.substr(0, line.find(' '));
            const std::string target = line.substr(line.find(' ') + 1);
            if (fd == "0") ++runs;
            EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || target == script) << line;
        }
        EXPECT_EQ(runs, 3) << "one listing per stack file";
    }
}

namespace {

// The binary started in the background, standard error to a file, so that
// a test can send it a signal in a known state.
pid_t startEmberscope(const std::vector<std::string>& args, const std::string& errFile) {
    const ExecArgs exec(emberscopeCommand(args));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exec.argv()[0], &actions, nullptr, exec.argv(), exec.envp());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Polls until the condition holds; false (and the test fails) when it does
// not within the process time limit.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(processTimeoutSeconds());
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The exit status (128 + signal when killed); the child is killed when it
// does not end within the process time limit.
int waitForExit(pid_t pid) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running: the signal did not end it";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The log of a run ended by the signal called `name`: one fatal entry,
// the last, "stopped by signal".
void expectStoppedBy(const std::string& name, const std::string& log) {
    std::vector<LogLine> entries = parseLogLines(log);
    ASSERT_FALSE(entries.empty());
    int fatals = 0;
    for (const LogLine& e : entries) fatals += e.text("level") == "fatal";
    EXPECT_EQ(fatals, 1) << log;
    EXPECT_EQ(entries.back().text("level"), "fatal");
    EXPECT_EQ(entries.back().text("message"), "stopped by signal") << log;
    EXPECT_EQ(entries.back().text("signal"), name);
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP, while the run waits inside the sampling result
// and while the flame-graph script runs: the stack bytes still pending are
// written (whole lines), the script is ended, and one fatal entry closes the
// run with status 1.
TEST_F(LocalFaults, StopSignalWritesWhatIsPendingAndEndsThroughOneFatalEntry) {
    const std::string hostDir = kHost + "/";
    const std::pair<int, std::string> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        for (bool inScript : {false, true}) {
            SCOPED_TRACE(name + (inScript ? ", while the script runs" : ", inside the sampling result"));
            const fs::path out = root / ("stop-" + name + (inScript ? "-script" : "-result"));
            const std::string marker = (root / "script-pid").string();
            fs::remove(marker);
            server.clearFaults();
            std::string stopScript = script;
            if (inScript) {
                // Tells its pid, then waits for good (the scripts of the
                // three files run at once: the last to tell is checked).
                stopScript = (root / "slow-flamegraph.sh").string();
                std::ofstream(stopScript) << "#!/bin/sh\necho $$ > '" << marker << ".'$$\nmv '" << marker << ".'$$ '"
                                          << marker << "'\nexec sleep 600\n";
                fs::permissions(stopScript, fs::perms::owner_all);
            } else {
                // About a third of the result, well below what a file buffers.
                Fault stall;
                stall.match = "GROUP BY host_name";
                stall.kind = Fault::Kind::Stall;
                stall.afterBytes = 60000;
                server.addFault(stall);
            }
            const std::string errFile = (root / "stop-err").string();
            pid_t pid = startEmberscope({"--dsn", server.url(), "--from", "2020-05-20 10:00:00", "--to",
                                         "2020-05-20 11:00:00", "-o", out.string(), "--format", "svg",
                                         "--flamegraph-script", stopScript, "--trace-types", "CPU"},
                                        errFile);
            ASSERT_GT(pid, 0);
            const fs::path global = out / kHost / "global.CPU.txt";
            const bool ready = eventually([&] { return inScript ? fs::exists(marker) : fs::exists(global); });
            EXPECT_TRUE(ready) << readFile(errFile);
            ::kill(pid, signal);
            EXPECT_EQ(waitForExit(pid), 1);

            expectStoppedBy(name, readFile(errFile));

            // Stack files hold whole lines, at least the rows received.
            const auto files = fileTree(out);
            size_t stackFiles = 0;
            for (const auto& [path, content] : files) {
                ASSERT_TRUE(good.count(path)) << path;
                EXPECT_EQ(good.at(path).compare(0, content.size(), content), 0) << path;
                if (path.size() < 4 || path.compare(path.size() - 4, 4, ".txt") != 0) continue;
                ++stackFiles;
                EXPECT_FALSE(content.empty()) << path << ": the pending bytes were not written";
                EXPECT_EQ(content.back(), '\n') << path << " ends inside a line";
                if (inScript) {
                    EXPECT_EQ(content, good.at(path)) << path;
                }
            }
            EXPECT_GE(stackFiles, 1u);
            EXPECT_FALSE(files.count(hostDir + "global.CPU.svg"));
            if (inScript) {
                // the script was ended and reaped with the run
                const pid_t scriptPid = std::atoi(readFile(marker).c_str());
                ASSERT_GT(scriptPid, 0);
                EXPECT_TRUE(::kill(scriptPid, 0) != 0 && errno == ESRCH) << "the script still runs";
            }
        }
    }
}

namespace {

// A flame-graph script for the three stack files at once. Those that wait
// write the start of an SVG, tell their pids in `pids` and wait for good;
// the script of q1 instead does `q1` once the two others wait, when given,
// and with `globalEnds` the one of the global file writes its whole SVG and
// ends.
std::string scriptsInFlight(const fs::path& pids, const std::string& q1, bool globalEnds) {
    std::string s = "#!/bin/sh\np='" + pids.string() + "'\ncase \"$2\" in\n";
    if (!q1.empty())
        s += "*' queryId q1 '*)\n"
             "  n=0; while [ $(ls \"$p\" | grep -c '^[0-9]*$') -lt 2 ]; do\n"
             "    n=$((n+1)); if [ $n -gt 3000 ]; then exit 8; fi; sleep 0.01; done\n"
             "  " +
             q1 + " ;;\n";
    if (globalEnds) s += "*' queryId global '*) printf '<svg>'; cat; printf '</svg>' ;;\n";
    s += "*) printf '<svg>'; cat; echo $$ > \"$p/$$.new\"; mv \"$p/$$.new\" \"$p/$$\"; exec sleep 600 ;;\n"
         "esac\n";
    return s;
}

std::vector<pid_t> pidsIn(const fs::path& pids) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(pids))
        if (e.path().extension().empty()) out.push_back(std::atoi(e.path().filename().c_str()));
    return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// One rendering fails while the others run: they are ended and reaped, the
// run ends through the failure's own entry, and no SVG of them is written.
TEST_F(LocalFaults, ARenderingFailureStopsTheScriptsInFlight) {
    struct Case {
        std::string name, q1;
        bool svgOnFullDevice;
        std::string message, field, errorFragment;
    };
    const Case cases[] = {
        {"the script fails", "cat >/dev/null; echo 'q1 breaks' >&2; exit 3", false,
         "writeSVG: failed to run script " + script + " : exit status 3", "", ""},
        {"its SVG cannot be written", "printf '<svg>'; cat; printf '</svg>'", true, "can't write to svg", "fileName",
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root / ("in-flight-" + std::to_string(&c - cases)), pids = root / "pids";
        fs::remove_all(pids);
        fs::create_directories(pids);
        if (c.svgOnFullDevice) {
            fs::create_directories(out / kHost);
            fs::create_symlink("/dev/full", out / kHost / "q1.CPU.svg");
        }
        const std::string flight = (root / "in-flight.sh").string();
        std::ofstream(flight) << scriptsInFlight(pids, c.q1, false);
        fs::permissions(flight, fs::perms::owner_all);
        RunLog r = run(out, {"--flamegraph-script", flight, "--jobs", "3"});
        EXPECT_EQ(r.result.status, 1);
        ASSERT_TRUE(lastFatal(r)) << r.result.err;
        EXPECT_EQ(r.fatals().size(), 1u) << r.result.err;
        std::string expected = c.message;
        if (size_t at = expected.find(script); at != std::string::npos) expected.replace(at, script.size(), flight);
        EXPECT_EQ(lastFatal(r)->text("message"), expected);
        if (c.field.empty()) {
            EXPECT_FALSE(lastFatal(r)->has("error"));
        } else {
            EXPECT_EQ(lastFatal(r)->text(c.field), (out / kHost / "q1.CPU.svg").string());
            EXPECT_NE(lastFatal(r)->text("error").find(c.errorFragment), std::string::npos) << lastFatal(r)->line;
        }
        const std::vector<pid_t> stopped = pidsIn(pids);
        EXPECT_EQ(stopped.size(), 2u);
        for (pid_t pid : stopped) EXPECT_TRUE(gone(pid)) << pid << " still runs";
        // The stack files whole, no SVG, nothing else.
        const auto files = fileTree(out);
        for (const std::string name : {"global.CPU.txt", "q1.CPU.txt", "q2.CPU.txt"})
            EXPECT_EQ(files.at(kHost + "/" + name), good.at(kHost + "/" + name)) << name;
        for (const auto& [path, content] : files) EXPECT_FALSE(path.ends_with(".svg")) << path;
        expectOnlyGoodPrefixes(out);
    }
}

// A stop signal while two scripts have written half their SVG and one has
// ended: the two are ended and reaped, the finished SVG stays, and none is
// left half-written.
TEST_F(LocalFaults, AStopSignalWhileScriptsRunLeavesNoHalfWrittenSvg) {
    for (const auto& [signal, name] :
         std::vector<std::pair<int, std::string>>{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        const fs::path out = root / ("signal-" + name), pids = root / "pids";
        fs::remove_all(pids);
        fs::create_directories(pids);
        const std::string flight = (root / "in-flight.sh").string();
        std::ofstream(flight) << scriptsInFlight(pids, "", true);
        fs::permissions(flight, fs::perms::owner_all);
        const std::string errFile = (root / "signal-err").string();
        pid_t pid = startEmberscope({"--dsn", server.url(), "--from", "2020-05-20 10:00:00", "--to",
                                     "2020-05-20 11:00:00", "-o", out.string(), "--format", "svg",
                                     "--flamegraph-script", flight, "--trace-types", "CPU", "--jobs", "3"},
                                    errFile);
        ASSERT_GT(pid, 0);
        const fs::path globalSvg = out / kHost / "global.CPU.svg";
        EXPECT_TRUE(eventually([&] { return fs::exists(globalSvg) && pidsIn(pids).size() == 2; })) << readFile(errFile);
        ::kill(pid, signal);
        EXPECT_EQ(waitForExit(pid), 1);

        expectStoppedBy(name, readFile(errFile));

        for (pid_t p : pidsIn(pids)) EXPECT_TRUE(gone(p)) << p << " still runs";
        const auto files = fileTree(out);
        EXPECT_EQ(files.at(kHost + "/global.CPU.svg"), good.at(kHost + "/global.CPU.svg"));
        EXPECT_FALSE(files.count(kHost + "/q1.CPU.svg"));
        EXPECT_FALSE(files.count(kHost + "/q2.CPU.svg"));
        for (const auto& [path, content] : files) {
            ASSERT_TRUE(good.count(path)) << path;
            EXPECT_EQ(content, good.at(path)) << path;
        }
    }
}

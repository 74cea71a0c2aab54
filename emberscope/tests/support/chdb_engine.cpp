/*
 * Runs a ClickHouse engine for tests as a child process behind the chdb-http script and talks to
 * it over HTTP. The constructor writes a config, starts the script in its own process group and
 * waits for the port file; url and execute then use that port, and the destructor kills the group
 * and removes the folder. createLogTables, namedAddresses and frameText are SQL sent through
 * execute, which turns any answer but 200 into an exception. When the engine library cannot be
 * read, the constructor returns without starting anything.
 */
#include "support/chdb_engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace embertest {

namespace {

// The repository's scripts folder, found from the test data folder.
std::string chdbHttpScript() {
    // Resolved as text, without touching the disk: test data in /r/a/b/c gives
    // /r/scripts/chdb-http.
    return (std::filesystem::path(EMBERSCOPE_TEST_DATA) / ".." / ".." / ".." / "scripts" / "chdb-http")
        .lexically_normal()
        .string();
}

// A file that does not exist gives an empty text, not an error; the start loop relies on this
// while the port file is still to come.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// libcurl may call this several times for one response, hence the append; returning anything but n
// * m would abort the transfer.
size_t collect(char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
}

// Returns the HTTP status, or 0 when no complete answer came, so a caller that tests for 200
// covers both kinds of failure.
long post(const std::string& url, const std::string& sql, std::string& body) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    // Keeps proxy settings in the environment from diverting requests meant for the local engine.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // libcurl keeps only the pointer, so sql has to live until the transfer is over, as it does
    // here. The size is passed separately, so the length does not depend on a terminating NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sql.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(sql.size()));
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
}

// Every shard of the cluster is the engine itself: a replica on the
// engine's own address and native port runs in process.
std::string configXml(int replicas) {
    std::string shards;
    for (int i = 0; i < replicas; ++i)
        shards += "<shard><replica><host>" + std::string(i % 2 ? "localhost" : "127.0.0.1") +
                  "</host><port>9000</port></replica></shard>";
    return "<clickhouse>\n  <tcp_port>9000</tcp_port>\n  <remote_servers><ember_replicas>" + shards +
           "</ember_replicas></remote_servers>\n</clickhouse>\n";
}

}  // namespace

// CHDB_LIB is taken as the whole path. Otherwise a cache folder is chosen, in the order
// CHDB_CACHE_DIR, XDG_CACHE_HOME, HOME, and the fixed tail is added. An empty CHDB_LIB,
// CHDB_CACHE_DIR or XDG_CACHE_HOME counts as unset.
std::string engineLibraryPath() {
    if (const char* lib = std::getenv("CHDB_LIB"); lib && *lib) return lib;
    std::string cache;
    if (const char* dir = std::getenv("CHDB_CACHE_DIR"); dir && *dir) {
        cache = dir;
    } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        cache = std::string(xdg) + "/clickhouse-tools";
    } else {
        const char* home = std::getenv("HOME");
        cache = std::string(home ? home : "") + "/.cache/clickhouse-tools";
    }
    return cache + "/chdb-26.5.3/node_modules/@chdb/lib-linux-x64-gnu/libchdb.so";
}

EngineServer::EngineServer(int replicas) {
    // Leaves dir_ empty, so the destructor has no folder to remove.
    if (::access(engineLibraryPath().c_str(), R_OK) != 0) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "emberscope-engine-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    {
        // The temporary stream is closed at the end of the statement, so the config is on disk
        // before the child starts.
        std::ofstream(dir_ + "/config.xml") << configXml(replicas);
    }
    // These strings are built before the fork so that the child need not allocate memory between
    // fork and exec.
    const std::string script = chdbHttpScript();
    const std::string portFile = dir_ + "/port";
    const std::string logFile = dir_ + "/engine.log";
    const std::string pathArg = "--path=" + dir_ + "/data";
    const std::string configArg = "--config-file=" + dir_ + "/config.xml";

    // Taken before the fork, for the child to compare with its own parent id.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Both child and parent call setpgid, so the group exists whichever of them runs first, and a
    // later kill of the group cannot miss. The death signal makes the child end with the thread
    // that started it.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come; a changed parent id
        // reveals that.
        if (::getppid() != parent) ::_exit(1);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execl(script.c_str(), script.c_str(), "--port-file", portFile.c_str(), "--", pathArg.c_str(),
                configArg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    pid_ = pid;

    // The first start of the engine loads a large library: allow for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Each turn looks first for an ended child, then for the port file, so an early crash is
    // reported at once with the log and not after the full wait.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has already reaped the child, and its id may be reused, so it must not be
            // signalled again.
            pid_ = -1;
            throw std::runtime_error("chdb-http ended: " + readText(logFile).substr(0, 4000));
        }
        std::string text = readText(portFile);
        if (!text.empty()) {
            port_ = std::atoi(text.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The deadline passed without a port. A constructor that throws gets no destructor call, so
    // the group has to be killed and reaped here.
    if (port_ == 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("chdb-http did not start: " + readText(logFile).substr(0, 4000));
    }
}

// The negative id signals the whole group, so processes started by the script go too. The wait
// comes before the folder is removed, so the script no longer runs by then.
EngineServer::~EngineServer() {
    // The engine handles SIGTERM itself; only SIGKILL stops it at once.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string EngineServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string EngineServer::execute(const std::string& sql) const {
    std::string body;
    long status = post(url(), sql, body);
    if (status != 200)
        throw std::runtime_error("the engine answered " + std::to_string(status) + " to " + sql + ": " + body);
    return body;
}

// Creates the two log tables that tests fill themselves. There is no IF NOT EXISTS, so a second
// call on the same engine throws.
void EngineServer::createLogTables() const {
    execute(R"(CREATE TABLE system.trace_log (
        hostname LowCardinality(String), event_date Date, event_time DateTime,
        event_time_microseconds DateTime64(6), timestamp_ns UInt64, revision UInt32,
        trace_type Enum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3, 'MemoryPeak' = 4,
                         'ProfileEvent' = 5, 'JemallocSample' = 6),
        cpu_id UInt64, thread_id UInt64, query_id String, trace Array(UInt64), size Int64, ptr UInt64,
        memory_context Enum8('Unknown' = -1, 'Global' = 0, 'User' = 1, 'Process' = 2, 'Group' = 3,
                             'Thread' = 4, 'Max' = 5),
        memory_blocked_context Enum8('Unknown' = -1, 'Global' = 0, 'User' = 1, 'Process' = 2, 'Group' = 3,
                                     'Thread' = 4, 'Max' = 5),
        event LowCardinality(String), increment Int64, symbols Array(LowCardinality(String)),
        lines Array(LowCardinality(String))
    ) ENGINE = MergeTree ORDER BY (event_date, event_time))");
    execute(R"(CREATE TABLE system.query_log (
        hostname LowCardinality(String),
        type Enum8('QueryStart' = 1, 'QueryFinish' = 2, 'ExceptionBeforeStart' = 3, 'ExceptionWhileProcessing' = 4),
        event_date Date, event_time DateTime, event_time_microseconds DateTime64(6),
        query_start_time DateTime, query_start_time_microseconds DateTime64(6), query_duration_ms UInt64,
        read_rows UInt64, read_bytes UInt64, written_rows UInt64, written_bytes UInt64,
        result_rows UInt64, result_bytes UInt64, memory_usage UInt64, current_database LowCardinality(String),
        query String, formatted_query String, normalized_query_hash UInt64,
        query_kind LowCardinality(String), databases Array(LowCardinality(String)),
        tables Array(LowCardinality(String)), exception_code Int32, exception String, stack_trace String,
        is_initial_query UInt8, user String, query_id String, address IPv6, port UInt16,
        initial_user String, initial_query_id String, thread_ids Array(UInt64),
        ProfileEvents Map(LowCardinality(String), UInt64), Settings Map(LowCardinality(String), String)
    ) ENGINE = MergeTree ORDER BY (event_date, event_time))");
}

// count is an upper limit: the result is shorter when fewer named symbols are on the current
// stacks. The addresses come back in ascending order, one a line.
std::vector<uint64_t> EngineServer::namedAddresses(size_t count) const {
    // One address per symbol, so that no two seeded frames read the same.
    const std::string body = execute(
        "SELECT min(a) FROM (SELECT DISTINCT arrayJoin(trace) AS a FROM system.stack_trace) "
        "WHERE demangle(addressToSymbol(a)) != '' GROUP BY demangle(addressToSymbol(a)) ORDER BY 1 LIMIT " +
        std::to_string(count) + " SETTINGS allow_introspection_functions=1");
    std::vector<uint64_t> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::stoull(line));
    return out;
}

// The expression is the one the trace log query applies to each frame, so a test can build the
// expected stack from it. RawBLOB returns the text without escaping or a final line break.
std::string EngineServer::frameText(uint64_t address) const {
    return execute("SELECT concat(demangle(addressToSymbol(x)), '#', addressToLine(x)) FROM (SELECT toUInt64(" +
                   std::to_string(address) + ") AS x) SETTINGS allow_introspection_functions=1 FORMAT RawBLOB");
}

}  // namespace embertest

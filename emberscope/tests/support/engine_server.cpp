/*
 * Starts a helper process that serves the engine over HTTP and talks to it through libcurl. The
 * constructor makes a temporary folder, writes the config into it, forks the helper and polls
 * until the helper has put its port in a file. Only then can it create the two log tables, because
 * request addresses are built from that port. Statements go through execute, which is request plus
 * a check for status 200. The destructor kills the helper before removing the folder it works in,
 * and engineServer holds the one shared instance.
 */
#include "support/engine_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace embertest {

namespace {

// A file that cannot be opened gives an empty string, not an error. The start-up loop relies on
// this, since it reads the port file before the helper has created it.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One check after the write also covers a failed open, because the stream stays in its failed
// state.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Replicas name the engine's own TCP port, which makes them local: the engine
// answers them itself and never opens a connection. The two replicas are the
// two loopback addresses, not names: a fresh root may have no /etc/hosts,
// and the same address twice counts once.
const char* const kConfig = R"(<clickhouse>
    <tcp_port>9000</tcp_port>
    <remote_servers>
        <one_replica>
            <shard><replica><host>127.0.0.1</host><port>9000</port></replica></shard>
        </one_replica>
        <two_replicas>
            <shard>
                <replica><host>127.0.0.1</host><port>9000</port></replica>
                <replica><host>::1</host><port>9000</port></replica>
            </shard>
        </two_replicas>
    </remote_servers>
</clickhouse>
)";

// The column lists of a modern server's tables.
const char* const kTraceLog = R"(CREATE TABLE system.trace_log (
    hostname LowCardinality(String),
    event_date Date,
    event_time DateTime,
    event_time_microseconds DateTime64(6),
    timestamp_ns UInt64,
    revision UInt32,
    trace_type Enum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3, 'MemoryPeak' = 4,
                     'ProfileEvent' = 5, 'JemallocSample' = 6),
    cpu_id UInt64,
    thread_id UInt64,
    thread_name LowCardinality(String),
    query_id String,
    trace Array(UInt64),
    size Int64,
    ptr UInt64,
    event LowCardinality(String),
    increment Int64,
    symbols Array(LowCardinality(String)),
    lines Array(LowCardinality(String))
) ENGINE = MergeTree PARTITION BY toYYYYMM(event_date) ORDER BY (event_date, event_time))";

const char* const kQueryLog = R"(CREATE TABLE system.query_log (
    hostname LowCardinality(String),
    type Enum8('QueryStart' = 1, 'QueryFinish' = 2, 'ExceptionBeforeStart' = 3, 'ExceptionWhileProcessing' = 4),
    event_date Date,
    event_time DateTime,
    event_time_microseconds DateTime64(6),
    query_start_time DateTime,
    query_start_time_microseconds DateTime64(6),
    query_duration_ms UInt64,
    read_rows UInt64,
    read_bytes UInt64,
    written_rows UInt64,
    written_bytes UInt64,
    result_rows UInt64,
    result_bytes UInt64,
    memory_usage UInt64,
    current_database String,
    query String,
    formatted_query String,
    normalized_query_hash UInt64,
    query_kind LowCardinality(String),
    databases Array(LowCardinality(String)),
    tables Array(LowCardinality(String)),
    exception_code Int32,
    exception String,
    stack_trace String,
    is_initial_query UInt8,
    user String,
    query_id String,
    address IPv6,
    port UInt16,
    initial_user String,
    initial_query_id String,
    interface UInt8,
    http_method UInt8,
    http_user_agent String,
    thread_ids Array(UInt64),
    ProfileEvents Map(LowCardinality(String), UInt64),
    Settings Map(LowCardinality(String), LowCardinality(String)),
    log_comment String
) ENGINE = MergeTree PARTITION BY toYYYYMM(event_date) ORDER BY (event_date, event_time))";

// libcurl delivers the body in pieces, so each is appended. Returning anything but the full size
// would make it abort the transfer.
size_t collectBody(char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
}

// Called once per header line. The status line and the closing blank line hold no colon and are
// skipped. "Content-Type: text/plain\r\n" is stored as "content-type" with the value "text/plain";
// a repeated name keeps its last value.
size_t collectHeader(char* p, size_t n, size_t m, void* out) {
    std::string line(p, n * m);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The lambda takes unsigned char because tolower is undefined for the negative values a
        // plain char can hold.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return n * m;
}

}  // namespace

// Turns it's into 'it\'s'. Backslashes are escaped as well, or a text ending in one would swallow
// the closing quote.
std::string sqlString(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

EngineServer::EngineServer() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ can be set only
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "emberscope-engine-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    writeText(dir_ + "/config.xml", kConfig);
    const std::string portFile = dir_ + "/port", log = dir_ + "/helper.log";
    std::vector<std::string> argStore = {CHDB_HTTP_SCRIPT,
                                         "--port-file",
                                         portFile,
                                         "--request-log",
                                         dir_ + "/requests.log",
                                         "--",
                                         "--path=" + dir_ + "/data",
                                         "--config-file=" + dir_ + "/config.xml"};
    // These pointers lead into argStore, which must not change from here until execv has run.
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = forkServerProcess();
    if (pid == 0) {
        // The engine takes pending standard input as data to insert.
        int in = ::open("/dev/null", O_RDONLY);
        // Both output streams go to this log, which the error messages below quote.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves out the exit handlers and buffered output copied from the parent. Status
        // 126 means a file could not be opened, 127 that execv failed.
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv("TZ", "UTC", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0) {
        int st = 0;
        // Checking for an early exit first reports a dead helper at once instead of after 60
        // seconds. A constructor that throws gets no destructor call, so this branch removes the
        // folder itself, after reading the log from it.
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            pid_ = -1;
            std::string output = readText(log);
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            throw std::runtime_error("the engine helper " CHDB_HTTP_SCRIPT " ended before serving: " + output);
        }
        std::string text = readText(portFile);
        // A missing file and a still empty one look the same here: keep waiting.
        if (!text.empty()) {
            port_ = std::stoi(text);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the engine helper did not start: " + readText(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    execute(kTraceLog);
    execute(kQueryLog);
}

EngineServer::~EngineServer() {
    // The guard matters: with pid_ at -1, kill would be aimed at process 1. The negated pid
    // addresses the whole group that forkServerProcess set up, so children of the helper still in
    // it die too.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string EngineServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// A failed transfer does not throw: status stays 0, though part of the body or headers may already
// be filled in.
EngineAnswer EngineServer::request(const std::string& target, const std::string& body,
                                   const std::vector<std::string>& headers) const {
    EngineAnswer a;
    CURL* h = curl_easy_init();
    if (!h) return a;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Turns proxies off for all hosts, so proxy settings in the environment cannot divert these
    // loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (!body.empty()) {
        // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit
        // size lets it contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle refers to this list without copying it, so it is freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return a;
}

// No answer at all (status 0) throws as well. Empty sql would go out as a GET, since request posts
// only a non-empty body.
std::string EngineServer::execute(const std::string& sql) const {
    EngineAnswer a = request("/", sql);
    if (a.status != 200)
        throw std::runtime_error("the engine answered " + std::to_string(a.status) + " to " + sql + ": " + a.body);
    return a.body;
}

std::string EngineServer::requestLog() const { return readText(dir_ + "/requests.log"); }

void EngineServer::clearLogs() const {
    execute("TRUNCATE TABLE system.trace_log");
    execute("TRUNCATE TABLE system.query_log");
}

// Built on the first call and destroyed at normal program exit. If the constructor throws, the
// next call tries again.
EngineServer& engineServer() {
    static EngineServer engine;
    return engine;
}

}  // namespace embertest

/*
 * Runs a real clickhouse-server as a child process in a temporary folder and talks to it over HTTP
 * with libcurl. The constructor writes the config files, forks the server and polls it until it
 * answers from its own data folder; readiness polling and execute() share httpRequest. pid_ stays
 * -1 until a start has succeeded, so it ends the retry loop, marks failure and tells the
 * destructor whether there is a process group to kill. Ports and config.xml are made anew for each
 * attempt, while the folder and users.xml are kept.
 */
#include "support/real_clickhouse.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace embertest {

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be local to this file.
const char* const kClickHouseServerBinary = "/usr/sbin/clickhouse-server";

namespace {

// A port that was free a moment ago; the server start retries on a clash.
int freePort() {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back. The
    // socket is closed again because the server has to bind the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    // sin_port is in network byte order, so it must be converted before it goes into the config as
    // decimal text.
    return ntohs(addr.sin_port);
}

// Truncates first, so a config.xml rewritten for a later attempt keeps nothing of the previous
// one.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that does not exist reads as an empty string, so logs can be gathered even when the
// server died before creating them.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// curl calls this once per received piece, so it appends. Returning anything but n * m would make
// curl abort the transfer.
size_t collect(char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
}

// status 0 when the server cannot be reached.
long httpRequest(const std::string& url, const std::string* postBody, std::string& body, const std::string& user = "",
                 const std::string& password = "") {
    // The answer is appended to body, which callers pass in empty.
    CURL* h = curl_easy_init();
    // Without a user no credentials are sent, and the server treats the request as coming from its
    // default user.
    if (!user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    // Ignores proxy settings from the environment, such as http_proxy, which could otherwise
    // divert these loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Setting POSTFIELDS turns the request into a POST; without a body it stays a GET, as the ping
    // needs. curl does not copy the data, so postBody must live until the transfer is done.
    if (postBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    }
    long status = 0;
    // The status is read only after a complete transfer, so an answer that breaks off after a 200
    // header also counts as 0.
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
}

// tcpPort goes in twice: as the server's native port and as the port of the single replica of
// emberscope_test, so that queries to the cluster lead back to this same server.
std::string configXml(const std::string& dir, int httpPort, int tcpPort) {
    std::string d = dir + "/";
    return R"(<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>)" +
           d + R"(log/server.log</log>
        <errorlog>)" +
           d + R"(log/server.err.log</errorlog>
        <size>10M</size>
        <count>1</count>
    </logger>
    <http_port>)" +
           std::to_string(httpPort) + R"(</http_port>
    <tcp_port>)" +
           std::to_string(tcpPort) + R"(</tcp_port>
    <listen_host>127.0.0.1</listen_host>
    <max_connections>256</max_connections>
    <keep_alive_timeout>10</keep_alive_timeout>
    <max_concurrent_queries>50</max_concurrent_queries>
    <uncompressed_cache_size>16777216</uncompressed_cache_size>
    <mark_cache_size>16777216</mark_cache_size>
    <path>)" +
           d + R"(data/</path>
    <tmp_path>)" +
           d + R"(tmp/</tmp_path>
    <user_files_path>)" +
           d + R"(user_files/</user_files_path>
    <format_schema_path>)" +
           d + R"(format_schemas/</format_schema_path>
    <users_config>users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mlock_executable>false</mlock_executable>
    <remote_servers>
        <emberscope_test>
            <shard><replica><host>127.0.0.1</host><port>)" +
           std::to_string(tcpPort) + R"(</port></replica></shard>
        </emberscope_test>
    </remote_servers>
    <query_log>
        <database>system</database>
        <table>query_log</table>
        <flush_interval_milliseconds>7500</flush_interval_milliseconds>
    </query_log>
</yandex>
)";
}

// Zero limits in the quota mean unlimited, so long test programs are not cut off. The networks
// entries admit loopback clients only.
const char* const kUsersXml = R"(<?xml version="1.0"?>
<yandex>
    <profiles>
        <default><max_memory_usage>2000000000</max_memory_usage></default>
        <readonly><max_memory_usage>2000000000</max_memory_usage><readonly>1</readonly></readonly>
    </profiles>
    <users>
        <default>
            <password></password>
            <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
        <tester>
            <password>s3cret-pass</password>
            <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </tester>
        <reader>
            <password></password>
            <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
            <profile>readonly</profile>
            <quota>default</quota>
        </reader>
    </users>
    <quotas>
        <default>
            <interval>
                <duration>3600</duration>
                <queries>0</queries><errors>0</errors><result_rows>0</result_rows>
                <read_rows>0</read_rows><execution_time>0</execution_time>
            </interval>
        </default>
    </quotas>
</yandex>
)";

}  // namespace

// With no executable binary it returns with pid_ at -1 and dir_ empty, so available() is false and
// the destructor has nothing to do.
RealClickHouse::RealClickHouse() {
    if (::access(kClickHouseServerBinary, X_OK) != 0) return;
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "emberscope-clickhouse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // log must exist before the fork, because the child opens its output file there before the
    // server runs.
    for (const char* sub : {"log", "data", "tmp", "user_files", "format_schemas"})
        std::filesystem::create_directories(dir_ + "/" + sub);
    writeFile(dir_ + "/users.xml", kUsersXml);

    std::string lastError;
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        httpPort_ = freePort();
        // The first probe socket is already closed, so the kernel may hand out the same port
        // again.
        do tcpPort_ = freePort();
        while (tcpPort_ == httpPort_);
        writeFile(dir_ + "/config.xml", configXml(dir_, httpPort_, tcpPort_));
        std::string config = "--config-file=" + dir_ + "/config.xml";
        std::string out = dir_ + "/log/stdout.txt";
        pid_t pid = forkServerProcess();
        // Between fork and exec the child makes plain system calls on strings built beforehand. It
        // leaves through _exit, which skips the exit handlers and stdio buffers inherited from the
        // test program.
        if (pid == 0) {
            // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2
            // stay open for the server.
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (::chdir(dir_.c_str()) != 0) ::_exit(1);
            ::execl(kClickHouseServerBinary, kClickHouseServerBinary, config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool up = false, exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            // A return of pid means the child has ended and is reaped. Its number may then be
            // reused, so exited keeps the code below from signalling it.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::string body;
            if (httpRequest(url() + "ping", nullptr, body) == 200 && body == "Ok.\n") {
                // Another test program's server may hold the port we picked;
                // ours is the one keeping its data in our folder.
                std::string sql = "SELECT data_path FROM system.databases WHERE name = 'default'", path;
                // rfind at position 0 tests for a prefix: the answer goes on after the folder name
                // and ends with a line end, so it is never equal to dir_.
                if (httpRequest(url(), &sql, path) == 200 && path.rfind(dir_ + "/", 0) == 0) {
                    up = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (up) {
            pid_ = pid;
            break;
        }
        // The negative pid kills the child's whole process group; waitpid then reaps the child
        // before its logs are read.
        if (!exited) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        lastError = readFile(dir_ + "/log/server.err.log") + readFile(out);
        // Only a port clash is worth another attempt.
        if (lastError.find("Address already in use") == std::string::npos) break;
        // An old clash message left here could be taken for one of the next attempt. stdout.txt
        // needs no removal, as the child truncates it.
        std::filesystem::remove(dir_ + "/log/server.err.log");
    }
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // error_code overload keeps a failed removal from hiding the start error.
    if (pid_ < 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("clickhouse-server did not start: " + lastError.substr(0, 4000));
    }
    version_ = execute("SELECT version()");
    while (!version_.empty() && version_.back() == '\n') version_.pop_back();
}

// The server is killed before its folder is removed, so it cannot write there any more. A failed
// removal is ignored, as a destructor must not throw.
RealClickHouse::~RealClickHouse() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// The final slash lets callers append a path or a query string, as the constructor does with ping.
std::string RealClickHouse::url() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }

std::string RealClickHouse::errorLog() const { return readFile(dir_ + "/log/server.err.log"); }

// The message holds the statement and the server's answer; a status of 0 in it means that no
// complete answer came.
std::string RealClickHouse::execute(const std::string& sql, const std::string& user,
                                    const std::string& password) const {
    std::string body;
    long status = httpRequest(url(), &sql, body, user, password);
    if (status != 200)
        throw std::runtime_error("clickhouse-server answered " + std::to_string(status) + " to " + sql + ": " + body);
    return body;
}

// The server starts on the first call, not at program start, and later calls share it. If the
// constructor throws, the next call tries again.
RealClickHouse& realClickHouse() {
    static RealClickHouse server;
    return server;
}

}  // namespace embertest

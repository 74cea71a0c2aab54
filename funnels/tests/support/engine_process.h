// The real ClickHouse engine in a helper process of its own, with funnels as
// its executable functions: scripts/chdb-http serves libchdb.so (installed
// by scripts/setup) over the HTTP interface on a free loopback port, in UTC,
// with a throw-away data folder. The functions are configured as a server
// reads them: the definitions in a file matching *_function.xml, the binary
// in the folder named by user_scripts_path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef CHDB_HTTP
#error "CHDB_HTTP must name scripts/chdb-http"
#endif
#ifndef FUNNELS_BIN
#error "FUNNELS_BIN must name the funnels binary"
#endif

namespace funnels_test {

struct Reply {
    int status = 0;
    std::string body;
    double seconds = 0;
};

class Engine {
  public:
    // Starts the engine with `definitions` as its functions file and the
    // funnels binary in its scripts folder under each of `commands`. Empty
    // when the engine answers; otherwise why it does not.
    std::string start(const std::string& definitions, const std::vector<std::string>& commands = {"funnels"}) {
        char tmpl[] = "/tmp/funnels-engine-XXXXXX";
        if (!mkdtemp(tmpl)) return "mkdtemp failed";
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ / "scripts");
        for (const std::string& name : commands)
            std::filesystem::copy_file(FUNNELS_BIN, dir_ / "scripts" / name,
                                       std::filesystem::copy_options::overwrite_existing);
        std::ofstream(dir_ / "config.xml")
            << "<clickhouse>\n  <user_scripts_path>" << (dir_ / "scripts").string()
            << "</user_scripts_path>\n  <user_defined_executable_functions_config>"
            << (dir_ / "*_function.xml").string() << "</user_defined_executable_functions_config>\n</clickhouse>\n";
        std::ofstream(dir_ / "funnels_function.xml") << definitions;

        const std::string port_file = (dir_ / "port").string(), log = (dir_ / "engine.log").string();
        const std::string path_arg = "--path=" + (dir_ / "data").string();
        const std::string config_arg = "--config-file=" + (dir_ / "config.xml").string();
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            // The engine reads pending standard input as insert data.
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TZ", "UTC", 1);
            // Gone with the test program, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(CHDB_HTTP, CHDB_HTTP, "--port-file", port_file.c_str(), "--", path_arg.c_str(), config_arg.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream pf(port_file);
            if (pf >> port_) return {};
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the engine ended before answering: " + read_file(log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "the engine did not answer within 60 s: " + read_file(log);
    }

    void stop() {
        // The engine handles SIGTERM itself; the pools' processes end at the
        // end of their input once it is gone.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    pid_t pid() const { return pid_; }

    // One statement over the HTTP interface; `params` is the URL's query
    // part, already encoded.
    Reply post(const std::string& body, const std::string& params = "") const {
        Reply reply;
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return reply;
        timeval guard{120, 0};  // hang guard only
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return reply;
        }
        const std::string head = "POST /?" + params +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        const std::string request = head + body;
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::string raw;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
        close(fd);
        reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const size_t sp = raw.find(' '), end = raw.find("\r\n\r\n");
        if (sp == std::string::npos || end == std::string::npos) return reply;
        reply.status = std::atoi(raw.c_str() + sp + 1);
        reply.body = raw.substr(end + 4);
        return reply;
    }

    // PIDs of the engine's children started as `command`.
    std::set<pid_t> children(const std::string& command) const {
        std::set<pid_t> out;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t close_paren = line.rfind(')');
            if (close_paren == std::string::npos) continue;
            std::istringstream rest(line.substr(close_paren + 2));
            char state;
            pid_t ppid;
            if (!(rest >> state >> ppid) || ppid != pid_ || state == 'Z') continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string argv0;
            std::getline(cmdline, argv0, '\0');
            if (std::filesystem::path(argv0).filename() == command) out.insert(std::stoi(name));
        }
        return out;
    }

  private:
    static std::string read_file(const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace funnels_test

// The real ClickHouse engine (libchdb.so, installed by scripts/setup) behind
// ClickHouse's HTTP interface, served by scripts/chdb-http in a helper process
// of its own: started once per test program on a free loopback port with a
// throw-away data folder, killed with SIGKILL (it handles SIGTERM itself) when
// the program exits.
//
// The engine runs in UTC. Clusters `one_replica` and `two_replicas` name the
// engine itself as their replicas, so clusterAllReplicas reads its local
// tables once or twice, every replica reporting the same hostName().
// `system.trace_log` and `system.query_log` exist as ordinary tables with the
// columns of a modern server (the engine keeps no logs of its own), empty
// until a test inserts rows.
//
//   auto& engine = engineServer();  // throws when the engine cannot start
#pragma once

#include <map>
#include <string>
#include <vector>

namespace embertest {

struct EngineAnswer {
    long status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

class EngineServer {
  public:
    // Throws std::runtime_error with the helper's output when it does not come
    // up, e.g. when the engine library is missing.
    EngineServer();
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    std::string url() const;  // http://127.0.0.1:PORT/
    int port() const { return port_; }

    // POSTs one statement; returns the body, throws std::runtime_error with
    // the engine's answer on a status other than 200.
    std::string execute(const std::string& sql) const;
    // One request as a client sends it: target is the path with its URL
    // parameters ("/?foo=1"); a non-empty body makes it a POST.
    EngineAnswer request(const std::string& target, const std::string& body = "",
                         const std::vector<std::string>& headers = {}) const;

    // The helper's request log: one JSON object per line (method, path,
    // params, statement, status, gzip) for every request since the start.
    std::string requestLog() const;
    // Empties both system log tables.
    void clearLogs() const;

  private:
    std::string dir_;
    int pid_ = -1;
    int port_ = 0;
};

EngineServer& engineServer();

// An SQL string literal of any text, for statements the tests build.
std::string sqlString(const std::string& text);

}  // namespace embertest

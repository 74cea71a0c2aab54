// The real ClickHouse engine (libchdb.so) behind its HTTP interface, served
// by scripts/chdb-http from a fresh data folder, and killed (folder removed)
// when the object goes.
//
// The engine has no system logs of its own: createLogTables() makes
// system.trace_log and system.query_log with a server's column lists, so that
// tests seed exactly the samples a run is to find. A config with a cluster
// `ember_replicas` of `replicas` shards, each of them this engine, lets
// clusterAllReplicas read the same tables once per replica.
//
//   EngineServer engine(2);
//   if (!engine.available()) GTEST_SKIP() << "the ClickHouse engine is not installed";
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace embertest {

class EngineServer {
  public:
    explicit EngineServer(int replicas = 1);  // starts when the library is installed
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    bool available() const { return pid_ > 0; }
    std::string url() const;  // http://127.0.0.1:PORT/

    // Runs a statement; returns the TabSeparated body, throws
    // std::runtime_error with the engine's answer on an error status.
    std::string execute(const std::string& sql) const;

    void createLogTables() const;
    // Addresses from the engine's own stacks that it can name, so that the
    // symbols of seeded traces resolve (at most `count`).
    std::vector<uint64_t> namedAddresses(size_t count) const;
    // "symbol#location", the frame text of the sampling query for an address.
    std::string frameText(uint64_t address) const;

  private:
    std::string dir_;
    int pid_ = -1;
    int port_ = 0;
};

// Where scripts/chdb-http finds the library unless CHDB_LIB says otherwise.
std::string engineLibraryPath();

}  // namespace embertest

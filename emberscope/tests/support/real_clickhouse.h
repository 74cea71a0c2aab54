// Debian's clickhouse-server 18.16, started once per test program on free
// loopback ports with its own temporary config and data folder, and killed
// (folder removed) when the program exits.
//
// Users: `default` without password, `tester` with password `s3cret-pass`,
// `reader` without password in a read-only profile (readonly=1: no setting
// may be changed).
// A cluster `emberscope_test` with this server as its only replica exists.
//
//   auto& ch = realClickHouse();
//   if (!ch.available()) GTEST_SKIP() << "clickhouse-server is not installed";
#pragma once

#include <string>

namespace embertest {

class RealClickHouse {
  public:
    RealClickHouse();  // starts the server when its binary is installed
    ~RealClickHouse();
    RealClickHouse(const RealClickHouse&) = delete;
    RealClickHouse& operator=(const RealClickHouse&) = delete;

    // False only when the server binary is not installed. An installed
    // server that does not come up makes realClickHouse() throw instead.
    bool available() const { return pid_ > 0; }
    std::string url() const;  // http://127.0.0.1:PORT/
    int port() const { return httpPort_; }
    int tcpPort() const { return tcpPort_; }
    std::string version() const { return version_; }  // as SELECT version() reports it
    std::string errorLog() const;                     // the server's error log, for diagnostics

    // POSTs a statement (as user default unless a user is given, with basic
    // auth); returns the body, throws std::runtime_error with the server's
    // answer on a status other than 200.
    std::string execute(const std::string& sql, const std::string& user = "", const std::string& password = "") const;

  private:
    std::string dir_;
    int pid_ = -1;
    int httpPort_ = 0, tcpPort_ = 0;
    std::string version_;
};

RealClickHouse& realClickHouse();

// Where the server binary is expected.
extern const char* const kClickHouseServerBinary;

}  // namespace embertest

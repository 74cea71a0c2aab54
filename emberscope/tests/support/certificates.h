// Throw-away TLS material for tests, made with the openssl command.
#pragma once

#include <string>

namespace embertest {

struct TestCertificates {
    std::string caCert;                 // self-signed CA
    std::string serverCert, serverKey;  // signed by caCert, for localhost and 127.0.0.1
    std::string clientCert, clientKey;  // signed by caCert, for client authentication
    std::string otherCaCert;            // an unrelated CA: verifying the server with it fails
    std::string emptyFile;              // exists, holds no certificate (zero bytes)
};

// Writes the files into dir (which must exist); throws std::runtime_error
// with openssl's output when a step fails.
TestCertificates makeTestCertificates(const std::string& dir);

}  // namespace embertest

// The TLS settings of a connection string that names a tls_config: made from
// the tls-ca, tls-certificate and tls-key files before the first request.
#pragma once

#include <string>

namespace ember {

// The files of a connection's TLS settings; empty: not given.
struct TlsFiles {
    std::string ca;           // PEM certificates: the only roots trusted
    std::string certificate;  // the client certificate, PEM
    std::string key;          // its private key, PEM, without a pass phrase
};

// Reads and checks the files, so that an unusable one fails here rather than
// at the handshake, and registers the settings under the connection string's
// tls_config name. Without tls_config in the string nothing is read.
void prepareTLSConfig(const std::string& dsn, const TlsFiles& files);

}  // namespace ember

// The TLS settings of a connection string that names a tls_config: made from
// the tls-ca, tls-certificate and tls-key files before the first request.
#pragma once

#include <string>

#include "clickhouse/connection.h"

namespace ember {

// The files of a connection's TLS settings; empty: not given.
struct TlsFiles {
    std::string ca;           // PEM certificates: the only roots trusted
    std::string certificate;  // the client certificate, PEM
    std::string key;          // its private key, PEM, without a pass phrase
};

// The TLS settings from the files when the connection string names TLS
// settings (the text "tls_config"), else the defaults. The files are read and
// checked here, so that an unusable one fails here rather than at the
// handshake; a string that names TLS settings but does not parse ends the run
// here too.
TlsSettings prepareTLSConfig(const ParsedDsn& dsn, const TlsFiles& files);

}  // namespace ember

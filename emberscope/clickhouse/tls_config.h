// The TLS settings of a connection string that names a tls_config: made from
// the tls-ca, tls-certificate and tls-key files before the first request.
#pragma once

#include <string>

#include "base/settings.h"

namespace ember {

// Reads and checks the files, so that an unusable one fails here rather than
// at the handshake, and registers the settings under the connection string's
// tls_config name. Without tls_config in the string nothing is read.
void prepareTLSConfig(const std::string& dsn, const Settings& settings);

}  // namespace ember

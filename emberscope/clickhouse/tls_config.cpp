// Named TLS settings: built from the options tls-ca, tls-certificate and
// tls-key, registered under the connection string's tls_config name.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "clickhouse/http_client.h"
#include "clickhouse/server.h"

namespace ember {

namespace {

// A function-local static is built on the first call, so the table exists even if another unit
// registers a name during static initialization.
std::map<std::string, TlsSettings>& registry() {
    static std::map<std::string, TlsSettings> table;
    return table;
}

// A returned value means failure and nullopt means success. `content` is assigned only at the end,
// so a failed open leaves it untouched; an empty file counts as success and gives empty content.
std::optional<std::string> readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "open " + path + ": " + std::strerror(errno);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return "read " + path + ": " + std::strerror(errno);
    content = buf.str();
    return std::nullopt;
}

// Reports the oldest entry in this thread's OpenSSL error queue and drops the rest, so that a
// later failure is not explained by a stale entry.
std::string openSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "no PEM data";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Loads the certificate and key as one pair and checks that they belong
// together, so that a mismatch fails here and not at the first request.
std::optional<std::string> checkKeyPair(const std::string& certFile, const std::string& keyFile) {
    if (keyFile.empty()) return std::string("tls-key is empty: a client certificate needs its key");
    std::string certPem, keyPem;
    if (auto e = readWholeFile(certFile, certPem)) return e;
    if (auto e = readWholeFile(keyFile, keyPem)) return e;
    // The memory BIO reads straight from certPem without copying, so the string must stay alive
    // and unchanged until BIO_free. Only the first certificate in the file is read and compared
    // with the key.
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    if (!cert) return "no certificate in " + certFile + ": " + openSslError();
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    // From here on `cert` is owned, so errors are collected and returned at the single exit below,
    // after both objects are freed; EVP_PKEY_free accepts the null key of a failed read.
    std::optional<std::string> error;
    if (!key)
        error = "no private key in " + keyFile + ": " + openSslError();
    else if (X509_check_private_key(cert, key) != 1)
        error = "the private key in " + keyFile + " does not match the certificate in " + certFile;
    // A mismatch leaves entries in the OpenSSL queue, which would otherwise turn up in the next
    // unrelated error report.
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
    return error;
}

}  // namespace

void registerTlsConfig(const std::string& name, const TlsSettings& settings) { registry()[name] = settings; }

// Gives a copy, and default settings for an unknown name; find is used because operator[] would
// add an entry for each name asked about.
TlsSettings lookupTlsConfig(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? TlsSettings{} : it->second;
}

void prepareTLSConfig(const std::string& dsnText, const Settings& settings) {
    // A cheap test that skips parsing and the tls options altogether. It matches the text anywhere
    // in the DSN, so tlsConfig may still be unset after parsing, which the value_or at the end
    // covers.
    if (dsnText.find("tls_config") == std::string::npos) return;
    std::string error;
    auto dsn = parseDsn(dsnText, error);
    if (!dsn) {
        logFatal().withStack().err(error).msg("");
        fatalExit();
    }
    const std::string& ca = settings.text("tls-ca");
    const std::string& certificate = settings.text("tls-certificate");
    const std::string& key = settings.text("tls-key");
    // The code after each call to `fail` relies on fatalExit ending the run, as does the later use
    // of `dsn` after the parse check.
    auto fail = [&](const std::string& cause) {
        logFatal().withStack().str("tls-ca", ca).str("tls-certificate", certificate).str("tls-key", key).err(cause).msg(
            "");
        fatalExit();
    };
    TlsSettings tls;
    if (!ca.empty()) {
        std::string pem;
        if (auto e = readWholeFile(ca, pem)) fail(*e);
        tls.customRoots = true;
        tls.caPem = std::move(pem);
    }
    // The CA was stored as PEM text, but the client pair is stored as file paths once checkKeyPair
    // has accepted it. The key option is looked at only when a certificate is set.
    if (!certificate.empty()) {
        if (auto e = checkKeyPair(certificate, key)) fail(*e);
        tls.clientCertificateFile = certificate;
        tls.clientKeyFile = key;
    }
    registerTlsConfig(dsn->tlsConfig.value_or(""), tls);
}

}  // namespace ember

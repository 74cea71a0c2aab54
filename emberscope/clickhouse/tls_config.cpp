// Named TLS settings: built from the options tls-ca, tls-certificate and
// tls-key, registered under the connection string's tls_config name.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "clickhouse/http_client.h"
#include "clickhouse/server.h"

namespace ember {

namespace {

std::map<std::string, TlsSettings>& registry() {
    static std::map<std::string, TlsSettings> table;
    return table;
}

// Read through the descriptor, so that a folder fails as a read error
// ("Is a directory") instead of reading as an empty file.
std::optional<std::string> readWholeFile(const std::string& path, std::string& content) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return "open " + path + ": " + std::strerror(errno);
    content.clear();
    char chunk[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            content.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            return std::nullopt;
        } else if (errno != EINTR) {
            return "read " + path + ": " + std::strerror(errno);
        }
    }
}

// The program never reads from the terminal: a key that asks for a pass
// phrase gets none, and is refused, instead of OpenSSL prompting for one.
int refusePassPhrase(char*, int, int, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return -1;
}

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
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, refusePassPhrase, nullptr);
    BIO_free(certBio);
    if (!cert) return "no certificate in " + certFile + ": " + openSslError();
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    bool askedForPassPhrase = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, refusePassPhrase, &askedForPassPhrase);
    BIO_free(keyBio);
    std::optional<std::string> error;
    if (!key && askedForPassPhrase)
        error = "the private key in " + keyFile +
                " is protected by a pass phrase, which cannot be given: use a key without one";
    else if (!key)
        error = "no private key in " + keyFile + ": " + openSslError();
    else if (X509_check_private_key(cert, key) != 1)
        error = "the private key in " + keyFile + " does not match the certificate in " + certFile;
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
    return error;
}

}  // namespace

void registerTlsConfig(const std::string& name, const TlsSettings& settings) { registry()[name] = settings; }

TlsSettings lookupTlsConfig(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? TlsSettings{} : it->second;
}

void prepareTLSConfig(const std::string& dsnText, const Settings& settings) {
    if (dsnText.find("tls_config") == std::string::npos) return;
    std::string error;
    auto dsn = parseDsn(dsnText, error);
    if (!dsn) logFatal().withStack().err(error).msg("");
    const std::string& ca = settings.text("tls-ca");
    const std::string& certificate = settings.text("tls-certificate");
    const std::string& key = settings.text("tls-key");
    auto fail = [&](const std::string& cause) {
        logFatal().withStack().str("tls-ca", ca).str("tls-certificate", certificate).str("tls-key", key).err(cause).msg(
            "");
    };
    TlsSettings tls;
    if (!ca.empty()) {
        std::string pem;
        if (auto e = readWholeFile(ca, pem)) fail(*e);
        // A file that holds no certificate would trust nobody, and the run
        // would only fail at the handshake, far from the cause.
        std::vector<X509*> roots = parsePemCertificates(pem);
        const bool none = roots.empty();
        for (X509* cert : roots) X509_free(cert);
        if (none) fail("no certificate in " + ca);
        tls.customRoots = true;
        tls.caPem = std::move(pem);
    }
    if (!certificate.empty()) {
        if (auto e = checkKeyPair(certificate, key)) fail(*e);
        tls.clientCertificateFile = certificate;
        tls.clientKeyFile = key;
    }
    registerTlsConfig(dsn->tlsConfig.value_or(""), tls);
}

}  // namespace ember

// TLS settings of the connection: built from the tls-ca, tls-certificate and
// tls-key files when the connection string names TLS settings.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "clickhouse/tls_config.h"

namespace ember {

namespace {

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

// Every PEM certificate of the text; blocks that are not certificates, or
// do not decode, are skipped.
std::vector<OpenSslPtr<X509>> parsePemCertificates(std::string_view pem) {
    std::vector<OpenSslPtr<X509>> certs;
    OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return certs;
    for (;;) {
        char* nameText = nullptr;
        char* headerText = nullptr;
        unsigned char* dataBytes = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &nameText, &headerText, &dataBytes, &len) != 1) break;
        const OpenSslPtr<char> name(nameText), header(headerText);
        const OpenSslPtr<unsigned char> data(dataBytes);
        if (std::string_view(name.get()) != "CERTIFICATE") continue;
        const unsigned char* p = data.get();
        if (OpenSslPtr<X509> cert{d2i_X509(nullptr, &p, len)}) certs.push_back(std::move(cert));
    }
    ERR_clear_error();
    return certs;
}

OpenSslPtr<BIO> memoryBio(const std::string& bytes) {
    return OpenSslPtr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Loads the certificate and key as one pair and checks that they belong
// together, so that a mismatch fails here and not at the first request.
std::optional<std::string> checkKeyPair(const std::string& certFile, const std::string& keyFile) {
    if (keyFile.empty()) return std::string("tls-key is empty: a client certificate needs its key");
    std::string certPem, keyPem;
    if (auto e = readWholeFile(certFile, certPem)) return e;
    if (auto e = readWholeFile(keyFile, keyPem)) return e;
    const OpenSslPtr<X509> cert(PEM_read_bio_X509(memoryBio(certPem).get(), nullptr, refusePassPhrase, nullptr));
    if (!cert) return "no certificate in " + certFile + ": " + openSslError();
    bool askedForPassPhrase = false;
    const OpenSslPtr<EVP_PKEY> key(
        PEM_read_bio_PrivateKey(memoryBio(keyPem).get(), nullptr, refusePassPhrase, &askedForPassPhrase));
    std::optional<std::string> error;
    if (!key && askedForPassPhrase)
        error = "the private key in " + keyFile +
                " is protected by a pass phrase, which cannot be given: use a key without one";
    else if (!key) error = "no private key in " + keyFile + ": " + openSslError();
    else if (X509_check_private_key(cert.get(), key.get()) != 1)
        error = "the private key in " + keyFile + " does not match the certificate in " + certFile;
    ERR_clear_error();
    return error;
}

}  // namespace

TlsSettings prepareTLSConfig(const ParsedDsn& dsn, const TlsFiles& files) {
    // Only a connection string that names TLS settings gets them; the
    // files alone change nothing.
    if (dsn.text.find("tls_config") == std::string::npos) return {};
    if (!dsn.dsn) logFatal().withStack().err(dsn.error).msg("");
    const std::string& ca = files.ca;
    const std::string& certificate = files.certificate;
    const std::string& key = files.key;
    auto fail = [&](const std::string& cause) {
        logFatal()
            .withStack()
            .str("tls-ca", ca)
            .str("tls-certificate", certificate)
            .str("tls-key", key)
            .err(cause)
            .msg("");
    };
    TlsSettings tls;
    if (!ca.empty()) {
        std::string pem;
        if (auto e = readWholeFile(ca, pem)) fail(*e);
        tls.roots = parsePemCertificates(pem);
        // A file that holds no certificate would trust nobody, and the run
        // would only fail at the handshake, far from the cause.
        if (tls.roots.empty()) fail("no certificate in " + ca);
    }
    if (!certificate.empty()) {
        if (auto e = checkKeyPair(certificate, key)) fail(*e);
        tls.clientCertificateFile = certificate;
        tls.clientKeyFile = key;
    }
    return tls;
}

}  // namespace ember

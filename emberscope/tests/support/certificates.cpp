/*
 * Makes a small set of certificates by running the openssl command: two self-signed CAs, then a
 * server and a client certificate signed by the first. That CA has to exist before the leaves,
 * because signing reads ca.pem and ca.key from the same folder. A failing step throws and leaves
 * the files already written in place.
 */
#include "support/certificates.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace embertest {

namespace {

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv);
    if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// EC keys: generated in milliseconds, unlike RSA.
void selfSignedCa(const std::string& dir, const std::string& name, const std::string& cn) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "3650", "-subj", "/CN=" + cn,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes a key and a signing request, then has the CA sign it. The extensions are supplied at
// signing through the .ext file.
void signedLeaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ext) {
    std::string base = dir + "/" + name;
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
             "-out", base + ".csr", "-subj", "/CN=" + cn});
    writeFile(base + ".ext", ext);
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial",
             "-out", base + ".pem", "-days", "3650", "-extfile", base + ".ext"});
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& dir) {
    selfSignedCa(dir, "ca", "emberscope test CA");
    selfSignedCa(dir, "other-ca", "unrelated test CA");
    // Clients match the host against subjectAltName, so both the name and the loopback address are
    // listed.
    signedLeaf(dir, "server", "localhost",
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    signedLeaf(dir, "client", "emberscope test client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    writeFile(dir + "/empty.pem", "");
    // Filled by position: the order must follow the struct's fields, and since all are strings a
    // swap would still compile.
    return {dir + "/ca.pem",     dir + "/server.pem",   dir + "/server.key", dir + "/client.pem",
            dir + "/client.key", dir + "/other-ca.pem", dir + "/empty.pem"};
}

}  // namespace embertest

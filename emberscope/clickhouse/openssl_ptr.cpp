/*
 * Pairs each OpenSSL type with its own release call, out of line so that the header needs only
 * openssl/types.h.
 */
#include "clickhouse/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ember {

void OpenSslFree::operator()(X509* p) const noexcept { X509_free(p); }
void OpenSslFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
// Frees this one BIO, not others chained behind it.
void OpenSslFree::operator()(BIO* p) const noexcept { BIO_free(p); }
void OpenSslFree::operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
void OpenSslFree::operator()(char* p) const noexcept { OPENSSL_free(p); }
void OpenSslFree::operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }

}  // namespace ember

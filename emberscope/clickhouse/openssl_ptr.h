// Owning pointers to the OpenSSL objects the client makes: each is freed
// once, by its own function, whichever way its owner goes.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace ember {

struct OpenSslFree {
    void operator()(X509* p) const noexcept;
    void operator()(EVP_PKEY* p) const noexcept;
    void operator()(BIO* p) const noexcept;
    void operator()(X509_STORE* p) const noexcept;
    // Texts OpenSSL allocated for the caller (PEM names, headers, data).
    void operator()(char* p) const noexcept;
    void operator()(unsigned char* p) const noexcept;
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

}  // namespace ember

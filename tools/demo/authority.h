#pragma once
// A throwaway certificate authority for the demo's HTTPS feed: made at each
// start, never written anywhere but the demo's folder, trusted only by the
// client the demo is tried with (through SSL_CERT_FILE).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "utils/error.h"

namespace demo {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct LoopbackIdentity {
    std::unique_ptr<X509, X509Free> cert;    // for 127.0.0.1, signed by the authority
    std::unique_ptr<EVP_PKEY, KeyFree> key;  // its private key
    std::string authorityPEM;                // the authority's certificate
};

// A new authority and a server certificate for 127.0.0.1, valid for 30 days.
utils::Result<LoopbackIdentity> MakeLoopbackIdentity();

}  // namespace demo

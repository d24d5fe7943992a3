#include "authority.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace demo {
namespace {

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

utils::Error sslError(const std::string& what) {
    char buf[256] = "unknown error";
    // Takes the oldest entry in the queue and drops the rest, so that a later failure does not
    // report a stale cause. With an empty queue the text stays "unknown error".
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return utils::Error("demo authority: " + what + ": " + buf);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the text values something to refer to: "hash" is computed from the key of
    // cert, and "keyid" is copied from the identifier in issuer. Both must already be in place
    // when this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext() stores a copy, so this one is freed whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for subject's key, signed by issuerKey (itself when issuer is null).
utils::Result<Cert> makeCert(const char* commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                             const std::initializer_list<std::pair<int, const char*>>& extensions) {
    Cert cert(X509_new());
    if (!cert) return std::unexpected(sslError("new certificate"));
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(sslError("serial"));
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The version field counts from zero, so 2 means X.509 version 3, which extensions require.
    // The common name has to be added before the issuer name is set, because a self-signed
    // certificate copies its own subject there.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         // An hour back: clocks of the client and the demo are the same, but not to the second.
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
         X509_set_pubkey(cert.get(), subjectKey) == 1;
    if (!ok) return std::unexpected(sslError("certificate fields"));
    for (auto [nid, value] : extensions)
        if (!addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value))
            return std::unexpected(sslError(std::string("extension ") + OBJ_nid2sn(nid)));
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would make it invalid. The call returns the signature's length, so 0 or less is a failure.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return std::unexpected(sslError("sign"));
    return cert;
}

}  // namespace

utils::Result<LoopbackIdentity> MakeLoopbackIdentity() {
    Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Key serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!caKey || !serverKey) return std::unexpected(sslError("key"));
    auto ca = makeCert("Tunvora demo authority", caKey.get(), nullptr, caKey.get(),
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
    if (!ca) return std::unexpected(ca.error());
    // The address is given as an alternative name of type IP because TLS clients match addresses
    // against that, not against the common name. The authority's pathlen:0 still allows this
    // certificate, as it is not an authority itself.
    auto server = makeCert("127.0.0.1", serverKey.get(), ca->get(), caKey.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, "IP:127.0.0.1"},
                            {NID_authority_key_identifier, "keyid"}});
    if (!server) return std::unexpected(server.error());

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), ca->get()) != 1) return std::unexpected(sslError("PEM"));
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating NUL. It is therefore copied by length
    // into the string before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return LoopbackIdentity{.cert = std::move(*server), .key = std::move(serverKey), .authorityPEM = std::string(data, static_cast<size_t>(n))};
}

}  // namespace demo

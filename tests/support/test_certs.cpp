/*
 * Makes a throwaway chain of two certificates, a CA and a server certificate that it signs, and
 * hands them out as PEM text. make_tls_identity() drives it: a key and a certificate for each,
 * then the PEM writers, which copy their result out through drain(). The CA must come first, since
 * its name and key identifier go into the server certificate and its key signs it. Failures in
 * OpenSSL calls end in throw_openssl_error(), and the unique_ptr aliases free what was built until
 * then.
 */
#include "test_certs.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pixiv::test {
namespace {

// The freeing function is part of the type, so a pointer with this deleter needs no function
// pointer beside it.
template <auto Free>
struct freer {
    template <class T>
    void operator()(T* p) const
    {
        Free(p);
    }
};
using key_ptr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY_free>>;
using cert_ptr = std::unique_ptr<X509, freer<X509_free>>;
using bio_ptr = std::unique_ptr<BIO, freer<BIO_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, freer<BN_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION_free>>;

[[noreturn]] void fail(const char* what)
{
    throw_openssl_error(std::string("test certificates: ") + what);
}

// For calls that return exactly 1 on success; X509_sign returns the signature's length instead and
// is tested apart.
void check(int ok, const char* what)
{
    if (ok != 1) fail(what);
}

key_ptr make_key()
{
    key_ptr key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation");
    return key;
}

// `issuer` null means self-signed: the certificate is its own issuer.
cert_ptr make_cert(const char* common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signing_key,
                   const std::vector<std::pair<int, const char*>>& extensions)
{
    cert_ptr cert(X509_new());
    if (!cert) fail("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "version");

    // Random serials: a client that caches anything by issuer and serial must
    // not mix up the certificates of two mirrors in one process.
    bn_ptr serial(BN_new());
    if (!serial) fail("BN_new");
    // At most 63 random bits, so the serial is never negative and fits in eight bytes.
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");

    constexpr long day = 24L * 60 * 60;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day)) fail("notBefore");
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), day)) fail("notAfter");
    check(X509_set_pubkey(cert.get(), subject_key), "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add_entry = [&](const char* field, const char* value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                         -1, 0),
              "subject name");
    };
    add_entry("O", "pixiv downloader tests");
    add_entry("CN", common_name);
    // Copies the name as it is now, so a self-signed certificate needs both entries added before
    // this.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer name");

    // The subject key identifier goes first: the authority key identifier of
    // a self-signed certificate is read from it.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The subject's public key is already set at this point, as "hash" is computed from it;
    // "keyid:always" reads the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        if (!ext) fail(value);
        // Stores a copy, so `ext` is still freed here; -1 appends and keeps the list's order.
        check(X509_add_ext(cert.get(), ext.get(), -1), value);
    }

    // Comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) fail("signing");
    return cert;
}

// `data` points into the BIO's own memory, so the text is copied before the caller's bio_ptr frees
// it.
std::string drain(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || !data) fail("PEM output");
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    check(PEM_write_bio_X509(bio.get(), cert), "PEM certificate");
    return drain(bio.get());
}

std::string key_pem(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM key");
    return drain(bio.get());
}

} // namespace

tls_identity make_tls_identity()
{
    key_ptr ca_key = make_key();
    cert_ptr ca = make_cert("pixiv downloader test CA", ca_key.get(), nullptr, ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});

    key_ptr server_key = make_key();
    // The CA key signs, not the server's own. It is not returned, so nothing more can be issued
    // under this CA once the function ends.
    cert_ptr server = make_cert("localhost", server_key.get(), ca.get(), ca_key.get(),
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                 {NID_subject_key_identifier, "hash"},
                                 {NID_authority_key_identifier, "keyid:always"}});

    return {cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

void throw_openssl_error(const std::string& message)
{
    std::string text = message;
    // With an empty queue ERR_get_error returns 0 and the message stands alone.
    if (unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

} // namespace pixiv::test

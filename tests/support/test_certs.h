#pragma once
// Certificates for the loopback mirror, made afresh at run time so that no key
// ever sits in the repository and none can expire between two runs.

#include <string>

namespace pixiv::test {

struct tls_identity {
    std::string ca_cert_pem;     // self-signed CA, the only thing a client trusts
    std::string server_cert_pem; // signed by that CA, for IP 127.0.0.1 and DNS localhost
    std::string server_key_pem;  // unencrypted PKCS#8
};

// EC P-256 keys; both certificates are valid from a day ago to a day ahead,
// which tolerates a clock that is off by some hours. Throws std::runtime_error.
tls_identity make_tls_identity();

// Throws std::runtime_error with `message` and OpenSSL's oldest queued error,
// and clears OpenSSL's error queue.
[[noreturn]] void throw_openssl_error(const std::string& message);

} // namespace pixiv::test

#pragma once
// Certificates made at run time for the local TLS servers: a test authority,
// server certificates it signs, and a rogue authority nobody trusts.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace poolsift_test {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

struct Identity {
  Key key;
  Cert cert;
};

// When a certificate is valid, in seconds from now.
struct Validity {
  long not_before = -3600;
  long not_after = 86400;
};

// A self-signed authority named `common_name`.
Identity make_authority(const std::string& common_name);
// A server certificate for `dns_names`, signed by `issuer`.
Identity make_server(const Identity& issuer, const std::vector<std::string>& dns_names,
                     Validity validity = {});
// A server certificate for `dns_names` that signs itself: no authority vouches for it.
Identity make_self_signed(const std::vector<std::string>& dns_names);
// Writes `cert` as PEM to `path`.
void write_pem(const X509& cert, const std::string& path);

}  // namespace poolsift_test

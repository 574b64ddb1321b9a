/*
 * Makes throwaway P-256 keys and X.509 certificates in memory for the test servers: an authority,
 * server certificates signed by it, and self-signed ones. Each maker fills in a common base, sets
 * the issuer name, adds the extensions and signs last, because the signature covers everything set
 * before it. Any OpenSSL failure becomes an exception, and smart pointers free the keys and
 * certificates built so far.
 */
#include "test_pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace poolsift_test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The issuer is passed along because some extensions are derived from it, such as the authority
// key identifier. For a self-signed certificate it is the certificate itself.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed in either case, and before the check that may
  // throw.
  X509_EXTENSION_free(ext);
  check(added == 1, "add extension");
}

// Returns a certificate with no issuer name, extensions or signature; the caller must add them.
Cert base_cert(EVP_PKEY* key, const std::string& common_name, long serial, Validity validity = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "allocate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Both validity values are seconds relative to now, and negative ones lie in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before) != nullptr,
        "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after) != nullptr,
        "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  return cert;
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The first serial is 1001 and each later one is higher, so certificates from one issuer differ
// within a run. The counter has no lock, so certificates must not be made from several threads at
// once.
long next_serial() {
  static long serial = 1000;
  return ++serial;
}

}  // namespace

Identity make_authority(const std::string& common_name) {
  Key key = new_key();
  Cert cert = base_cert(key.get(), common_name, next_serial());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key, which base_cert has already set. make_server depends on this identifier
  // when it links a certificate to its authority.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

namespace {

// The extensions of a server certificate; `issuer` is the certificate that signs it.
void add_server_extensions(X509* cert, X509* issuer, const std::vector<std::string>& dns_names) {
  std::string names;
  // The names "a" and "b" become "DNS:a,DNS:b".
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  add_extension(cert, issuer, NID_subject_alt_name, names);
  add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
}

}  // namespace

Identity make_server(const Identity& issuer, const std::vector<std::string>& dns_names,
                     Validity validity) {
  Key key = new_key();
  // The first name also serves as the common name; an empty list makes at() throw.
  Cert cert = base_cert(key.get(), dns_names.at(0), next_serial(), validity);
  // Must equal the authority's subject, since clients build the chain by matching these names.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.cert.get())) == 1, "issuer");
  add_server_extensions(cert.get(), issuer.cert.get(), dns_names);
  // "always" makes this fail if the issuer has no subject key identifier to copy.
  add_extension(cert.get(), issuer.cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the issuer's key, while the certificate carries the new key made above.
  check(X509_sign(cert.get(), issuer.key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

// Issuer and subject are the same and its own key signs it, yet it is marked CA:FALSE like any
// server certificate.
Identity make_self_signed(const std::vector<std::string>& dns_names) {
  Key key = new_key();
  Cert cert = base_cert(key.get(), dns_names.at(0), next_serial());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  add_server_extensions(cert.get(), cert.get(), dns_names);
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

void write_pem(const X509& cert, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open PEM file");
  const int written = PEM_write_X509(file, const_cast<X509*>(&cert));
  // Closed before the result is checked, so a failed write does not leak the file. fclose can also
  // report an error from flushing buffered data.
  const int closed = std::fclose(file);
  check(written == 1 && closed == 0, "write PEM file");
}

}  // namespace poolsift_test

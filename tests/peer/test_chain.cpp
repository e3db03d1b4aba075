/*
 * Builds a two-certificate chain in memory with libcrypto and can write it to a directory. The
 * authority is finished first, since the leaf takes its issuer name, key identifier and signature
 * from it. Both certificates follow the same path: new_cert fills the common fields, add_extension
 * appends the extensions, and signing comes last because the signature covers everything set
 * before it. The finished objects are then serialised to PEM and DER.
 */
#include "test_chain.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velt::peer {
namespace {

// One deleter with an overload per libcrypto type, so Owned picks the matching free function and a
// throw from fail releases what was already built.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test chain: ") + what);
}

Owned<EVP_PKEY> new_p256_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// The context names issuer and subject because some values are computed from them: "hash" digests
// the subject's public key, so that key must be set first, and "keyid" copies the issuer's subject
// key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension rejected");
  // X509_add_ext stores a copy, appended because of the -1, so ext is still owned here and has to
  // be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Owned<X509> new_cert(const std::string& subject_cn, EVP_PKEY* subject_key, const ChainRequest& req) {
  Owned<X509> cert(X509_new());
  if (!cert) fail("out of memory");
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("random serial");
  // Clearing the top bit keeps the serial positive within 16 bytes; a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), req.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), req.not_after_offset);
  // This pointer belongs to the certificate, so the entry is added in place and the name is not
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), subject_key);
  return cert;
}

std::string to_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero, so the string is copied
  // by length before the BIO goes away.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

base::Bytes to_der(X509* cert) {
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // the copy.
  int n = i2d_X509(cert, &out);
  if (n <= 0) fail("DER encoding failed");
  base::Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

TestChain make_test_chain(const ChainRequest& req) {
  auto ca_key = new_p256_key();
  auto ca = new_cert(req.authority_name, ca_key.get(), req);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) fail("authority signature failed");

  auto leaf_key = new_p256_key();
  std::string cn = req.dns_names.empty() ? std::string("velt test server") : req.dns_names.front();
  auto leaf = new_cert(cn, leaf_key.get(), req);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : req.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : req.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, san);
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) <= 0) fail("leaf signature failed");

  TestChain chain;
  chain.ca_pem = to_pem(ca.get());
  chain.ca_der = to_der(ca.get());
  chain.leaf_pem = to_pem(leaf.get());
  chain.leaf_der = to_der(leaf.get());
  chain.leaf_key_pem = key_to_pem(leaf_key.get());
  return chain;
}

void write_test_chain(const TestChain& chain, const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const void* data, std::size_t n) {
    std::ofstream f(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!f) throw std::runtime_error(std::string("test chain: cannot write ") + name);
  };
  put("ca.pem", chain.ca_pem.data(), chain.ca_pem.size());
  put("ca.der", chain.ca_der.data(), chain.ca_der.size());
  put("leaf.pem", chain.leaf_pem.data(), chain.leaf_pem.size());
  put("leaf.der", chain.leaf_der.data(), chain.leaf_der.size());
  put("leaf.key", chain.leaf_key_pem.data(), chain.leaf_key_pem.size());
}

}  // namespace velt::peer

/*
 * Checks a TLS server's identity in two separate steps. The chain functions parse the DER
 * certificates, choose the trust anchors and let OpenSSL verify path, time, purpose and server
 * name. verify_certificate_verify then checks the handshake signature against the leaf's key; it
 * does not look at the chain, so a caller needs both results. Failures come back as ShadeTlsError
 * text, and the OpenSSL error queue is cleared on the way so that stale entries do not colour a
 * later message.
 */
#include "velt/veil/cert_check.hpp"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <string>

#include "builtin_roots.hpp"
#include "velt/base/debug_form.hpp"

namespace velt::veil {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // Frees the certificates held in the stack as well as the stack itself, so whatever is pushed
  // must be owned by the stack.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

ShadeTlsError cert_error(std::string text) {
  return ShadeTlsError::certificate_verification(std::move(text));
}

// The text of the newest OpenSSL error, or `fallback`.
std::string openssl_error_text(const char* fallback) {
  // The code is read before the whole queue is cleared, since clearing would lose it.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fallback;
}

X509Ptr parse_der(base::ByteSpan der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed. If p stops short of the end, the input holds more
  // than one certificate's encoding and is refused.
  if (x && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return x;
}

// The built-in roots, parsed once and shared read-only.
X509_STORE* builtin_store() {
  // A function-local static is initialised once even when several threads arrive together. The
  // store is never freed, so the returned pointer stays valid for the life of the process and
  // callers must not free it.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    for (const auto& root : kBuiltinRoots) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size())), BIO_free);
      X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      // The store takes its own reference, so x may release its one at the end of the iteration. A
      // root that does not parse is skipped, and its error is cleared after the loop.
      if (x) X509_STORE_add_cert(s, x.get());
    }
    ERR_clear_error();
    return s;
  }();
  return store;
}

bool is_ip_literal(std::string_view name) {
  if (name.empty()) return false;
  return name.find(':') != std::string_view::npos ||
         name.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::size_t builtin_root_count() {
  // Counts what the store really holds, so roots that failed to parse are not included. The first
  // call may also build the store.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(builtin_store());
  return static_cast<std::size_t>(sk_X509_OBJECT_num(objs));
}

base::Result<void, ShadeTlsError> verify_certificate_chain(
    std::string_view server_name, const std::vector<base::Bytes>& chain,
    const std::optional<std::vector<base::Bytes>>& trusted) {
  return verify_certificate_chain_at(server_name, chain, trusted,
                                     static_cast<std::int64_t>(std::time(nullptr)));
}

base::Result<void, ShadeTlsError> verify_certificate_chain_at(
    std::string_view server_name, const std::vector<base::Bytes>& chain,
    const std::optional<std::vector<base::Bytes>>& trusted, std::int64_t unix_time) {
  // The trust anchors come first: a bad trusted entry fails before any chain.
  StorePtr own_store;
  X509_STORE* store = nullptr;
  // A supplied list replaces the built-in roots rather than adding to them. A list that is present
  // but empty leaves no anchors, so no chain can verify.
  if (trusted) {
    own_store.reset(X509_STORE_new());
    for (std::size_t i = 0; i < trusted->size(); ++i) {
      X509Ptr anchor = parse_der((*trusted)[i]);
      if (!anchor) {
        return base::err(cert_error(fmt::format(
            "trusted certificate {} is not valid DER: {}", i + 1,
            openssl_error_text("malformed certificate"))));
      }
      X509_STORE_add_cert(own_store.get(), anchor.get());
    }
    store = own_store.get();
  } else {
    store = builtin_store();
  }

  if (chain.empty()) return base::err(cert_error("server sent empty certificate chain"));
  // The first entry must be the server's own certificate; the rest only help to build a path and
  // gain no trust from being sent.
  X509Ptr leaf = parse_der(chain[0]);
  if (!leaf) {
    ERR_clear_error();
    return base::err(cert_error("server certificate is not valid DER"));
  }
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = parse_der(chain[i]);
    if (!x) {
      ERR_clear_error();
      return base::err(cert_error(fmt::format("chain certificate {} is not valid DER", i + 1)));
    }
    // release() hands ownership to the stack, whose deleter frees the certificate later.
    sk_X509_push(intermediates.get(), x.release());
  }

  // The context borrows the store, leaf and intermediates without owning them. It is declared
  // after them, so it is destroyed first.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), intermediates.get()) != 1) {
    return base::err(cert_error(openssl_error_text("verifier set-up failed")));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_time));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER);
  // With a caller's own list, a path may end at any certificate in it, even one that is not
  // self-signed. Without this flag a pinned intermediate or leaf could not serve as an anchor.
  if (trusted) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Only subject alternative names count, not the common name. Wildcards must fill a whole label:
  // "*.example.com" is allowed, "www*.example.com" is not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string name(server_name);
  const int name_ok = is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  // An empty name needs its own test: OpenSSL accepts it as a request to clear the host list, and
  // the chain would then be verified with no name check.
  if (name.empty() || name_ok != 1) {
    ERR_clear_error();
    return base::err(cert_error(fmt::format("invalid server name {}", base::quoted(name))));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::err(cert_error(X509_verify_cert_error_string(code)));
  }
  return {};
}

// Keep this list in step with the switch in verify_certificate_verify. A scheme accepted here but
// not handled there would reach the verifier with no digest chosen.
bool certificate_verify_scheme_accepted(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0403: case 0x0503: case 0x0804: case 0x0805: case 0x0806: return true;
    default: return false;
  }
}

base::Bytes server_certificate_verify_content(base::ByteSpan transcript_hash) {
  // Written into a buffer of its final size (g++ 12 at -O2 reports a growing
  // insert here as out of bounds).
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  constexpr std::size_t kPadding = 64;
  // Filling with 0x20 writes the 64 leading spaces at once. With a 32-byte hash the size is 64 +
  // 33 + 1 + 32 = 130 bytes, the single byte being the zero separator.
  base::Bytes content(kPadding + kContext.size() + 1 + transcript_hash.size(), 0x20);
  auto out = content.begin() + kPadding;
  out = std::copy(kContext.begin(), kContext.end(), out);
  *out++ = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), out);
  return content;
}

base::Result<void, ShadeTlsError> verify_certificate_verify(base::ByteSpan leaf_der,
                                                            std::uint16_t scheme,
                                                            base::ByteSpan signature,
                                                            base::ByteSpan transcript_hash) {
  if (!certificate_verify_scheme_accepted(scheme)) {
    return base::err(cert_error(
        fmt::format("CertificateVerify uses signature scheme 0x{:04X}, which was not offered", scheme)));
  }
  X509Ptr leaf = parse_der(leaf_der);
  if (!leaf) {
    ERR_clear_error();
    return base::err(cert_error("server certificate is not valid DER"));
  }
  // X509_get_pubkey returns a reference of its own, which has to be freed apart from the leaf.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(leaf.get()));
  if (!key) {
    ERR_clear_error();
    return base::err(cert_error("server certificate key is unusable"));
  }

  const EVP_MD* md = nullptr;
  bool pss = false;
  int key_type = EVP_PKEY_EC;
  const char* curve = nullptr;
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); curve = "prime256v1"; break;
    case 0x0503: md = EVP_sha384(); curve = "secp384r1"; break;
    case 0x0804: md = EVP_sha256(); pss = true; key_type = EVP_PKEY_RSA; break;
    case 0x0805: md = EVP_sha384(); pss = true; key_type = EVP_PKEY_RSA; break;
    case 0x0806: md = EVP_sha512(); pss = true; key_type = EVP_PKEY_RSA; break;
  }
  bool key_matches = EVP_PKEY_get_base_id(key.get()) == key_type;
  // TLS 1.3 ties each ECDSA scheme to one curve, so the key type alone is not enough: a secp384r1
  // key with scheme 0x0403 is refused here. RSA schemes leave curve null and skip this step.
  if (key_matches && curve != nullptr) {
    char group[64] = {0};
    std::size_t len = 0;
    key_matches = EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) == 1 &&
                  std::string_view(group, len) == curve;
  }
  if (!key_matches) {
    ERR_clear_error();
    return base::err(cert_error(fmt::format(
        "CertificateVerify signature scheme 0x{:04X} does not match the certificate key", scheme)));
  }

  const base::Bytes content = server_certificate_verify_content(transcript_hash);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> mctx(EVP_MD_CTX_new());
  // pctx belongs to mctx and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = mctx && EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key.get()) == 1;
  if (ok && pss) {
    // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be selected, and before the salt
    // length, which applies only to PSS. The salt is as long as the digest, 32 bytes for SHA-256,
    // and MGF1 uses the same hash.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  // Only a return of 1 means the signature is valid; 0 and negative values both count as failure.
  ok = ok && EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), content.data(),
                              content.size()) == 1;
  ERR_clear_error();
  if (!ok) return base::err(cert_error("CertificateVerify signature does not verify"));
  return {};
}

}  // namespace velt::veil

#pragma once
// A throw-away certificate chain for the test upstream: a self-signed ECDSA
// P-256 authority and a leaf it signs, made in memory on every start so no
// key material is kept in the tree.

#include <string>
#include <vector>

#include <velt/base/bytes.hpp>

namespace velt::peer {

struct TestChain {
  std::string ca_pem;           // the authority's certificate
  base::Bytes ca_der;
  std::string leaf_pem;         // the server's certificate
  base::Bytes leaf_der;
  std::string leaf_key_pem;     // the server's private key (PKCS#8)
};

struct ChainRequest {
  // Subject alternative names of the leaf: DNS names, and IP addresses
  // written as text ("127.0.0.1").
  std::vector<std::string> dns_names{"test.local", "localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  std::string authority_name = "velt test authority";
  // Validity window around now, in seconds (negative values lie in the past).
  long not_before_offset = -3600;
  long not_after_offset = 7 * 24 * 3600;
};

// Generates a fresh authority and leaf. Throws std::runtime_error when
// libcrypto fails (which only happens when it is out of memory).
TestChain make_test_chain(const ChainRequest& request = {});

// Writes ca.pem, ca.der, leaf.pem, leaf.der and leaf.key into `dir`
// (created when missing). Throws std::runtime_error on an I/O failure.
void write_test_chain(const TestChain& chain, const std::string& dir);

}  // namespace velt::peer

#pragma once
// The upstream entry a user would write for a running test upstream: its
// loopback address, the identity it accepts and, in standard mode, trust in
// its test authority only (the authority's certificate written into `dir`);
// in reality mode its public key.

#include <fstream>
#include <string>
#include <string_view>

#include "upstream_server.hpp"
#include "velt/base/bytes.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt_testing.hpp"

namespace velt::client::peertest {

inline UpstreamConfig upstream_for(const peer::TestUpstream& server, const velt::testing::TempDir& dir,
                                   std::string_view uuid) {
  UpstreamConfig up;
  up.id = "peer";
  up.server = "127.0.0.1:" + std::to_string(server.port());
  up.uuid = std::string(uuid);
  if (server.options().mode == peer::TlsMode::Reality) {
    up.mode = "reality";
    up.masquerade_domain = "test.local";
    up.reality_public_key = base::to_hex(server.reality_public_key());
  } else {
    up.mode = "standard";
    up.sni = "test.local";
    up.verify_cert = true;
    const auto path = dir.path() / "ca.der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(server.chain().ca_der.data()),
               static_cast<std::streamsize>(server.chain().ca_der.size()));
    up.trusted_cert_der_path = path;
  }
  return up;
}

}  // namespace velt::client::peertest

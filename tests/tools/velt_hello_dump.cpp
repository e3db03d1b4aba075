// velt-hello-dump --profile N --sni NAME
// Prints the ClientHello record the client would send first (one line of
// lower-case hex), then "ja3: TEXT" and "ja4: TEXT".

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/base/output.hpp"
#include "velt/veil/shade_tls_connect.hpp"
#include "velt/veil/tls_fingerprint.hpp"

namespace {

int usage() {
  velt::base::err_line("usage: velt-hello-dump --profile N --sni NAME");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velt;
  std::optional<veil::HelloProfile> profile;
  std::optional<std::string> sni;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--profile") {
      std::string_view v = argv[++i];
      if (v.size() != 1 || v[0] < '0' || v[0] > '9') return usage();
      profile = veil::hello_profile_from_u8(static_cast<std::uint8_t>(v[0] - '0'));
      if (!profile) return usage();
    } else if (a == "--sni") {
      sni = argv[++i];
    } else {
      return usage();
    }
  }
  if (!profile || !sni) return usage();

  // The same values the handshake draws for its first ClientHello.
  veil::HelloKeyMaterial keys = veil::draw_hello_key_material(*profile);
  veil::ClientHelloParams params;
  params.profile = std::move(keys.profile);
  params.server_name = *sni;
  params.client_random = keys.client_random;
  std::copy_n(keys.x25519.public_key.begin(), 32, params.x25519_public.emplace().begin());
  params.hybrid_key_share = std::move(keys.hybrid_share);
  veil::BuiltClientHello hello = veil::build_client_hello(std::move(params));
  base::out_line(base::to_hex(hello.record));
  base::out_fmt("ja3: {}", hello.ja3_text);
  base::out_fmt("ja4: {}", hello.ja4_text);
  return 0;
}

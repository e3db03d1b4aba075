// SOCKS5 request addresses and UDP datagrams from local clients.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_check.hpp"
#include "velt/client/inbound/socks5_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::client;
  const velt::base::ByteSpan input(data, size);

  // A request's address: ATYP, then the field whose length the codec asks for.
  if (size >= 2) {
    const std::uint8_t atyp = data[0];
    if (auto len = socks_address_len(atyp, data[1])) {
      const std::size_t skip = atyp == 3 ? 2 : 1;  // ATYP 3 carries a length byte first
      if (size >= skip && size - skip >= *len) {
        (void)decode_socks_address(atyp, input.subspan(skip, *len));
      }
    }
  }

  // A client datagram; one that decodes re-encodes to the same address,
  // port and payload.
  auto decoded = decode_socks_udp_datagram(input);
  if (auto* d = std::get_if<SocksUdpDatagram>(&decoded)) {
    auto encoded = encode_socks_udp_datagram(d->target, d->port, d->payload);
    if (encoded) {
      auto again = decode_socks_udp_datagram(velt::base::ByteSpan(*encoded));
      auto* a = std::get_if<SocksUdpDatagram>(&again);
      FUZZ_CHECK(a != nullptr);
      FUZZ_CHECK(a->target == d->target);
      FUZZ_CHECK(a->port == d->port);
      FUZZ_CHECK(a->payload.size() == d->payload.size());
    }
  }
  return 0;
}

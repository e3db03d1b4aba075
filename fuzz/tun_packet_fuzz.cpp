// Packets captured from the adapter: the IPv4 checks, the TCP header and SYN
// options, and the UDP replies built for them.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt/tun/udp_packet.hpp"

// Parses the input as a captured IPv4 packet, then builds the reply for its protocol with the two
// endpoints swapped and parses that reply again, so the parsers and the builders check each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::tun;
  const std::span<const std::uint8_t> input(data, size);

  auto view = parse_ipv4_packet(input);
  if (!view) return 0;
  // The payload lies inside the packet.
  FUZZ_CHECK(view->payload.data() >= input.data());
  FUZZ_CHECK(view->payload.data() + view->payload.size() <= input.data() + input.size());

  if (view->protocol == kProtocolTcp) {
    // 1460 is the room in a 1500-byte packet after 20 bytes of IPv4 header and 20 of TCP header,
    // so larger payloads are not echoed.
    if (auto tcp = parse_tcp_header(view->payload); tcp && view->payload.size() - tcp->header_length <= 1460) {
      FUZZ_CHECK(tcp->header_length >= 20 && tcp->header_length <= view->payload.size());
      // Options fill the gap between the fixed 20 bytes and header_length: 24 leaves 4 bytes, 20
      // leaves an empty span.
      const auto options = view->payload.subspan(20, tcp->header_length - 20);
      const SynOptions syn = scan_syn_options(options);
      const std::uint16_t mss = agreed_mss(syn.mss, local_mss(1500));
      FUZZ_CHECK(mss >= kMinPeerMss && mss <= local_mss(1500));
      FUZZ_CHECK(agreed_window_scale(syn.window_scale) <= kMaxWindowScale);

      // An answer carrying its bytes (of one segment's size) parses back as built.
      const auto payload = view->payload.subspan(tcp->header_length);
      // Addresses, ports, and the seq and ack numbers all go in crossed over, which is why the
      // check below expects the built seq to equal the input's ack.
      const auto segment = build_tcp_segment(view->destination, tcp->destination_port, view->source,
                                             tcp->source_port, tcp->ack, tcp->seq, tcp->flags, kAdvertisedWindow,
                                             payload, mss, agreed_window_scale(syn.window_scale));
      auto built = parse_ipv4_packet(segment);
      FUZZ_CHECK(built && built->protocol == kProtocolTcp);
      auto header = parse_tcp_header(built->payload);
      FUZZ_CHECK(header && header->seq == tcp->ack && header->ack == tcp->seq);
      FUZZ_CHECK(built->payload.size() - header->header_length == payload.size());
      // The input's flags pass through unfiltered, so this must hold for segments without SYN too.
      FUZZ_CHECK(scan_syn_options(built->payload.subspan(20, header->header_length - 20)).mss == mss);
    }
  } else if (view->protocol == kProtocolUdp && view->payload.size() >= 8) {
    // A reply carrying the datagram's bytes back is a well-formed packet.
    const auto payload = view->payload.subspan(8);
    const std::uint16_t source_port = velt::base::load_u16_be(view->payload.data());
    const std::uint16_t destination_port = velt::base::load_u16_be(view->payload.data() + 2);
    const auto reply =
        build_ipv4_udp_packet(view->destination, destination_port, view->source, source_port, payload);
    auto built = parse_ipv4_packet(reply);
    FUZZ_CHECK(built && built->protocol == kProtocolUdp);
    FUZZ_CHECK(built->payload.size() == payload.size() + 8);
    // The sum covers the stored checksum as well. In ones' complement, data plus its own
    // complement gives 0xFFFF, which finishes to 0.
    FUZZ_CHECK(checksum_finish(checksum_add(pseudo_header_sum(built->source, built->destination, kProtocolUdp,
                                                              static_cast<std::uint16_t>(built->payload.size())),
                                            built->payload)) == 0);
  }
  return 0;
}

#pragma once
// The seam between the adapter's ingress loop and the user-space TCP side:
// the ingress loop checks each IPv4 packet and hands every TCP segment to a
// sink, which owns the table of adapter-side TCP connections.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "velt/tun/packet.hpp"

namespace velt::tun {

class TcpSegmentSink {
 public:
  virtual ~TcpSegmentSink() = default;

  // One TCP segment (the IP payload, not yet checked) from `source` to
  // `destination` (IPv4 addresses, first octet most significant). May wait,
  // for room on the flow channel when it opens a connection. `carrier`,
  // when given, is the packet that `segment` lies in: the sink may keep a
  // share of it instead of copying the payload.
  virtual asio::awaitable<void> on_segment(std::uint32_t source, std::uint32_t destination,
                                           std::span<const std::uint8_t> segment, const TunPacket& carrier) = 0;

  // The ingress loop's periodic tick (every 10 s).
  virtual void on_tick() {}
};

}  // namespace velt::tun

#pragma once
// Sending a batch of packets to the adapter: TCP data segments of one
// connection that follow each other are joined into one long packet that
// the system cuts into the same segments again (where the packet session
// can do that), so a run of segments costs one write instead of one each.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velt/platform/packet_device.hpp"
#include "velt/tun/packet.hpp"

namespace velt::tun {

// Packets taken off a lane in one go.
inline constexpr std::size_t kSendBatch = 128;
// Segments joined into one packet at most.
inline constexpr std::size_t kMaxJoinedSegments = 44;

// Sends the packets of `batch` to `session`. The packets of one TCP
// connection keep their order; packets of different connections may pass
// each other. A segment joins the one before it of its connection when it
// continues its sequence with the same acknowledgement, window, addressing
// and IP fields, both have headers without options, only ACK (and PSH on
// the last) set, and the one before carries `segment_size` bytes (the first
// segment's payload length) without PSH. A joined packet the session
// refuses goes out again segment by segment, and the batch's remaining
// runs are sent segment by segment. A packet whose TCP checksum is partial
// (TunPacket::checksum_partial) goes to a session that completes checksums
// as it is, and to any other with its checksum completed here. A packet
// with a tail goes as its two parts where the session takes them so (a
// partial checksum, a joined run), else whole in a copy. Returns the packets
// the session refused.
std::size_t send_packet_batch(platform::PacketSession& session, std::span<const TunPacket> batch);

}  // namespace velt::tun

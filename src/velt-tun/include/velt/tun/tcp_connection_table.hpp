#pragma once
// The table of adapter-side TCP connections, behind the ingress loop's
// TcpSegmentSink seam. A SYN without ACK opens a connection: the table
// agrees MSS and window scale from the SYN's options, queues a TunTcpFlow
// for the flow engine (waiting for room), computes the initial sequence
// number and starts the connection's task. An RST removes the connection
// at once (its task still gets the RST, as its last segment); any other segment of a known connection is
// forwarded to its task, and dropped when the connection is unknown (no
// reset is ever sent for it). The 10 s tick sweeps connections whose task
// has ended.
//
// A new SYN first takes a slot among the connections waiting for their way
// out (see pending_flows.hpp); without one it is left unanswered and changes
// nothing, so the application sends it again later. The flow engine gives
// the slot back once the connection's tunnel stream or direct connection is
// open. With fewer slots than the flow channel holds, sending a flow never
// waits, and the packets of the open connections keep moving.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt/tun/packet.hpp"
#include "velt/tun/pending_flows.hpp"
#include "velt/tun/tcp_endpoint.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt/tun/tcp_segment_sink.hpp"

namespace velt::tun {

// A connection's 4-tuple as the application sees it (addresses with the
// first octet most significant).
struct TcpKey {
  std::uint32_t source_address = 0;
  std::uint16_t source_port = 0;
  std::uint32_t destination_address = 0;
  std::uint16_t destination_port = 0;
  bool operator==(const TcpKey&) const = default;
};

struct TcpKeyHash {
  std::size_t operator()(const TcpKey& k) const noexcept;
};

class TcpConnectionTable final : public TcpSegmentSink {
 public:
  // `lane`: where the connections put the packets they build.
  // `flows`: the flow engine's channel of new connections. `clock` must
  // outlive every connection task.
  TcpConnectionTable(PacketSender lane, TcpFlowSender flows, std::uint16_t mtu, base::Clock& clock,
                     TcpTimings timings = {}, PendingFlowLimits pending = {});
  // The same with several lanes (at least one): the connections take them
  // in turn, each keeping its own.
  TcpConnectionTable(std::vector<PacketSender> lanes, TcpFlowSender flows, std::uint16_t mtu,
                     base::Clock& clock, TcpTimings timings = {}, PendingFlowLimits pending = {});
  ~TcpConnectionTable() override;
  TcpConnectionTable(const TcpConnectionTable&) = delete;
  TcpConnectionTable& operator=(const TcpConnectionTable&) = delete;

  // Connection tasks run on strands of the next worker in turn (of the
  // calling coroutine's executor when there is no worker set).
  asio::awaitable<void> on_segment(std::uint32_t source, std::uint32_t destination,
                                   std::span<const std::uint8_t> segment, const TunPacket& carrier) override;
  // A segment that lies in no packet (its payload is copied). A coroutine
  // of its own, so that the empty carrier lives as long as the call.
  asio::awaitable<void> on_segment(std::uint32_t source, std::uint32_t destination,
                                   std::span<const std::uint8_t> segment) {
    const TunPacket none;
    co_await on_segment(source, destination, segment, none);
  }
  void on_tick() override;

  std::size_t size() const;
  bool contains(const TcpKey& key) const;
  std::uint16_t local_mss() const { return local_mss_; }
  // Whether the connections leave their segments' TCP checksums partial,
  // for the adapter to complete (see TunPacket::build). Set before the
  // first segment arrives.
  void set_checksum_partial(bool partial) { checksum_partial_ = partial; }
  const std::shared_ptr<TcpCounters>& counters() const { return counters_; }
  // The connections waiting for their way out.
  const PendingFlows& pending() const { return *pending_; }

 private:
  // Whether a SYN with sequence number `seq` is one the connection of `key`
  // was opened with, sent again because our SYN|ACK did not arrive in time.
  bool is_repeated_syn(const TcpKey& key, std::uint32_t seq) const;
  asio::awaitable<void> open(const TcpKey& key, const TcpHeader& header, std::span<const std::uint8_t> segment);

  std::vector<PacketSender> lanes_;
  std::size_t next_lane_ = 0;  // under mu_
  TcpFlowSender flows_;
  std::uint16_t local_mss_;
  base::Clock& clock_;
  TcpTimings timings_;
  bool checksum_partial_ = false;
  std::shared_ptr<TcpCounters> counters_ = std::make_shared<TcpCounters>();
  std::shared_ptr<PendingFlows> pending_;

  mutable std::mutex mu_;
  // A connection's segment channel and the sequence number of the SYN that
  // opened it (a SYN sent again with it belongs to the same connection).
  struct Entry {
    TcpSegmentQueue::Sender segments;
    std::uint32_t syn_seq = 0;
  };
  std::unordered_map<TcpKey, Entry, TcpKeyHash> connections_;
};

}  // namespace velt::tun

#include "velt/tun/tcp_connection_table.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/strand.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/worker_threads.hpp"

namespace velt::tun {

std::size_t TcpKeyHash::operator()(const TcpKey& k) const noexcept {
  std::uint64_t a = (std::uint64_t{k.source_address} << 32) | k.destination_address;
  std::uint64_t b = (std::uint64_t{k.source_port} << 16) | k.destination_port;
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  h ^= h >> 31;
  return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

namespace {

asio::ip::tcp::endpoint endpoint_of(std::uint32_t address, std::uint16_t port) {
  return {asio::ip::address_v4(address), port};
}

std::uint32_t wall_micros(const base::Clock& clock) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(us));
}

}  // namespace

TcpConnectionTable::TcpConnectionTable(PacketSender lane, TcpFlowSender flows, std::uint16_t mtu,
                                       base::Clock& clock, TcpTimings timings, PendingFlowLimits pending)
    : TcpConnectionTable(std::vector<PacketSender>{std::move(lane)}, std::move(flows), mtu, clock, timings,
                         pending) {}

TcpConnectionTable::TcpConnectionTable(std::vector<PacketSender> lanes, TcpFlowSender flows,
                                       std::uint16_t mtu, base::Clock& clock, TcpTimings timings,
                                       PendingFlowLimits pending)
    : lanes_(std::move(lanes)),
      flows_(std::move(flows)),
      local_mss_(tun::local_mss(mtu)),
      clock_(clock),
      timings_(timings),
      pending_(PendingFlows::create(pending)) {}

TcpConnectionTable::~TcpConnectionTable() = default;

std::size_t TcpConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool TcpConnectionTable::contains(const TcpKey& key) const {
  std::lock_guard lock(mu_);
  return connections_.count(key) != 0;
}

void TcpConnectionTable::on_tick() {
  std::lock_guard lock(mu_);
  std::erase_if(connections_, [](const auto& entry) { return entry.second.segments.is_closed(); });
}

namespace {

// The payload of a segment: a share of its packet when the payload is most
// of the packet, else a copy (a small payload must not keep a whole packet
// buffer queued).
ByteRun payload_of(std::span<const std::uint8_t> segment, std::size_t header_length, const TunPacket& carrier) {
  const auto payload = segment.subspan(header_length);
  const auto whole = carrier.bytes();
  const std::less<const std::uint8_t*> before;
  const bool inside = !whole.empty() && !before(payload.data(), whole.data()) &&
                      !before(whole.data() + whole.size(), payload.data() + payload.size());
  if (inside && payload.size() * 2 >= whole.size()) {
    return ByteRun(carrier, static_cast<std::size_t>(payload.data() - whole.data()), payload.size());
  }
  return base::Bytes(payload.begin(), payload.end());
}

}  // namespace

asio::awaitable<void> TcpConnectionTable::on_segment(std::uint32_t source, std::uint32_t destination,
                                                     std::span<const std::uint8_t> segment, const TunPacket& carrier) {
  auto header = parse_tcp_header(segment);
  if (!header) co_return;
  const TcpKey key{source, header->source_port, destination, header->destination_port};

  const bool syn = (header->flags & kTcpSyn) && !(header->flags & kTcpAck);
  if (syn && !is_repeated_syn(key, header->seq)) {
    co_await open(key, *header, segment);
    co_return;
  }
  if (header->flags & kTcpRst) {
    // The task learns of the reset (its flow's reads fail, not end), and
    // the connection leaves the table at once.
    TcpSegmentQueue::Sender gone;
    std::lock_guard lock(mu_);
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      gone = std::move(it->second.segments);
      connections_.erase(it);
      TcpSegmentIn in;
      in.seq = header->seq;
      in.ack = header->ack;
      in.window = header->window;
      in.flags = header->flags;
      (void)gone.try_send(std::move(in));
    }
    co_return;
  }

  // Segments of the connection, a repeated SYN among them (its task answers
  // it with the same SYN|ACK).
  std::lock_guard lock(mu_);
  auto it = connections_.find(key);
  if (it == connections_.end()) co_return;
  TcpSegmentIn in;
  in.payload = payload_of(segment, header->header_length, carrier);
  in.seq = header->seq;
  in.ack = header->ack;
  in.window = header->window;
  in.flags = header->flags;
  auto sent = it->second.segments.try_send(std::move(in));
  // Full: the task is behind; the segment is dropped and sent again later.
  if (!sent && sent.error() == base::TrySendError::Closed) connections_.erase(it);
}

bool TcpConnectionTable::is_repeated_syn(const TcpKey& key, std::uint32_t seq) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(key);
  return it != connections_.end() && it->second.syn_seq == seq && !it->second.segments.is_closed();
}

asio::awaitable<void> TcpConnectionTable::open(const TcpKey& key, const TcpHeader& header,
                                               std::span<const std::uint8_t> segment) {
  // Too many connections wait for their way out: as if the SYN had not
  // arrived (an older connection of the tuple stays too).
  std::optional<PendingSlot> slot = pending_->try_take(key.destination_address);
  if (!slot) {
    counters_->syns_unanswered.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  {
    // A new SYN for the tuple ends the old connection.
    TcpSegmentQueue::Sender old;
    std::lock_guard lock(mu_);
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      old = std::move(it->second.segments);
      connections_.erase(it);
    }
  }
  SynOptions options;
  if (header.header_length > 20) options = scan_syn_options(segment.subspan(20, header.header_length - 20));

  // The connection's task and its stream share one strand: a flow task
  // started on the stream's executor hands bytes to and from the task
  // without waking another thread. The strand lives on a worker of its own
  // turn, not on the ingress loop's: the connections' segment building and
  // copying then spread over the workers, and the ingress loop only sorts
  // packets.
  const asio::any_io_executor strand =
      base::make_strand_on(base::next_home(co_await asio::this_coro::executor, base::Resident::Accepted));
  ChannelStreamParts parts = ChannelStreamParts::create(strand);
  auto [segments_tx, segments_rx] = TcpSegmentQueue::create(kSegmentChannelCapacity);
  TunTcpFlow flow{std::move(parts.stream), endpoint_of(key.destination_address, key.destination_port),
                  endpoint_of(key.source_address, key.source_port), std::move(*slot)};
  auto [ec] = co_await flows_.async_send(std::move(flow), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // no flow engine: the SYN goes unanswered

  TcpConnectionParams params;
  params.isn = initial_sequence_number(wall_micros(clock_), key.source_address, key.source_port,
                                       key.destination_address, key.destination_port);
  params.rcv_nxt = header.seq + 1;
  params.app_address = key.source_address;
  params.app_port = key.source_port;
  params.remote_address = key.destination_address;
  params.remote_port = key.destination_port;
  params.mss = agreed_mss(options.mss, local_mss_);
  params.ws = agreed_window_scale(options.window_scale);
  params.peer_ws = peer_window_scale(options.window_scale);
  params.syn_window = header.window;
  params.checksum_partial = checksum_partial_;
  PacketSender lane;
  {
    std::lock_guard lock(mu_);
    connections_.insert_or_assign(key, Entry{std::move(segments_tx), header.seq});
    lane = lanes_[next_lane_];
    next_lane_ = (next_lane_ + 1) % lanes_.size();
  }
  asio::co_spawn(strand,
                 run_tun_tcp_connection(std::move(lane), std::move(segments_rx), std::move(parts.reset),
                                        std::move(parts.from_flow), std::move(parts.to_flow), params, clock_,
                                        timings_, counters_),
                 base::report_unexpected_end_of("tun tcp connection task"));
}

}  // namespace velt::tun

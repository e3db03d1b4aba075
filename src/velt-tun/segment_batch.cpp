#include "velt/tun/segment_batch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "velt/tun/ipv4.hpp"
#include "velt/tun/tcp_segment.hpp"

namespace velt::tun {

namespace {

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kHeaders = kIpHeader + kTcpHeader;
// Connections with a run open at once within one batch.
constexpr std::size_t kOpenRuns = 16;

// A TCP/IPv4 data segment that may be joined with its neighbours.
struct Joinable {
  Ipv4 source = 0;
  Ipv4 destination = 0;
  std::uint32_t ports = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;
};

// The 4-tuple of a TCP/IPv4 packet (any), for the order of a connection's
// packets.
struct FlowKey {
  Ipv4 source = 0;
  Ipv4 destination = 0;
  std::uint32_t ports = 0;
  bool operator==(const FlowKey&) const = default;
};

std::optional<FlowKey> tcp_flow(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaders || (p[0] & 0xF0) != 0x40 || p[9] != kProtocolTcp) return std::nullopt;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < kIpHeader || p.size() < ihl + 4) return std::nullopt;
  return FlowKey{base::load_u32_be(p.data() + 12), base::load_u32_be(p.data() + 16), base::load_u32_be(p.data() + ihl)};
}

// `p` is the packet, or its headers when its payload is a tail apart.
std::optional<Joinable> joinable(std::span<const std::uint8_t> p, std::span<const std::uint8_t> tail) {
  if (p.size() < kHeaders || p[0] != 0x45 || p[9] != kProtocolTcp) return std::nullopt;
  if (tail.empty() ? p.size() == kHeaders : p.size() != kHeaders) return std::nullopt;
  if (base::load_u16_be(p.data() + 2) != p.size() + tail.size()) return std::nullopt;
  if ((p[6] & 0x3F) != 0 || p[7] != 0) return std::nullopt;  // a fragment
  if ((p[kIpHeader + 12] >> 4) != 5) return std::nullopt;    // TCP options
  const std::uint8_t flags = p[kIpHeader + 13];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || !(flags & kTcpAck)) return std::nullopt;
  Joinable j;
  j.source = base::load_u32_be(p.data() + 12);
  j.destination = base::load_u32_be(p.data() + 16);
  j.ports = base::load_u32_be(p.data() + kIpHeader);
  j.seq = base::load_u32_be(p.data() + kIpHeader + 4);
  j.flags = flags;
  j.payload = tail.empty() ? p.subspan(kHeaders) : tail;
  return j;
}

// Whether two segments' headers agree where a joined packet has one value:
// TOS, DF, TTL, addresses, ports, acknowledgement, window, urgent pointer.
bool same_fields(const std::uint8_t* a, const std::uint8_t* b) {
  return a[1] == b[1] && a[6] == b[6] && a[8] == b[8] && std::memcmp(a + 12, b + 12, 8) == 0 &&
         std::memcmp(a + kIpHeader, b + kIpHeader, 4) == 0 && std::memcmp(a + kIpHeader + 8, b + kIpHeader + 8, 4) == 0 &&
         std::memcmp(a + kIpHeader + 14, b + kIpHeader + 14, 2) == 0 &&
         std::memcmp(a + kIpHeader + 18, b + kIpHeader + 18, 2) == 0;
}

class Batch {
 public:
  explicit Batch(platform::PacketSession& session) : session_(session), joining_(session.sends_segmented()) {}

  void add(const TunPacket& packet) {
    const auto bytes = packet.bytes();
    const auto tail = packet.tail();
    const bool partial = packet.checksum_partial();
    std::optional<Joinable> seg;
    if (joining_) seg = joinable(bytes, tail);
    if (!seg) {
      // The connection's open run goes first.
      if (joining_) {
        if (auto key = tcp_flow(bytes)) close(*key);
      }
      send_one(bytes, tail, partial);
      return;
    }
    const FlowKey key{seg->source, seg->destination, seg->ports};
    Run* run = find(key);
    if (run != nullptr && !extends(*run, bytes, *seg)) {
      flush(*run);
      run = nullptr;
    }
    if (run == nullptr) run = open(key);
    append(*run, bytes, tail, *seg, partial);
  }

  // Every open run, in the order the runs were opened.
  std::size_t finish() {
    for (std::size_t i = 0; i < open_; ++i) flush_runs_[i] = &runs_[i];
    std::sort(flush_runs_.begin(), flush_runs_.begin() + static_cast<std::ptrdiff_t>(open_),
              [](const Run* a, const Run* b) { return a->order < b->order; });
    for (std::size_t i = 0; i < open_; ++i) flush_bytes(*flush_runs_[i]);
    open_ = 0;
    return refused_;
  }

 private:
  // One packet of a run. Trivial, so that the runs of a batch cost nothing
  // to make: only the segments a run takes in are ever written.
  struct Segment {
    const std::uint8_t* bytes;  // the packet, or its headers when it has a tail
    std::size_t bytes_size;
    const std::uint8_t* tail;
    std::size_t tail_size;
    const std::uint8_t* payload;
    std::size_t payload_size;
    bool partial;  // its TCP checksum is partial
  };

  struct Run {
    FlowKey key;
    std::uint64_t order = 0;
    const std::uint8_t* first = nullptr;  // the first segment's headers
    std::array<Segment, kMaxJoinedSegments> segments;  // the first `count` are set
    std::size_t count = 0;
    std::size_t payload = 0;
    std::size_t segment_size = 0;
    std::uint32_t next_seq = 0;
    std::uint8_t last_flags = 0;
  };

  Run* find(const FlowKey& key) {
    for (std::size_t i = 0; i < open_; ++i) {
      if (runs_[i].key == key) return &runs_[i];
    }
    return nullptr;
  }

  void close(const FlowKey& key) {
    if (Run* run = find(key)) flush(*run);
  }

  Run* open(const FlowKey& key) {
    if (open_ == kOpenRuns) flush(*std::min_element(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) {
          return a.order < b.order;
        }));
    Run& run = runs_[open_++];
    run.key = key;
    run.order = next_order_++;
    run.first = nullptr;
    run.count = 0;
    run.payload = 0;
    run.segment_size = 0;
    run.next_seq = 0;
    run.last_flags = 0;
    return &run;
  }

  bool extends(const Run& run, std::span<const std::uint8_t> bytes, const Joinable& seg) const {
    return run.count < kMaxJoinedSegments && seg.seq == run.next_seq && !(run.last_flags & kTcpPsh) &&
           run.segments[run.count - 1].payload_size == run.segment_size &&
           seg.payload.size() <= run.segment_size && kHeaders + run.payload + seg.payload.size() <= 0xFFFF &&
           same_fields(run.first, bytes.data());
  }

  static void append(Run& run, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail,
                     const Joinable& seg, bool partial) {
    if (run.count == 0) {
      run.first = bytes.data();
      run.segment_size = seg.payload.size();
    }
    run.segments[run.count++] =
        Segment{bytes.data(), bytes.size(), tail.data(), tail.size(), seg.payload.data(), seg.payload.size(), partial};
    run.payload += seg.payload.size();
    run.next_seq = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    run.last_flags = seg.flags;
  }

  // Sends the run and removes it from the open ones.
  void flush(Run& run) {
    flush_bytes(run);
    const auto at = static_cast<std::size_t>(&run - runs_.data());
    if (at != open_ - 1) take_place(runs_[at], runs_[open_ - 1]);
    --open_;
  }

  // `to` becomes `from` (only the segments it holds are copied).
  static void take_place(Run& to, const Run& from) {
    to.key = from.key;
    to.order = from.order;
    to.first = from.first;
    std::copy_n(from.segments.begin(), from.count, to.segments.begin());
    to.count = from.count;
    to.payload = from.payload;
    to.segment_size = from.segment_size;
    to.next_seq = from.next_seq;
    to.last_flags = from.last_flags;
  }

  void flush_bytes(const Run& run) {
    if (run.count == 1 || !joining_) {
      send_each(run);
      return;
    }
    std::array<std::uint8_t, kHeaders> headers;
    std::memcpy(headers.data(), run.first, kHeaders);
    std::uint8_t* ip = headers.data();
    std::uint8_t* tcp = ip + kIpHeader;
    base::store_u16_be(ip + 2, static_cast<std::uint16_t>(kHeaders + run.payload));
    base::store_u16_be(ip + 10, 0);
    base::store_u16_be(ip + 10, checksum_finish(checksum_add(0, std::span<const std::uint8_t>(ip, kIpHeader))));
    tcp[13] = run.last_flags;
    // The pseudo-header's sum alone: the system completes it over the
    // header and payload of every segment it cuts.
    std::uint32_t sum = pseudo_header_sum(base::load_u32_be(ip + 12), base::load_u32_be(ip + 16), kProtocolTcp,
                                          static_cast<std::uint16_t>(kTcpHeader + run.payload));
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    base::store_u16_be(tcp + 16, static_cast<std::uint16_t>(sum));
    std::array<std::span<const std::uint8_t>, kMaxJoinedSegments> payloads;
    for (std::size_t i = 0; i < run.count; ++i) payloads[i] = {run.segments[i].payload, run.segments[i].payload_size};
    if (session_.send_segmented(headers, std::span(payloads.data(), run.count),
                                static_cast<std::uint16_t>(run.segment_size))) {
      return;
    }
    // Refused: the segments as they are, and no more joining this batch.
    joining_ = false;
    send_each(run);
  }

  void send_each(const Run& run) {
    for (std::size_t i = 0; i < run.count; ++i) {
      const Segment& s = run.segments[i];
      send_one({s.bytes, s.bytes_size}, {s.tail, s.tail_size}, s.partial);
    }
  }

  // A packet whose TCP checksum is partial goes to a session that completes
  // it as it is, to any other completed in a copy; a packet with a tail
  // goes whole, in a copy, to a session that takes only whole packets.
  void send_one(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail, bool partial) {
    bool sent = false;
    if (!partial) {
      sent = tail.empty() ? session_.send(bytes) : session_.send(join(bytes, tail));
    } else if (completes_) {
      sent = session_.send_checksum_partial(bytes, tail);
    } else {
      sent = complete_checksum(bytes, tail) && session_.send(completed_);
    }
    if (!sent) ++refused_;
  }

  // `completed_` becomes `bytes` followed by `tail`.
  std::span<const std::uint8_t> join(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail) {
    completed_.assign(bytes.begin(), bytes.end());
    completed_.insert(completed_.end(), tail.begin(), tail.end());
    return completed_;
  }

  // `completed_` becomes `bytes` and `tail` with the TCP checksum completed;
  // false for a packet too short to be TCP/IPv4.
  bool complete_checksum(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail) {
    if (bytes.size() < kIpHeader || (bytes[0] >> 4) != 4) return false;
    const std::size_t ihl = std::size_t{bytes[0] & 0x0Fu} * 4;
    if (ihl < kIpHeader || bytes.size() < ihl + kTcpHeader) return false;
    join(bytes, tail);
    std::uint8_t* tcp = completed_.data() + ihl;
    // The field holds the pseudo-header's sum: summing over it completes it.
    base::store_u16_be(tcp + 16, internet_checksum(std::span<const std::uint8_t>(tcp, completed_.size() - ihl), 0));
    return true;
  }

  platform::PacketSession& session_;
  bool joining_;
  const bool completes_ = session_.completes_checksums();
  std::vector<std::uint8_t> completed_;
  std::array<Run, kOpenRuns> runs_;
  std::array<const Run*, kOpenRuns> flush_runs_{};
  std::size_t open_ = 0;
  std::uint64_t next_order_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace

std::size_t send_packet_batch(platform::PacketSession& session, std::span<const TunPacket> batch) {
  // The packets were built on other threads: their records and headers are
  // asked for a few packets ahead, so that reading them seldom waits.
  constexpr std::size_t kNodeAhead = 8;
  constexpr std::size_t kBytesAhead = 4;
  for (std::size_t i = 0; i < std::min(kNodeAhead, batch.size()); ++i) batch[i].prefetch_node();
  for (std::size_t i = 0; i < std::min(kBytesAhead, batch.size()); ++i) batch[i].prefetch_bytes();
  Batch b(session);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i + kNodeAhead < batch.size()) batch[i + kNodeAhead].prefetch_node();
    if (i + kBytesAhead < batch.size()) batch[i + kBytesAhead].prefetch_bytes();
    b.add(batch[i]);
  }
  return b.finish();
}

}  // namespace velt::tun

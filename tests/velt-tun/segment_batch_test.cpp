// Joining the TCP segments of a send batch: a recording session takes the
// sends, and every joined packet is cut again the way the system cuts it
// (payload in pieces of the segment size, sequence numbers advanced, PSH on
// the last piece only), so each case checks that what the application would
// receive is the original segments, in the order of their connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tun_test_packets.hpp"
#include "velt/tun/segment_batch.hpp"
#include "velt/tun/tcp_segment.hpp"
#include "velt/tun/udp_packet.hpp"

namespace velt::tun {
namespace {

using testing::get16;
using testing::get32;
using testing::reference_checksum;

constexpr Ipv4 kRemote = 0xC6336401;  // 198.51.100.1
constexpr Ipv4 kApp = 0x0A070002;     // 10.7.0.2

class RecordingSession final : public platform::PacketSession {
 public:
  struct Sent {
    std::vector<std::uint8_t> headers;  // a joined packet's headers; empty for a plain send
    std::vector<std::uint8_t> bytes;    // a plain packet, or a joined packet's payload
    std::uint16_t segment_size = 0;
    std::size_t pieces = 0;
    bool partial = false;  // a plain packet whose TCP checksum the session was to complete
  };

  explicit RecordingSession(bool segments, bool refuse_segmented = false, bool completes = false)
      : segments_(segments), refuse_(refuse_segmented), completes_(completes) {}

  platform::PacketReceive try_receive(std::vector<std::uint8_t>&) override { return platform::PacketReceive::Failed; }
  platform::PacketWait wait_readable() override { return platform::PacketWait::Failed; }
  bool send(std::span<const std::uint8_t> packet) override {
    sent.push_back({{}, std::vector<std::uint8_t>(packet.begin(), packet.end()), 0, 1, false});
    return true;
  }
  bool completes_checksums() const override { return completes_; }
  bool send_checksum_partial(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> tail) override {
    if (!completes_) return false;
    std::vector<std::uint8_t> whole(packet.begin(), packet.end());
    whole.insert(whole.end(), tail.begin(), tail.end());
    sent.push_back({{}, std::move(whole), 0, 1, true});
    return true;
  }
  bool sends_segmented() const override { return segments_; }
  bool send_segmented(std::span<const std::uint8_t> headers, std::span<const std::span<const std::uint8_t>> payloads,
                      std::uint16_t segment_size) override {
    ++segmented_calls;
    if (refuse_) return false;
    Sent s{std::vector<std::uint8_t>(headers.begin(), headers.end()), {}, segment_size, payloads.size(), false};
    for (auto p : payloads) s.bytes.insert(s.bytes.end(), p.begin(), p.end());
    sent.push_back(std::move(s));
    return true;
  }
  void signal_shutdown() override {}
  void device_released() override {}

  // Every send as the packets the application sees: joined packets cut
  // into segments, after their headers were checked.
  std::vector<std::vector<std::uint8_t>> delivered() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Sent& s : sent) {
      if (s.headers.empty() && s.partial) {
        // The field holds the pseudo-header's sum; the checksum as the
        // system completes it.
        std::vector<std::uint8_t> p = s.bytes;
        EXPECT_EQ(get16(p, 36), static_cast<unsigned>(0xFFFF - reference_checksum(pseudo_header(p))));
        testing::put16(p, 36, reference_tcp_checksum(p));
        out.push_back(std::move(p));
        continue;
      }
      if (s.headers.empty()) {
        out.push_back(s.bytes);
        continue;
      }
      const auto& h = s.headers;
      EXPECT_EQ(h.size(), 40u);
      EXPECT_EQ(get16(h, 2), h.size() + s.bytes.size());
      EXPECT_EQ(reference_checksum(std::vector<std::uint8_t>(h.begin(), h.begin() + 20)), 0u);
      // The TCP checksum field holds the folded pseudo-header sum alone.
      std::vector<std::uint8_t> pseudo = pseudo_header(h);
      testing::put16(pseudo, 10, static_cast<unsigned>(20 + s.bytes.size()));
      EXPECT_EQ(get16(h, 36), static_cast<unsigned>(0xFFFF - reference_checksum(pseudo)));
      EXPECT_GE(s.pieces, 2u);
      const std::uint32_t seq = get32(h, 24);
      for (std::size_t at = 0; at < s.bytes.size(); at += s.segment_size) {
        const std::size_t n = std::min<std::size_t>(s.segment_size, s.bytes.size() - at);
        const bool last = at + n == s.bytes.size();
        std::uint8_t flags = h[33];
        if (!last) flags = static_cast<std::uint8_t>(flags & ~kTcpPsh);
        out.push_back(build_tcp_segment(get32(h, 12), static_cast<std::uint16_t>(get16(h, 20)), get32(h, 16),
                                        static_cast<std::uint16_t>(get16(h, 22)), seq + static_cast<std::uint32_t>(at),
                                        get32(h, 28), flags, static_cast<std::uint16_t>(get16(h, 34)),
                                        base::ByteSpan(s.bytes.data() + at, n)));
      }
    }
    return out;
  }

  // The 12 bytes of a TCP/IPv4 packet's pseudo-header (its length from the
  // IP header's total length).
  static std::vector<std::uint8_t> pseudo_header(const std::vector<std::uint8_t>& p) {
    std::vector<std::uint8_t> pseudo(12);
    std::copy(p.begin() + 12, p.begin() + 20, pseudo.begin());
    pseudo[9] = kProtocolTcp;
    testing::put16(pseudo, 10, get16(p, 2) - 20);
    return pseudo;
  }

  // The TCP checksum of `p` recomputed from scratch.
  static unsigned reference_tcp_checksum(const std::vector<std::uint8_t>& p) {
    std::vector<std::uint8_t> segment(p.begin() + 20, p.end());
    segment.at(16) = 0;
    segment.at(17) = 0;
    std::vector<std::uint8_t> buf = pseudo_header(p);
    buf.insert(buf.end(), segment.begin(), segment.end());
    return reference_checksum(buf);
  }

  std::vector<Sent> sent;
  int segmented_calls = 0;

 private:
  bool segments_;
  bool refuse_;
  bool completes_;
};

struct Seg {
  std::uint16_t port = 40000;  // the application's port: the connection
  std::uint32_t seq = 0;
  std::size_t length = 1380;
  std::uint8_t flags = kTcpAck;
  std::uint32_t ack = 7;
  std::uint16_t window = 512;
};

TunPacket segment(const Seg& s) {
  std::vector<std::uint8_t> payload(s.length);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((s.seq + i) * 7 + s.port);
  return TunPacket(build_tcp_segment(kRemote, 443, kApp, s.port, s.seq, s.ack, s.flags, s.window, payload));
}

// Seg runs of `count` full segments from `seq` on.
std::vector<Seg> run_of(std::uint16_t port, std::uint32_t seq, int count) {
  std::vector<Seg> out;
  for (int i = 0; i < count; ++i) out.push_back({port, seq + static_cast<std::uint32_t>(i) * 1380});
  return out;
}

// The packets of each connection (by the application's port; a UDP packet
// counts as port 0), in order.
std::map<unsigned, std::vector<std::vector<std::uint8_t>>> by_connection(
    const std::vector<std::vector<std::uint8_t>>& packets) {
  std::map<unsigned, std::vector<std::vector<std::uint8_t>>> out;
  for (const auto& p : packets) out[p[9] == kProtocolTcp ? get16(p, 22) : 0].push_back(p);
  return out;
}

struct Case {
  std::string name;
  std::vector<TunPacket> batch;
  std::vector<std::size_t> sends;  // pieces per send, in order
};

std::vector<TunPacket> packets_of(const std::vector<Seg>& segs) {
  std::vector<TunPacket> out;
  for (const Seg& s : segs) out.push_back(segment(s));
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    auto segs = run_of(40000, 1000, 3);
    segs.push_back({40000, 1000 + 3 * 1380, 200, kTcpAck | kTcpPsh});
    out.push_back({"full run with a short PSH end joins", packets_of(segs), {4}});
  }
  {
    auto segs = run_of(40000, 1000, 2);
    auto more = run_of(40000, 1000 + 3 * 1380, 2);  // one segment missing
    segs.insert(segs.end(), more.begin(), more.end());
    out.push_back({"a gap starts a new run", packets_of(segs), {2, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 4);
    segs[2].ack = segs[3].ack = 8;
    out.push_back({"a new acknowledgement starts a new run", packets_of(segs), {2, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 4);
    segs[2].window = segs[3].window = 600;
    out.push_back({"a new window starts a new run", packets_of(segs), {2, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 4);
    segs[1].flags = kTcpAck | kTcpPsh;
    out.push_back({"PSH ends a run", packets_of(segs), {2, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 4);
    segs[1].length = 700;
    for (std::size_t i = 2; i < segs.size(); ++i) segs[i].seq -= 680;
    out.push_back({"a short segment ends a run", packets_of(segs), {2, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 3);
    segs[0].length = 1000;
    segs[1].seq = 2000;
    segs[2].seq = 3380;
    out.push_back({"a longer segment after the first starts a new run", packets_of(segs), {1, 2}});
  }
  {
    std::vector<TunPacket> batch;
    auto a = run_of(40000, 1000, 3);
    auto b = run_of(40001, 9000, 3);
    for (int i = 0; i < 3; ++i) {
      batch.push_back(segment(a[i]));
      batch.push_back(segment(b[i]));
    }
    out.push_back({"interleaved connections join each on its own", std::move(batch), {3, 3}});
  }
  {
    auto segs = run_of(40000, 1000, 2);
    segs.push_back({40000, 1000 + 2 * 1380, 0, kTcpAck});  // a pure ACK
    auto more = run_of(40000, 1000 + 2 * 1380, 2);
    segs.insert(segs.end(), more.begin(), more.end());
    out.push_back({"a pure ACK goes after the run before it", packets_of(segs), {2, 1, 2}});
  }
  {
    auto segs = run_of(40000, 1000, 2);
    segs.push_back({40000, 1000 + 2 * 1380, 0, kTcpAck | kTcpFin});
    out.push_back({"a FIN goes after the run before it", packets_of(segs), {2, 1}});
  }
  {
    std::vector<TunPacket> batch = packets_of(run_of(40000, 1000, 2));
    batch.push_back(TunPacket(build_ipv4_udp_packet(kRemote, 53, kApp, 5353, std::vector<std::uint8_t>{1, 2, 3})));
    auto more = packets_of(run_of(40000, 1000 + 2 * 1380, 2));
    batch.insert(batch.end(), more.begin(), more.end());
    out.push_back({"UDP passes a run of another connection", std::move(batch), {1, 4}});
  }
  {
    auto segs = run_of(40000, 1000, static_cast<int>(kMaxJoinedSegments) + 3);
    out.push_back({"a run is at most the joined segments' limit", packets_of(segs), {kMaxJoinedSegments, 3}});
  }
  {
    // 47 segments of 1380 bytes would pass 65535 bytes: 2 fit in the second.
    std::vector<Seg> segs;
    for (int i = 0; i < 30; ++i) segs.push_back({40000, 1000u + static_cast<std::uint32_t>(i) * 4000, 4000});
    out.push_back({"a run stays within the longest IP packet", packets_of(segs), {16, 14}});
  }
  {
    std::vector<TunPacket> batch;
    for (int port = 0; port < 20; ++port) {
      for (const Seg& s : run_of(static_cast<std::uint16_t>(41000 + port), 5000, 2)) batch.push_back(segment(s));
    }
    std::vector<std::size_t> sends(20, 2);
    out.push_back({"more connections than open runs", std::move(batch), sends});
  }
  return out;
}

TEST(SegmentBatch, JoinedPacketsCutAgainGiveEveryConnectionItsSegmentsInOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RecordingSession session(true);
    EXPECT_EQ(send_packet_batch(session, c.batch), 0u);
    std::vector<std::vector<std::uint8_t>> original;
    for (const TunPacket& p : c.batch) original.emplace_back(p.bytes().begin(), p.bytes().end());
    EXPECT_EQ(by_connection(session.delivered()), by_connection(original));
    std::multiset<std::size_t> pieces;
    for (const auto& s : session.sent) pieces.insert(s.pieces);
    EXPECT_EQ(pieces, std::multiset<std::size_t>(c.sends.begin(), c.sends.end()));
  }
}

TEST(SegmentBatch, OrderOfSendsKeepsEachConnectionsOrderAcrossPureAcks) {
  // The exact order matters where one connection's packets are not joined.
  auto segs = run_of(40000, 1000, 2);
  segs.push_back({40000, 1000 + 2 * 1380, 0, kTcpAck});
  segs.push_back({40000, 1000 + 2 * 1380, 100, kTcpAck | kTcpPsh});
  const auto batch = packets_of(segs);
  RecordingSession session(true);
  send_packet_batch(session, batch);
  ASSERT_EQ(session.sent.size(), 3u);
  EXPECT_EQ(session.sent[0].pieces, 2u);
  EXPECT_TRUE(std::equal(session.sent[1].bytes.begin(), session.sent[1].bytes.end(), batch[2].bytes().begin(),
                         batch[2].bytes().end()));
  EXPECT_TRUE(std::equal(session.sent[2].bytes.begin(), session.sent[2].bytes.end(), batch[3].bytes().begin(),
                         batch[3].bytes().end()));
}

TEST(SegmentBatch, WithoutSegmentingOrWhenRefusedEveryPacketGoesAsItIs) {
  auto segs = run_of(40000, 1000, 3);
  auto other = run_of(40001, 1000, 3);
  segs.insert(segs.end(), other.begin(), other.end());
  const auto batch = packets_of(segs);
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "not offered");
    RecordingSession session(refuse, refuse);
    EXPECT_EQ(send_packet_batch(session, batch), 0u);
    // Refused once: that run goes segment by segment, and so does the rest.
    EXPECT_EQ(session.segmented_calls, refuse ? 1 : 0);
    ASSERT_EQ(session.sent.size(), batch.size());
    std::vector<std::vector<std::uint8_t>> original;
    for (const TunPacket& p : batch) original.emplace_back(p.bytes().begin(), p.bytes().end());
    EXPECT_EQ(by_connection(session.delivered()), by_connection(original));
  }
}

TEST(SegmentBatch, SegmentsWithOptionsOrOtherFlagsAreNotJoined) {
  std::vector<TunPacket> batch;
  // An urgent flag, and two segments with a timestamp-sized option block.
  batch.push_back(segment({40000, 1000, 1380, kTcpAck | 0x20}));
  batch.push_back(segment({40000, 2380, 1380, kTcpAck | 0x20}));
  for (std::uint32_t seq : {3760u, 5140u}) {
    std::vector<std::uint8_t> p(build_tcp_segment(kRemote, 443, kApp, 40000, seq, 7, kTcpAck, 512,
                                                  std::vector<std::uint8_t>(1380, 1)));
    // Data offset 8 words: the first 12 payload bytes become option bytes
    // (NOPs), the checksum is not looked at.
    p[32] = 0x80;
    std::fill(p.begin() + 40, p.begin() + 52, std::uint8_t{1});
    batch.push_back(TunPacket(std::move(p)));
  }
  RecordingSession session(true);
  send_packet_batch(session, batch);
  EXPECT_EQ(session.segmented_calls, 0);
  EXPECT_EQ(session.sent.size(), 4u);
}

TEST(SegmentBatch, PartialChecksumsAreLeftToASessionThatCompletesThemAndCompletedHereForAnyOther) {
  // Each packet built with its checksum, and again as the endpoints build
  // them: with the pseudo-header's sum alone (for an adapter that completes
  // checksums), each payload kept whole in the packet or left in the flow's
  // buffer as the packet's tail. A SYN|ACK with options, a run of joinable
  // segments, a short tail, and another connection's pure ACK and
  // odd-length segment.
  struct Segment {
    std::uint16_t port;
    std::uint32_t seq;
    std::size_t length;
    std::uint8_t flags;
  };
  const std::vector<Segment> segments = {
      {40000, 999, 0, kTcpSyn | kTcpAck}, {40000, 1000, 1380, kTcpAck},         {40000, 2380, 1380, kTcpAck},
      {40000, 3760, 1380, kTcpAck},       {40000, 5140, 333, kTcpAck | kTcpPsh}, {40001, 70, 0, kTcpAck},
      {40001, 70, 101, kTcpAck | kTcpPsh},
  };
  // Every payload, one after the other in one buffer: the flow's data.
  std::vector<std::uint8_t> flow_bytes;
  std::vector<std::size_t> payload_at;
  for (const Segment& segment : segments) {
    payload_at.push_back(flow_bytes.size());
    for (std::size_t i = 0; i < segment.length; ++i) flow_bytes.push_back(static_cast<std::uint8_t>(segment.seq + i * 13));
  }
  const TunPacket flow_data(flow_bytes);
  struct Build {
    const char* name;
    bool partial;
    bool tails;
  };
  const Build builds[] = {{"partial sums, whole packets", true, false},
                          {"partial sums, payloads as tails", true, true},
                          {"full checksums, payloads as tails", false, true}};
  std::vector<std::vector<std::uint8_t>> full;
  std::vector<std::vector<TunPacket>> built(std::size(builds));
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Segment& segment = segments[k];
    const base::ByteSpan payload = flow_data.bytes().subspan(payload_at[k], segment.length);
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> ws;
    if (segment.flags & kTcpSyn) {
      mss = 1380;
      ws = 7;
    }
    std::vector<std::uint8_t> whole;
    SegmentBuilder(kRemote, 443, kApp, segment.port).build_into(whole, segment.seq, 7, segment.flags, 512, payload, mss, ws);
    full.push_back(whole);
    for (std::size_t b = 0; b < std::size(builds); ++b) {
      const SegmentBuilder builder(kRemote, 443, kApp, segment.port, builds[b].partial);
      TunPacket packet;
      if (builds[b].tails && !payload.empty()) {
        packet = TunPacket::build_with_tail(
            [&](std::vector<std::uint8_t>& out) {
              builder.build_headers_into(out, segment.seq, 7, segment.flags, 512, payload);
            },
            builds[b].partial, flow_data, payload);
        EXPECT_EQ(packet.tail().data(), payload.data()) << "the payload was copied";
      } else {
        packet = TunPacket::build(
            [&](std::vector<std::uint8_t>& out) {
              builder.build_into(out, segment.seq, 7, segment.flags, 512, payload, mss, ws);
            },
            builds[b].partial);
      }
      EXPECT_EQ(packet.checksum_partial(), builds[b].partial);
      // Only the checksum field differs, and only when it is partial.
      std::vector<std::uint8_t> left = packet.flattened();
      ASSERT_EQ(left.size(), whole.size());
      ASSERT_EQ(packet.size(), whole.size());
      if (builds[b].partial) {
        left[36] = whole[36];
        left[37] = whole[37];
      }
      EXPECT_EQ(left, whole) << builds[b].name;
      built[b].push_back(std::move(packet));
    }
  }
  struct Variant {
    const char* name;
    bool segments;
    bool refuse;
    bool completes;
  };
  for (std::size_t b = 0; b < std::size(builds); ++b) {
    for (const Variant& v : {Variant{"completes and joins", true, false, true},
                             Variant{"completes, joins refused", true, true, true},
                             Variant{"joins, does not complete", true, false, false},
                             Variant{"neither", false, false, false}}) {
      SCOPED_TRACE(std::string(builds[b].name) + ", session " + v.name);
      RecordingSession session(v.segments, v.refuse, v.completes);
      EXPECT_EQ(send_packet_batch(session, built[b]), 0u);
      std::size_t left_partial = 0;
      for (const auto& s : session.sent) left_partial += s.partial ? 1 : 0;
      if (v.completes && builds[b].partial) {
        // Every plain send left to the session.
        EXPECT_GT(left_partial, 0u);
        for (const auto& s : session.sent) EXPECT_TRUE(s.partial || !s.headers.empty());
      } else {
        EXPECT_EQ(left_partial, 0u);
      }
      EXPECT_EQ(by_connection(session.delivered()), by_connection(full));
    }
  }
}

}  // namespace
}  // namespace velt::tun

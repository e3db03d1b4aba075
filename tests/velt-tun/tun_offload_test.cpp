// The Linux packet session's segmentation offload against the kernel's own
// TCP: in a network namespace of its own, the test plays the far end of a
// kernel socket's connection through the tun device, with hand-built
// segments. The kernel hands over packets longer than the link's MTU, and a
// batch of segments joined into one packet reaches the socket intact.
// Skipped where namespaces cannot be made.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tun_test_packets.hpp"
#include "velt/tun/ipv4.hpp"
#include "velt/tun/packet.hpp"
#include "velt/platform/packet_device.hpp"
#include "velt/tun/segment_batch.hpp"
#include "velt/tun/tcp_segment.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;
using testing::get16;
using testing::get32;

constexpr Ipv4 kApp = 0x0A070002;  // 10.7.0.2, the tun device's address
constexpr Ipv4 kFar = 0x0A070009;  // 10.7.0.9, the end the test plays
constexpr std::uint16_t kFarPort = 80;
constexpr std::uint16_t kMtu = 1420;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string enter_fresh_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (run("ip link set lo up") != 0) return "ip link set lo up failed";
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
  return {};
}

// Counts the session's plain, joined and partial-checksum sends.
class CountingSession final : public platform::PacketSession {
 public:
  explicit CountingSession(platform::PacketSession& inner) : inner_(inner) {}
  platform::PacketReceive try_receive(std::vector<std::uint8_t>& packet) override { return inner_.try_receive(packet); }
  platform::PacketWait wait_readable() override { return inner_.wait_readable(); }
  bool send(std::span<const std::uint8_t> packet) override {
    ++plain;
    return inner_.send(packet);
  }
  bool completes_checksums() const override { return inner_.completes_checksums(); }
  bool send_checksum_partial(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> tail) override {
    ++partial;
    return inner_.send_checksum_partial(packet, tail);
  }
  bool sends_segmented() const override { return inner_.sends_segmented(); }
  bool send_segmented(std::span<const std::uint8_t> headers, std::span<const std::span<const std::uint8_t>> payloads,
                      std::uint16_t segment_size) override {
    ++joined;
    return inner_.send_segmented(headers, payloads, segment_size);
  }
  void signal_shutdown() override { inner_.signal_shutdown(); }
  void device_released() override { inner_.device_released(); }

  int plain = 0;
  int joined = 0;
  int partial = 0;

 private:
  platform::PacketSession& inner_;
};

// Ends every wait of the session once the test has run too long.
class Deadline {
 public:
  Deadline(platform::PacketSession& session, std::chrono::seconds limit)
      : thread_([this, &session, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            lock.unlock();
            session.signal_shutdown();
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// The next TCP packet from the kernel's end of the connection; nothing once
// the session's wait ends otherwise (the deadline).
std::optional<std::vector<std::uint8_t>> next_tcp(platform::PacketSession& session, Deadline& deadline) {
  std::vector<std::uint8_t> packet;
  while (!deadline.expired()) {
    switch (session.try_receive(packet)) {
      case platform::PacketReceive::Packet:
        if (packet.size() >= 40 && packet[0] == 0x45 && packet[9] == kProtocolTcp && get32(packet, 12) == kApp &&
            get32(packet, 16) == kFar) {
          return packet;
        }
        break;
      case platform::PacketReceive::Empty:
        if (session.wait_readable() != platform::PacketWait::Readable) return std::nullopt;
        break;
      case platform::PacketReceive::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Reads from `sock` until `n` bytes came, it ends, or nothing comes for 30 s.
std::vector<std::uint8_t> read_up_to(int sock, std::size_t n) {
  std::vector<std::uint8_t> got;
  while (got.size() < n) {
    pollfd readable{sock, POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) break;
    std::uint8_t buf[65536];
    const ssize_t k = ::recv(sock, buf, std::min(sizeof buf, n - got.size()), 0);
    if (k <= 0) break;
    got.insert(got.end(), buf, buf + k);
  }
  return got;
}

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 9)); }

TEST(TunOffload, LongTcpPacketsBothWaysCarryTheStreamIntact) {
  if (std::string failure = enter_fresh_namespace(); !failure.empty()) GTEST_SKIP() << failure;
  auto driver = platform::load_packet_driver();
  if (!driver) GTEST_SKIP() << "no packet driver: " << driver.error();
  auto adapter = (*driver)->create_adapter("voff0");
  ASSERT_TRUE(adapter) << adapter.error();
  auto started = (*adapter)->start_session();
  ASSERT_TRUE(started) << started.error();
  adapter->reset();
  platform::PacketSession& session = **started;
  ASSERT_EQ(run("ip link set dev voff0 mtu " + std::to_string(kMtu)), 0);
  ASSERT_EQ(run("ip addr add 10.7.0.2/24 dev voff0"), 0);
  EXPECT_TRUE(session.sends_segmented());
  // The transmit queue was raised from the kernel's 500 packets.
  std::string link;
  if (FILE* f = ::popen("ip link show dev voff0", "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) link.append(buf, n);
    ::pclose(f);
  }
  EXPECT_NE(link.find(" qlen 4096"), std::string::npos) << link;

  Deadline deadline(session, 60s);
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(kFarPort);
  far.sin_addr.s_addr = htonl(kFar);
  ASSERT_NE(::connect(sock, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
  ASSERT_EQ(errno, EINPROGRESS);

  // The handshake, by hand: window scale 7, MSS 1380.
  auto syn = next_tcp(session, deadline);
  ASSERT_TRUE(syn);
  ASSERT_EQ((*syn)[33] & (kTcpSyn | kTcpAck), kTcpSyn);
  const auto app_port = static_cast<std::uint16_t>(get16(*syn, 20));
  const std::uint32_t app_isn = get32(*syn, 24);
  const std::uint32_t far_isn = 5000;
  auto reply = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, base::ByteSpan payload = {}) {
    return build_tcp_segment(kFar, kFarPort, kApp, app_port, seq, ack, flags, 0xFFFF, payload);
  };
  ASSERT_TRUE(session.send(build_tcp_segment(kFar, kFarPort, kApp, app_port, far_isn, app_isn + 1, kTcpSyn | kTcpAck,
                                             0xFFFF, {}, std::uint16_t{1380}, std::uint8_t{7})));
  pollfd writable{sock, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 30000), 1);

  // Kernel to us: the bytes in order, some packets longer than the MTU.
  constexpr std::size_t kUp = 1 << 20;
  std::size_t written = 0;
  std::size_t received = 0;
  std::size_t longest = 0;
  bool intact = true;
  std::uint32_t expected = app_isn + 1;
  while (received < kUp && !deadline.expired()) {
    while (written < kUp) {
      std::vector<std::uint8_t> chunk(std::min<std::size_t>(65536, kUp - written));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(written + i);
      const ssize_t n = ::send(sock, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    auto p = next_tcp(session, deadline);
    ASSERT_TRUE(p) << "received " << received;
    const std::size_t header = 20 + static_cast<std::size_t>((*p)[32] >> 4) * 4;
    const std::size_t length = get16(*p, 2) - header;
    if (length == 0) continue;
    longest = std::max(longest, p->size());
    if (get32(*p, 24) == expected) {
      for (std::size_t i = 0; i < length; ++i) intact = intact && (*p)[header + i] == pattern(received + i);
      received += length;
      expected += static_cast<std::uint32_t>(length);
    }
    ASSERT_TRUE(session.send(reply(far_isn + 1, expected, kTcpAck)));
  }
  EXPECT_EQ(received, kUp);
  EXPECT_TRUE(intact);
  EXPECT_GT(longest, std::size_t{kMtu}) << "no packet longer than the MTU came over";

  // Us to the kernel: 30 segments of 1380 bytes in one batch, joined.
  constexpr std::size_t kSegments = 30;
  constexpr std::size_t kSize = 1380;
  std::vector<TunPacket> batch;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::vector<std::uint8_t> payload(kSize);
    for (std::size_t j = 0; j < kSize; ++j) payload[j] = pattern(i * kSize + j + 7);
    const std::uint8_t flags = i + 1 == kSegments ? (kTcpAck | kTcpPsh) : kTcpAck;
    batch.emplace_back(reply(far_isn + 1 + static_cast<std::uint32_t>(i * kSize), expected, flags, payload));
  }
  CountingSession counting(session);
  EXPECT_EQ(send_packet_batch(counting, batch), 0u);
  EXPECT_EQ(counting.joined, 1);
  EXPECT_EQ(counting.plain, 0);
  const std::vector<std::uint8_t> got = read_up_to(sock, kSegments * kSize);
  ASSERT_EQ(got.size(), kSegments * kSize);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], pattern(i + 7)) << "at " << i;
  }

  // A segment whose TCP checksum is left to the kernel (the pseudo-header's
  // sum alone in its field), of an odd length, alone in its batch: the
  // kernel takes it and the socket reads its bytes.
  EXPECT_TRUE(session.completes_checksums());
  constexpr std::size_t kTail = 777;
  std::vector<std::uint8_t> tail(kTail);
  for (std::size_t j = 0; j < kTail; ++j) tail[j] = pattern(j + 3);
  const SegmentBuilder leaving(kFar, kFarPort, kApp, app_port, true);
  const std::vector<TunPacket> last{TunPacket::build(
      [&](std::vector<std::uint8_t>& out) {
        leaving.build_into(out, far_isn + 1 + static_cast<std::uint32_t>(kSegments * kSize), expected,
                           kTcpAck | kTcpPsh, 0xFFFF, tail);
      },
      true)};
  EXPECT_EQ(send_packet_batch(counting, last), 0u);
  EXPECT_EQ(counting.partial, 1);
  EXPECT_EQ(counting.plain, 0);
  EXPECT_EQ(read_up_to(sock, kTail), tail);
  ::close(sock);
}

}  // namespace
}  // namespace velt::tun

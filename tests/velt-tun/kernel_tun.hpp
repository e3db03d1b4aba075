#pragma once
// Test-only: the kernel's TCP stack on one side, our endpoint on the other.
// A fresh network namespace holds a tun device (MTU 1420, 10.7.0.2/24, a
// route for 198.51.100.0/24 into it); a minimal loop reads its packets,
// hands every IPv4 TCP segment to a TcpConnectionTable and writes the
// packets of its lane back. A seeded filter between the device and the table can
// drop or swap packets, each direction on its own.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/base/clock.hpp"
#include "velt/tun/channel_stream.hpp"
#include "velt/tun/packet.hpp"
#include "velt/tun/tcp_connection_table.hpp"
#include "real_clock.hpp"

namespace velt::tun::testing {

inline constexpr std::uint32_t kTunAddress = 0x0A070002;     // 10.7.0.2
inline constexpr std::uint32_t kServiceAddress = 0xC6336401;  // 198.51.100.1
inline constexpr std::uint16_t kTunMtu = 1420;

// Runs a command line of fixed text (no outside input) in the namespace.
inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Writes a setting of the process's network namespace; false (with the
// reason on standard error) when the system does not let it.
inline bool write_proc(const char* path, const std::string& value) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) std::fprintf(stderr, "could not write %s: %s\n", path, std::strerror(err));
  return ok;
}

// Moves the (still single-threaded) process into a new network namespace
// with loopback up. False when the process may not.
inline bool enter_fresh_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  sh("ip link set lo up");
  return true;
}

// Drops packets (every Nth, or at a seeded random rate) and swaps
// neighbours (every Mth packet is held back and sent after the next one).
class PacketFilter {
 public:
  PacketFilter() = default;
  PacketFilter(std::uint64_t seed, double drop_rate, unsigned drop_every = 0, unsigned swap_every = 0)
      : rng_(seed), drop_rate_(drop_rate), drop_every_(drop_every), swap_every_(swap_every) {}

  // The packets to pass on now, in order.
  void pass(TunPacket p, std::vector<TunPacket>& out) {
    ++seen_;
    if ((drop_every_ != 0 && seen_ % drop_every_ == 0) ||
        (drop_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < drop_rate_)) {
      dropped.fetch_add(1);
      return;
    }
    if (held_) {
      out.push_back(std::move(p));
      out.push_back(std::move(*held_));
      held_.reset();
      return;
    }
    if (swap_every_ != 0 && seen_ % swap_every_ == 0) {
      held_ = std::move(p);
      return;
    }
    out.push_back(std::move(p));
  }

  std::atomic<std::uint64_t> dropped{0};

 private:
  std::mt19937_64 rng_;
  double drop_rate_ = 0;
  unsigned drop_every_ = 0;
  unsigned swap_every_ = 0;
  std::uint64_t seen_ = 0;
  std::optional<TunPacket> held_;
};

// The tun device and the loop around one TcpConnectionTable.
class KernelTun : public std::enable_shared_from_this<KernelTun> {
 public:
  explicit KernelTun(asio::any_io_executor ex, base::Clock& clock = velt::testing::real_clock())
      : ex_(ex) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "vt0", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(errno));
    }
    fd_ = fd;
    sh("ip link set vt0 mtu " + std::to_string(kTunMtu) + " txqueuelen 8192 up");
    sh("ip addr add 10.7.0.2/24 dev vt0");
    // A low floor on the kernel's retransmission timer: without SACK or
    // timestamps it recovers a loss in a small window only by timeout, and
    // the loss tests measure our endpoint, not the default 200 ms floor.
    sh("ip route add 198.51.100.0/24 dev vt0 rto_min 10ms");
    // Without SACK the kernel's sender takes a duplicate ACK that comes
    // while it is probing after a timeout (new data sent beyond a second
    // gap) for reordering, and raises its reordering estimate to the whole
    // flight, up to 300 segments. From then on no loss is repaired by fast
    // retransmission, every later loss waits for a timer that keeps backing
    // off, and under 2 % loss a transfer can stall for minutes although our
    // endpoint answers each retransmission at once. Capping the
    // estimate at its default keeps fast retransmission on. Where the
    // system refuses, the transfers still run, only slower under loss.
    (void)write_proc("/proc/sys/net/ipv4/tcp_max_reordering", "3");
    auto [rtx, rrx] = PacketQueue::create(kForwardedLaneCapacity);
    returned_ = std::move(rrx);
    auto [ftx, frx] = tcp_flow_channel();
    flows = std::move(frx);
    table = std::make_shared<TcpConnectionTable>(std::move(rtx), std::move(ftx), kTunMtu, clock);
    counters = table->counters();
  }

  // Starts the two loops. `to_endpoint` filters what the kernel sends,
  // `to_kernel` what the endpoint sends.
  void start(std::shared_ptr<PacketFilter> to_endpoint = nullptr, std::shared_ptr<PacketFilter> to_kernel = nullptr) {
    to_endpoint_ = std::move(to_endpoint);
    to_kernel_ = std::move(to_kernel);
    auto [itx, irx] = PacketQueue::create(kPacketChannelCapacity);
    inbound_ = std::move(irx);
    // The reader thread: one wait, then every packet the device holds
    // (non-blocking reads until it has none); a full channel drops the packet.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([fd = fd_, stop = stop_, tx = std::move(itx)]() mutable {
      std::vector<std::uint8_t> buf(65536);
      pollfd pfd{fd, POLLIN, 0};
      while (!stop->load()) {
        if (::poll(&pfd, 1, 50) <= 0) continue;
        for (int i = 0; i < 1024; ++i) {
          const ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n <= 0) break;
          (void)tx.try_send(TunPacket::copy_of(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))));
        }
      }
    });
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->ingress(); }, asio::detached);
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->egress(); }, asio::detached);
  }

  // Ends the loops: the device closes, the table goes, every connection
  // sees its end.
  void stop() {
    stop_->store(true);
    if (reader_.joinable()) reader_.join();
  }

  ~KernelTun() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }

  // Gone once the loop has stopped.
  std::shared_ptr<TcpConnectionTable> table;
  std::shared_ptr<TcpCounters> counters;
  TcpFlowReceiver flows;

 private:
  asio::awaitable<void> ingress() {
    using asio::experimental::as_tuple;
    std::vector<TunPacket> pass;
    auto table_ref = table;
    for (;;) {
      auto [ec, got] = co_await inbound_.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !got) break;
      pass.clear();
      TunPacket packet = std::move(*got);
      if (to_endpoint_) {
        to_endpoint_->pass(std::move(packet), pass);
      } else {
        pass.push_back(std::move(packet));
      }
      for (const TunPacket& p : pass) {
        auto b = p.bytes();
        if (b.size() < 20 || (b[0] >> 4) != 4 || b[9] != 6) continue;
        const std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0F) * 4;
        const std::size_t total = static_cast<std::size_t>((b[2] << 8) | b[3]);
        if (ihl < 20 || total < ihl || total > b.size()) continue;
        auto addr = [&](std::size_t at) {
          return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
        };
        co_await table_ref->on_segment(addr(12), addr(16), b.subspan(ihl, total - ihl), p);
      }
    }
    // Letting the table go ends every connection and the flow channel.
    table_ref.reset();
    table.reset();
  }

  asio::awaitable<void> egress() {
    using asio::experimental::as_tuple;
    std::vector<TunPacket> pass;
    const int fd = fd_;
    for (;;) {
      auto [ec, packet] = co_await returned_.async_receive(as_tuple(asio::use_awaitable));
      if (ec || !packet) break;
      pass.clear();
      if (to_kernel_) {
        to_kernel_->pass(std::move(*packet), pass);
      } else {
        pass.push_back(std::move(*packet));
      }
      for (const TunPacket& p : pass) {
        const std::vector<std::uint8_t> whole = p.flattened();
        (void)!::write(fd, whole.data(), whole.size());
      }
    }
  }

  asio::any_io_executor ex_;
  int fd_ = -1;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
  PacketReceiver inbound_;
  PacketReceiver returned_;
  std::shared_ptr<PacketFilter> to_endpoint_;
  std::shared_ptr<PacketFilter> to_kernel_;
};

// TcpInCsumErrors and UdpInCsumErrors of the current namespace, from nstat.
inline std::uint64_t checksum_errors() {
  std::uint64_t total = 0;
  FILE* f = ::popen("nstat -asz TcpInCsumErrors UdpInCsumErrors 2>/dev/null", "r");
  if (!f) throw std::runtime_error("nstat");
  char line[256];
  int rows = 0;
  while (std::fgets(line, sizeof line, f)) {
    char name[64];
    unsigned long long value = 0;
    if (std::sscanf(line, "%63s %llu", name, &value) == 2 && std::strstr(name, "CsumErrors")) {
      total += value;
      ++rows;
    }
  }
  ::pclose(f);
  if (rows != 2) throw std::runtime_error("nstat gave no checksum counters");
  return total;
}

}  // namespace velt::tun::testing

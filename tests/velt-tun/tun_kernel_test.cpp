// The packet device, the ingress loop and the UDP flows against the kernel:
// each test makes a network namespace of its own (unshare), so the devices,
// addresses and routes it sets up are seen by nothing else and go away with
// the test. Skipped where namespaces cannot be made.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "captured_output.hpp"
#include "velt/tun/device.hpp"
#include "velt/tun/ingress.hpp"
#include "velt/tun/udp_flows.hpp"
#include "velt_testing.hpp"
#include "real_clock.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Moves the calling thread (and so every thread and program it starts) into
// a new network namespace with loopback up and IPv6 off.
std::string enter_fresh_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (run("ip link set lo up") != 0) return "ip link set lo up failed";
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
  return {};
}

#define VELT_FRESH_NAMESPACE()                                          \
  do {                                                                  \
    std::string velt_ns_failure = enter_fresh_namespace();              \
    if (!velt_ns_failure.empty()) GTEST_SKIP() << velt_ns_failure;      \
  } while (0)

bool link_exists(const std::string& name) { return run("ip link show dev " + name) == 0; }

// Where the adapters' writer tasks run: a scheduler of the test program's
// own, as the program's are its workers.
asio::any_io_executor writers() {
  static velt::testing::RunningContext context;
  return context.executor();
}

base::Result<TunDevice, DeviceError> open_quietly(const std::string& name, bool create_first) {
  velt::testing::CapturedOutput capture;
  auto device = open_adapter_device(name, create_first, writers());
  std::string line = capture.out();
  if (device) {
    EXPECT_EQ(line.rfind("velt-tun: wintun driver version ", 0), 0u) << line;
    EXPECT_NE(line.find("; adapter `" + name + "` " + std::string(open_label_text(device->label)) + "\n"),
              std::string::npos)
        << line;
  }
  return device;
}

// Releases the device and waits for both its threads, after which the
// device's file descriptor is closed.
void release_and_wait(TunDevice& device) {
  auto reader = device.reader;
  auto writer = device.writer;
  device.release();
  EXPECT_TRUE(reader.wait_finished(20s));
  EXPECT_TRUE(writer.wait_finished(20s));
}

TEST(TunKernel, CreatedReusedWhenLeftOverAndCreatedAgainAfterRelease) {
  VELT_FRESH_NAMESPACE();
  auto created = open_quietly("velt0", false);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->label, OpenLabel::Created);
  EXPECT_TRUE(link_exists("velt0"));
  EXPECT_NE(output_of("ip -o link show dev velt0").find(",UP"), std::string::npos);
  release_and_wait(*created);
  // A device the process created goes away with it ...
  EXPECT_FALSE(link_exists("velt0"));
  // ... and can be created again.
  auto again = open_quietly("velt0", true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->label, OpenLabel::CreatedFresh);
  release_and_wait(*again);

  // A device left behind is reused, and stays after the release.
  ASSERT_EQ(run("ip tuntap add dev velt1 mode tun"), 0);
  auto leftover = open_quietly("velt1", false);
  ASSERT_TRUE(leftover) << leftover.error().display();
  EXPECT_EQ(leftover->label, OpenLabel::ReusedLeftover);
  release_and_wait(*leftover);
  EXPECT_TRUE(link_exists("velt1"));
  auto after_create_failed = open_quietly("velt1", true);
  ASSERT_TRUE(after_create_failed) << after_create_failed.error().display();
  EXPECT_EQ(after_create_failed->label, OpenLabel::ReusedAfterCreateFailed);

  // While a session holds it, the device can be neither opened nor created.
  auto busy = open_quietly("velt1", false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), DeviceError::Kind::OpenAdapter);
  EXPECT_EQ(busy.error().display(), "wintun: WintunOpenAdapter failed (create attempt: Failed to create adapter)");
  release_and_wait(*after_create_failed);
}

TEST(TunKernel, BadNamesAreRefusedWithTheOpenError) {
  VELT_FRESH_NAMESPACE();
  for (const std::string name : {"a-name-longer-than-15", "", "a/b", "a:b", "tun%d", "has space", "lo"}) {
    for (bool create_first : {false, true}) {
      auto device = open_quietly(name, create_first);
      ASSERT_FALSE(device) << "'" << name << "'";
      EXPECT_EQ(device.error().display(), "wintun: WintunOpenAdapter failed (create attempt: Failed to create adapter)")
          << "'" << name << "'";
    }
  }
  // Nothing was made by the attempts.
  EXPECT_EQ(output_of("ip -o link show type tun"), "");
}

// An address routed into the adapter, and a kernel UDP socket to send from.
struct KernelRig {
  static constexpr const char* kRemote = "198.51.100.1";
  static constexpr std::uint16_t kPort = 9999;

  bool set_up(const std::string& device_name) {
    return run("ip addr add 10.7.0.2/24 dev " + device_name) == 0 &&
           run("ip route add 198.51.100.0/24 dev " + device_name) == 0;
  }

  int socket_with_timeout() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  static sockaddr_in remote() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kRemote, &to.sin_addr);
    return to;
  }
};

std::string counter_line(const std::string& nstat_output, const std::string& name) {
  std::istringstream in(nstat_output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return line;
  }
  return {};
}

TEST(TunKernel, UdpEchoThroughTheAdapter) {
  VELT_FRESH_NAMESPACE();
  auto device = open_quietly("velt0", false);
  ASSERT_TRUE(device) << device.error().display();
  KernelRig kernel;
  ASSERT_TRUE(kernel.set_up("velt0"));

  auto session = device->session.shared();
  auto io = std::make_shared<TunPacketIo>(std::move(device->io));
  auto [datagrams_tx, datagrams_rx] = udp_datagram_channel();
  obs::TransportCounters counters;
  std::atomic<int> echoed{0};
  std::atomic<bool> client_done{false};
  std::string client_failure;

  velt::testing::run_async_test(2, 60s, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    IngressLoopArgs args;
    args.device = std::move(*device);
    args.io = io;
    args.udp_datagrams = std::move(datagrams_tx);
    io.reset();
    asio::co_spawn(ex, tun_ingress_loop(std::move(args), velt::testing::real_clock(), counters), asio::detached);

    // The kernel application: 100 datagrams, each answered before the next.
    std::thread client([&] {
      int fd = kernel.socket_with_timeout();
      sockaddr_in to = KernelRig::remote();
      for (int i = 0; i < 100 && client_failure.empty(); ++i) {
        std::string msg = "datagram " + std::to_string(i);
        if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
          client_failure = std::string("sendto: ") + std::strerror(errno);
          break;
        }
        char buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
          client_failure = "no echo for datagram " + std::to_string(i) + ": " + std::strerror(errno);
          break;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (std::string(buf, static_cast<std::size_t>(n)) != "echo " + msg || std::string(text) != KernelRig::kRemote ||
            ntohs(from.sin_port) != KernelRig::kPort) {
          client_failure = "wrong echo for datagram " + std::to_string(i);
          break;
        }
        ++echoed;
      }
      ::close(fd);
      client_done = true;
      // Ends the adapter's reader, and so the ingress loop.
      session->signal_shutdown();
    });

    // The flow engine's part: answer each datagram on its reply handle.
    for (;;) {
      auto [ec, datagram] = co_await datagrams_rx.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || !datagram) break;
      // Sized once and filled in place: "echo " and then the payload.
      constexpr std::string_view kPrefix = "echo ";
      std::vector<std::uint8_t> reply(kPrefix.size() + datagram->payload.size());
      std::copy(kPrefix.begin(), kPrefix.end(), reply.begin());
      std::copy(datagram->payload.begin(), datagram->payload.end(), reply.begin() + kPrefix.size());
      EXPECT_EQ(datagram->destination, ipv4_endpoint(0xC6336401, KernelRig::kPort));
      datagram->reply.send(std::move(reply));
    }
    client.join();
  });
  EXPECT_TRUE(client_done);
  EXPECT_EQ(client_failure, "");
  EXPECT_EQ(echoed.load(), 100);

  // The kernel checked every checksum we built.
  std::string nstat = output_of(
      "h=$(mktemp) && NSTAT_HISTORY=$h nstat -az UdpInCsumErrors UdpInDatagrams; rm -f \"$h\"");
  std::istringstream fields(counter_line(nstat, "UdpInCsumErrors"));
  std::string name;
  long long csum_errors = -1;
  fields >> name >> csum_errors;
  EXPECT_EQ(csum_errors, 0) << nstat;
  std::istringstream delivered(counter_line(nstat, "UdpInDatagrams"));
  long long in_datagrams = -1;
  delivered >> name >> in_datagrams;
  EXPECT_GE(in_datagrams, 100) << nstat;
}

// Transmit counters of a device in this namespace (/proc/net/dev; /sys shows
// the namespace it was mounted in): packets the kernel handed to the device,
// and packets it dropped on the way.
struct TxCounters {
  std::uint64_t packets = 0;
  std::uint64_t dropped = 0;
};

TxCounters tx_counters(const std::string& name) {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string dev = line.substr(0, colon);
    dev.erase(0, dev.find_first_not_of(' '));
    if (dev != name) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    for (auto& x : v) fields >> x;
    return {v[9], v[11]};
  }
  return {};
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TunKernel, BurstWhileTheConsumerIsPausedStaysBoundedAndTheReaderLives) {
  VELT_FRESH_NAMESPACE();
  auto device = open_quietly("velt0", false);
  ASSERT_TRUE(device) << device.error().display();
  KernelRig kernel;
  ASSERT_TRUE(kernel.set_up("velt0"));
  // Room in the device's own queue, so the kernel hands every datagram over.
  ASSERT_EQ(run("ip link set dev velt0 txqueuelen 45000"), 0);

  int fd = kernel.socket_with_timeout();
  sockaddr_in to = KernelRig::remote();
  const TxCounters before = tx_counters("velt0");
  for (int i = 0; i < 40000; ++i) {
    char byte = static_cast<char>(i);
    ASSERT_GE(::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  }
  // Every datagram reached the device (and so the reader).
  EXPECT_TRUE(wait_until([&] { return tx_counters("velt0").packets - before.packets >= 40000; }, 30s))
      << "handed over " << tx_counters("velt0").packets - before.packets << ", dropped "
      << tx_counters("velt0").dropped - before.dropped;
  // Nobody reads the inbound channel: it fills up and no further.
  EXPECT_TRUE(wait_until([&] { return device->io.inbound.len() == kPacketChannelCapacity; }, 30s))
      << device->io.inbound.len();
  EXPECT_EQ(device->io.inbound.len(), kPacketChannelCapacity);
  EXPECT_FALSE(device->reader.finished());

  // Drained, the channel fills again: the reader is still reading.
  std::size_t drained = 0;
  while (device->io.inbound.try_receive()) ++drained;
  EXPECT_EQ(drained, kPacketChannelCapacity);
  for (int i = 0; i < 5; ++i) {
    char byte = 'x';
    ASSERT_GE(::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  EXPECT_TRUE(wait_until([&] { return device->io.inbound.len() >= 5; }, 30s));
  auto packet = device->io.inbound.try_receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->bytes()[0] >> 4, 4);
  ::close(fd);
  release_and_wait(*device);
}

}  // namespace
}  // namespace velt::tun

// Linux backend of the packet device: /dev/net/tun in TUN mode without the
// packet-information header (IFF_TUN | IFF_NO_PI).
//
// How the driver's outcomes map onto tun devices:
// - a create attempt makes a new, non-persistent device (IFF_TUN_EXCL, so an
//   existing device of that name makes it fail); the device goes away when
//   its session is gone, as an adapter created by the process does;
// - an open attempt attaches to a device of that name that already exists,
//   typically a persistent one left behind (`ip tuntap add`); it fails when
//   no such device exists, when it is not a tun device, or while another
//   file descriptor holds it;
// - the failure texts of the two attempts are the driver's own
//   ("WintunOpenAdapter failed", "Failed to create adapter"), so both
//   backends report alike; failures of the system calls around them carry
//   the system's error text.
// The tun driver is part of the kernel, so its version is the kernel's
// major and minor release number. The device's link is brought up when the
// session starts (a Wintun adapter is up by itself), and its transmit queue
// (the packets the system has routed into the device and the reader has not
// taken yet) is made long enough for bursts of a fast sender.
//
// Segmentation offload: the device is attached with a virtio-net header in
// front of every packet (IFF_VNET_HDR), and the kernel is told it may hand
// over TCP packets of up to 64 KiB with partial checksums (TUNSETOFFLOAD):
// one read then carries what would otherwise take dozens. In the other
// direction, `send_segmented` hands the kernel one long TCP packet that it
// cuts into segments (or takes whole, for a local socket). Where the kernel
// refuses the offloads, packets stay at the link's size. A TCP packet may
// also go out with its checksum left to the kernel (`send_checksum_partial`):
// for a local socket the kernel trusts it without computing it at all.
//
// Writers: a write on the device runs the kernel's receive path for the
// packet in the writing thread, up to the receiving socket, so several
// writer threads may share the descriptor (each write is one whole packet)
// and take that work onto as many processors.

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "velt/platform/packet_device.hpp"

#include "unique_fd.hpp"

namespace velt::platform {
namespace {

constexpr std::string_view kOpenFailed = "WintunOpenAdapter failed";
constexpr std::string_view kCreateFailed = "Failed to create adapter";
constexpr std::string_view kSessionFailed = "WintunStartSession failed";
// Room for the longest packet the device can hand over.
constexpr std::size_t kReceiveBuffer = 65536;
// Packets up to this long are read straight into the packet's own buffer;
// only the rest of a longer one is copied there from the session's buffer.
constexpr std::size_t kInPlace = 2048;
// The device's transmit queue in packets (the kernel's default is 500).
constexpr int kTransmitQueueLength = 4096;
// What the kernel may hand over: partial checksums, and TCP packets of up
// to 64 KiB over IPv4 and IPv6, with or without ECN.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
// Where the TCP checksum starts and lies in a packet with a 20-byte IPv4
// header.
constexpr std::uint16_t kTcpOffset = 20;
constexpr std::uint16_t kTcpChecksumField = 16;
// The virtio-net header in front of every packet on a device attached with
// IFF_VNET_HDR, in the host's byte order (linux/virtio_net.h, whose control
// structures do not compile as C++).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kVnetGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
// Headers and payload pieces of one segmented send.
constexpr std::size_t kMaxSendPieces = 256;
// Writer threads that may write at once.
constexpr std::size_t kConcurrentSenders = 8;

std::string system_text(int code) { return std::strerror(code); }

// A name the kernel takes as it is: 1 to 15 bytes, none of them '/', ':',
// '%' (a pattern the kernel would number) or white space, and not "." or "..".
bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == '%' || u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

using linux_backend::Fd;

class TunAdapter final : public PacketAdapter, public std::enable_shared_from_this<TunAdapter> {
 public:
  TunAdapter(Fd fd, std::string name, unsigned index, bool vnet_header)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index), vnet_header_(vnet_header) {}

  base::Result<std::shared_ptr<PacketSession>, std::string> start_session() override;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  unsigned index() const { return index_; }
  // Every packet read or written carries a virtio-net header in front.
  bool vnet_header() const { return vnet_header_; }

 private:
  Fd fd_;
  std::string name_;
  unsigned index_;
  bool vnet_header_;
};

class TunSession final : public PacketSession {
 public:
  TunSession(std::shared_ptr<TunAdapter> adapter, Fd shutdown)
      : adapter_(std::move(adapter)), shutdown_(std::move(shutdown)), vnet_(adapter_->vnet_header()) {}

  // Reads into `packet` itself (grown to kInPlace bytes) and, for a longer
  // packet, the session's own buffer (one reader at a time), whose bytes
  // are then appended: a packet of the link's size is copied nowhere.
  PacketReceive try_receive(std::vector<std::uint8_t>& packet) override {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer);
    if (packet.size() != kInPlace) packet.resize(kInPlace);
    VnetHeader header{};
    iovec iov[3];
    int count = 0;
    if (vnet_) iov[count++] = {&header, sizeof header};
    iov[count++] = {packet.data(), kInPlace};
    iov[count++] = {scratch_.get(), kReceiveBuffer};
    const std::size_t skip = vnet_ ? sizeof header : 0;
    for (;;) {
      const ssize_t n = ::readv(adapter_->fd(), iov, count);
      if (n >= 0) {
        const std::size_t length = static_cast<std::size_t>(n) > skip ? static_cast<std::size_t>(n) - skip : 0;
        packet.resize(length);
        if (length > kInPlace) std::memcpy(packet.data() + kInPlace, scratch_.get(), length - kInPlace);
        return length == 0 ? PacketReceive::Empty : PacketReceive::Packet;
      }
      if (errno == EINTR) continue;
      packet.clear();
      return errno == EAGAIN || errno == EWOULDBLOCK ? PacketReceive::Empty : PacketReceive::Failed;
    }
  }

  // A pending shutdown wins over waiting packets, so that a released device
  // under steady traffic still lets its reader go.
  PacketWait wait_readable() override {
    pollfd fds[2] = {{adapter_->fd(), POLLIN, 0}, {shutdown_.get(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return PacketWait::Failed;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t value = 0;
        // Reset, as an auto-reset event is by a completed wait.
        (void)!::read(shutdown_.get(), &value, sizeof value);
        return PacketWait::Shutdown;
      }
      if (fds[1].revents & (POLLERR | POLLNVAL)) return PacketWait::Failed;
      if (fds[0].revents & POLLNVAL) return PacketWait::Failed;
      // Readable, or an error condition that the next receive reports.
      if (fds[0].revents != 0) return PacketWait::Readable;
    }
  }

  bool send(std::span<const std::uint8_t> packet) override {
    VnetHeader header{};  // a whole packet with its checksums
    iovec iov[2];
    int count = 0;
    if (vnet_) iov[count++] = {&header, sizeof header};
    iov[count++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
    return write_all(iov, count, packet.size());
  }

  std::size_t concurrent_senders() const override { return kConcurrentSenders; }

  bool completes_checksums() const override { return vnet_; }

  bool send_checksum_partial(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> tail) override {
    if (!vnet_ || packet.size() < 20 || (packet[0] >> 4) != 4) return false;
    const auto ihl = static_cast<std::uint16_t>((packet[0] & 0x0F) * 4);
    if (ihl < 20 || packet.size() < std::size_t{ihl} + 20u) return false;
    VnetHeader header{};
    header.flags = kVnetNeedsChecksum;
    header.csum_start = ihl;
    header.csum_offset = kTcpChecksumField;
    iovec iov[3] = {{&header, sizeof header},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()},
                    {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    return write_all(iov, tail.empty() ? 2 : 3, packet.size() + tail.size());
  }

  bool sends_segmented() const override { return vnet_; }

  bool send_segmented(std::span<const std::uint8_t> headers, std::span<const std::span<const std::uint8_t>> payloads,
                      std::uint16_t segment_size) override {
    if (!vnet_ || payloads.size() + 2 > kMaxSendPieces || headers.size() < kTcpOffset + 20 || segment_size == 0) {
      return false;
    }
    VnetHeader header{};
    header.flags = kVnetNeedsChecksum;
    header.gso_type = kVnetGsoTcpV4;
    header.hdr_len = static_cast<std::uint16_t>(headers.size());
    header.gso_size = segment_size;
    header.csum_start = kTcpOffset;
    header.csum_offset = kTcpChecksumField;
    iovec iov[kMaxSendPieces];
    int count = 0;
    iov[count++] = {&header, sizeof header};
    iov[count++] = {const_cast<std::uint8_t*>(headers.data()), headers.size()};
    std::size_t length = headers.size();
    for (const auto& piece : payloads) {
      iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
      length += piece.size();
    }
    return write_all(iov, count, length);
  }

  void signal_shutdown() override {
    std::uint64_t one = 1;
    (void)!::write(shutdown_.get(), &one, sizeof one);
  }

  // The device's file descriptor stays open while the reader holds the
  // session, and a tun device cannot be attached again meanwhile: end the
  // reader so the name can be opened or created again.
  void device_released() override { signal_shutdown(); }

 private:
  // One packet in one write; true when the device took all of it.
  bool write_all(const iovec* iov, int count, std::size_t packet_length) {
    const std::size_t expected = packet_length + (vnet_ ? sizeof(VnetHeader) : 0);
    for (;;) {
      const ssize_t n = ::writev(adapter_->fd(), iov, count);
      if (n >= 0) return static_cast<std::size_t>(n) == expected;
      if (errno != EINTR) return false;
    }
  }

  std::shared_ptr<TunAdapter> adapter_;
  Fd shutdown_;
  bool vnet_;
  std::unique_ptr<std::uint8_t[]> scratch_;
};

bool set_link_up(const std::string& name) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A longer transmit queue; the device keeps working with the old one when
// the system refuses.
void raise_transmit_queue(const std::string& name) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(sock.get(), SIOCGIFTXQLEN, &ifr) < 0 || ifr.ifr_qlen >= kTransmitQueueLength) return;
  ifr.ifr_qlen = kTransmitQueueLength;
  (void)::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr);
}

base::Result<std::shared_ptr<PacketSession>, std::string> TunAdapter::start_session() {
  if (!set_link_up(name_)) return base::err(std::string(kSessionFailed));
  raise_transmit_queue(name_);
  Fd shutdown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shutdown.valid()) return base::err(std::string(kSessionFailed));
  return std::shared_ptr<PacketSession>(std::make_shared<TunSession>(shared_from_this(), std::move(shutdown)));
}

class TunDriver final : public PacketDriver {
 public:
  base::Result<std::shared_ptr<PacketAdapter>, std::string> open_adapter(std::string_view name) override {
    if (!valid_device_name(name)) return base::err(std::string(kOpenFailed));
    std::string n(name);
    if (::if_nametoindex(n.c_str()) == 0) return base::err(std::string(kOpenFailed));
    return attach(n, IFF_TUN | IFF_NO_PI, kOpenFailed);
  }

  base::Result<std::shared_ptr<PacketAdapter>, std::string> create_adapter(std::string_view name) override {
    if (!valid_device_name(name)) return base::err(std::string(kCreateFailed));
    return attach(std::string(name), IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL, kCreateFailed);
  }

  DriverVersion running_driver_version() override {
    utsname u{};
    if (::uname(&u) != 0) return {0, system_text(errno)};
    std::string_view release(u.release);
    unsigned major = 0;
    unsigned minor = 0;
    auto [p1, e1] = std::from_chars(release.data(), release.data() + release.size(), major);
    if (e1 != std::errc() || p1 == release.data() + release.size() || *p1 != '.') {
      return {0, system_text(EINVAL)};
    }
    auto [p2, e2] = std::from_chars(p1 + 1, release.data() + release.size(), minor);
    if (e2 != std::errc() || major > 0xFFFF || minor > 0xFFFF || (major == 0 && minor == 0)) {
      return {0, system_text(EINVAL)};
    }
    (void)p2;
    return {(major << 16) | minor, {}};
  }

 private:
  static base::Result<std::shared_ptr<PacketAdapter>, std::string> attach(const std::string& name, int flags,
                                                                         std::string_view failure) {
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return base::err(system_text(errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(flags | IFF_VNET_HDR);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return base::err(std::string(failure));
    if (std::string_view(ifr.ifr_name) != name) return base::err(std::string(failure));
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return base::err(system_text(errno));
    // Without the offloads the header is still there (empty) on every
    // packet; with them the kernel hands over long TCP packets.
    (void)::ioctl(fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(kOffloads));
    return std::shared_ptr<PacketAdapter>(std::make_shared<TunAdapter>(std::move(fd), name, index, true));
  }
};

}  // namespace

base::Result<std::shared_ptr<PacketDriver>, std::string> load_packet_driver() {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return base::err(system_text(errno));
  return std::shared_ptr<PacketDriver>(std::make_shared<TunDriver>());
}

void name_current_thread(const char* name) {
  char buf[16] = {};
  std::strncpy(buf, name, sizeof buf - 1);
  (void)::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace velt::platform

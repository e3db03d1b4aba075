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
// session starts (a Wintun adapter is up by itself).

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
  TunAdapter(Fd fd, std::string name, unsigned index) : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}

  base::Result<std::shared_ptr<PacketSession>, std::string> start_session() override;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  unsigned index() const { return index_; }

 private:
  Fd fd_;
  std::string name_;
  unsigned index_;
};

class TunSession final : public PacketSession {
 public:
  TunSession(std::shared_ptr<TunAdapter> adapter, Fd shutdown)
      : adapter_(std::move(adapter)), shutdown_(std::move(shutdown)) {}

  // Reads into a buffer of the session's own (one reader at a time) and
  // copies out the packet's bytes alone: `packet` is not first filled to
  // the longest packet's size.
  PacketReceive try_receive(std::vector<std::uint8_t>& packet) override {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer);
    for (;;) {
      ssize_t n = ::read(adapter_->fd(), scratch_.get(), kReceiveBuffer);
      if (n >= 0) {
        packet.assign(scratch_.get(), scratch_.get() + n);
        return n == 0 ? PacketReceive::Empty : PacketReceive::Packet;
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
    for (;;) {
      ssize_t n = ::write(adapter_->fd(), packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
      if (errno != EINTR) return false;
    }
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
  std::shared_ptr<TunAdapter> adapter_;
  Fd shutdown_;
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

base::Result<std::shared_ptr<PacketSession>, std::string> TunAdapter::start_session() {
  if (!set_link_up(name_)) return base::err(std::string(kSessionFailed));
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
    ifr.ifr_flags = static_cast<short>(flags);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return base::err(std::string(failure));
    if (std::string_view(ifr.ifr_name) != name) return base::err(std::string(failure));
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return base::err(system_text(errno));
    return std::shared_ptr<PacketAdapter>(std::make_shared<TunAdapter>(std::move(fd), name, index));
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

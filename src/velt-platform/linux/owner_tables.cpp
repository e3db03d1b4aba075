// Linux backend of the owner tables: /proc/net/{tcp,tcp6,udp,udp6} list the
// sockets with their inode, /proc/<pid>/fd links name the inodes a process
// holds, and /proc/<pid>/exe gives the image. The owner of one socket is
// found through the kernel's socket diagnostics (one netlink dump of the
// protocol's sockets, no text to parse) and an index of socket inodes to
// processes that is rebuilt only when an inode is missing from it.

#include "velt/platform/owner_tables.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace velt::platform {
namespace {

// One row of /proc/net/*: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
// Addresses are hex in the kernel's host byte order per 32-bit word.
struct ProcSocket {
  asio::ip::address address;
  std::uint16_t port;
  std::uint64_t inode;
};

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<asio::ip::address> parse_proc_address(std::string_view hex) {
  if (hex.size() == 8) {
    auto word = parse_hex32(hex);
    if (!word) return std::nullopt;
    // The word holds the address bytes in memory order of a little-endian host.
    std::uint32_t w = *word;
    asio::ip::address_v4::bytes_type b{static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                       static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    return asio::ip::address_v4(b);
  }
  if (hex.size() == 32) {
    asio::ip::address_v6::bytes_type b{};
    for (int i = 0; i < 4; ++i) {
      auto word = parse_hex32(hex.substr(static_cast<std::size_t>(i) * 8, 8));
      if (!word) return std::nullopt;
      for (int j = 0; j < 4; ++j) b[static_cast<std::size_t>(i * 4 + j)] = static_cast<unsigned char>(*word >> (8 * j));
    }
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

base::Result<std::vector<ProcSocket>, OwnerTableError> read_proc_net(const char* path) {
  std::ifstream in(path);
  if (!in) return base::err(OwnerTableError{OwnerTableError::Kind::System, errno});
  std::vector<ProcSocket> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto address = parse_proc_address(std::string_view(local).substr(0, colon));
    auto port = parse_hex32(std::string_view(local).substr(colon + 1));
    std::uint64_t ino = 0;
    auto [p, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), ino);
    if (!address || !port || ec != std::errc()) continue;
    rows.push_back({*address, static_cast<std::uint16_t>(*port), ino});
  }
  return rows;
}

bool all_digits(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// socket inode -> owning pid, from the fd links of every process we may read.
std::unordered_map<std::uint64_t, std::uint32_t> socket_inode_owners() {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    std::uint32_t pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      std::array<char, 64> target{};
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
      if (n <= 0) continue;
      std::string_view t(target.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (t.substr(0, kPrefix.size()) != kPrefix || t.back() != ']') continue;
      std::uint64_t ino = 0;
      auto digits = t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), ino).ec != std::errc()) continue;
      owners.emplace(ino, pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

// The inode of the socket of `protocol` bound to address:port, from one
// netlink dump of the protocol's sockets of that family: nothing inside when
// there is no such socket; nothing at all when the kernel could not be asked.
std::optional<std::optional<std::uint64_t>> diag_socket_inode(std::uint8_t protocol, const asio::ip::address& address,
                                                              std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = address.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = protocol;
  request.body.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> wanted{};
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), wanted.begin());
  } else {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), wanted.begin());
  }
  const std::size_t wanted_len = address.is_v4() ? 4 : 16;

  std::optional<std::optional<std::uint64_t>> result;
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  bool done = false;
  // Each read brings at least one message; the dump ends with NLMSG_DONE.
  while (!done) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_type == NLMSG_DONE && !result) result.emplace();
        done = true;
        break;
      }
      if (result) continue;  // found; the rest of the dump is read and dropped
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      if (std::memcmp(m->id.idiag_src, wanted.data(), wanted_len) != 0) continue;
      result.emplace(m->idiag_inode);
    }
  }
  ::close(fd);
  if (!done) return std::nullopt;
  return result;
}

class ProcOwnerTables final : public OwnerTables {
 public:
  base::Result<std::optional<std::uint32_t>, OwnerTableError> find_owner(const asio::ip::address& address,
                                                                         std::uint16_t port) override {
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
      auto inode = diag_socket_inode(protocol, address, port);
      if (!inode) return OwnerTables::find_owner(address, port);  // no socket diagnostics here
      if (*inode) return std::optional<std::uint32_t>(owner_of_inode(**inode));
    }
    return no_owner();
  }

  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> tcp_table(AddressFamily family) override {
    return table(SocketProtocol::Tcp, family == AddressFamily::V4 ? "/proc/net/tcp" : "/proc/net/tcp6");
  }
  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> udp_table(AddressFamily family) override {
    return table(SocketProtocol::Udp, family == AddressFamily::V4 ? "/proc/net/udp" : "/proc/net/udp6");
  }

  std::optional<std::string> process_name(std::uint32_t pid) override {
    std::string base = "/proc/" + std::to_string(pid);
    std::array<char, 4096> target{};
    ssize_t n = readlink((base + "/exe").c_str(), target.data(), target.size() - 1);
    if (n > 0) {
      std::string_view path(target.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
        path.remove_suffix(kDeleted.size());
      auto slash = path.rfind('/');
      return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    // Kernel threads and processes of other users have no readable image.
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) return name;
    return std::nullopt;
  }

 private:
  // The process holding the socket inode (0 when none that we may read
  // holds it). A missing inode rebuilds the index once; lookups that missed
  // while a rebuild ran wait for it and use it.
  std::uint32_t owner_of_inode(std::uint64_t inode) {
    const auto seen = rebuilds_started_.load();
    if (auto pid = indexed_owner(inode)) return *pid;
    {
      std::lock_guard rebuild(rebuild_mutex_);
      if (rebuilds_started_.load() == seen) {
        ++rebuilds_started_;
        auto fresh = socket_inode_owners();
        std::lock_guard lock(index_mutex_);
        index_ = std::move(fresh);
      }
    }
    return indexed_owner(inode).value_or(0);
  }

  std::optional<std::uint32_t> indexed_owner(std::uint64_t inode) {
    std::lock_guard lock(index_mutex_);
    auto it = index_.find(inode);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  std::mutex index_mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> index_;
  std::mutex rebuild_mutex_;
  std::atomic<std::uint64_t> rebuilds_started_{0};

  base::Result<std::vector<SocketOwnerRow>, OwnerTableError> table(SocketProtocol protocol, const char* path) {
    auto sockets = read_proc_net(path);
    if (!sockets) return base::err(sockets.error());
    auto owners = socket_inode_owners();
    std::vector<SocketOwnerRow> rows;
    rows.reserve(sockets->size());
    for (const auto& s : *sockets) {
      auto it = owners.find(s.inode);
      rows.push_back({protocol, s.address, s.port, it == owners.end() ? 0u : it->second});
    }
    return rows;
  }
};

}  // namespace

std::shared_ptr<OwnerTables> system_owner_tables() { return std::make_shared<ProcOwnerTables>(); }

}  // namespace velt::platform

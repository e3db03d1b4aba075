// Linux backend of the owner tables: /proc/net/{tcp,tcp6,udp,udp6} list the
// sockets with their inode, /proc/<pid>/fd links name the inodes a process
// holds, and /proc/<pid>/exe gives the image. The owner of one socket is
// found through the kernel's socket diagnostics: when both ends of the
// socket are known, one exact query by those ends; otherwise one netlink
// dump of the protocol's sockets. The socket's inode is then mapped to its
// process through an index that is refreshed only when the inode is missing
// from it: first from the descriptors of the processes that owned the last
// sockets looked up, and only when none of them holds it, from every
// process.

#include "velt/platform/owner_tables.hpp"

#include "unique_fd.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The socket inode named by the fd link `target` ("socket:[N]"), if it is one.
std::optional<std::uint64_t> socket_inode_of_link(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.size() <= kPrefix.size() || target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']')
    return std::nullopt;
  std::uint64_t ino = 0;
  auto digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), ino).ec != std::errc()) return std::nullopt;
  return ino;
}

// The socket inodes held by one process; nothing when its descriptors
// cannot be read (gone, or another user's).
std::optional<std::vector<std::uint64_t>> process_socket_inodes(std::uint32_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  const int dir_fd = dirfd(fds);
  while (dirent* f = readdir(fds)) {
    if (!all_digits(f->d_name)) continue;
    std::array<char, 64> target{};
    const ssize_t n = readlinkat(dir_fd, f->d_name, target.data(), target.size() - 1);
    if (n <= 0) continue;
    if (auto ino = socket_inode_of_link(std::string_view(target.data(), static_cast<std::size_t>(n))))
      inodes.push_back(*ino);
  }
  closedir(fds);
  return inodes;
}

// socket inode -> owning pid, from the fd links of every process we may read.
std::unordered_map<std::uint64_t, std::uint32_t> socket_inode_owners() {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    auto inodes = process_socket_inodes(pid);
    if (!inodes) continue;
    for (const auto ino : *inodes) owners.emplace(ino, pid);
  }
  closedir(proc);
  return owners;
}

using AddressBytes = std::array<std::uint8_t, 16>;

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void put_address(const asio::ip::address& a, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

asio::ip::address diag_address(std::uint8_t family, const __be32 (&in)[4]) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), in, b.size());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), in, b.size());
  return asio::ip::address_v6(b);
}

// Whether the diagnostics message describes a socket bound exactly to
// address:port (a wildcard bind is not the same address).
bool bound_to(const inet_diag_msg& m, const asio::ip::address& address, std::uint16_t port) {
  return ntohs(m.id.idiag_sport) == port && unmapped(diag_address(m.idiag_family, m.id.idiag_src)) == unmapped(address);
}

// Whether the message describes a socket that a process holds (a connection
// in TIME_WAIT or an orphan has no inode: no descriptor names it) bound
// exactly to address:port. Ports of TCP and UDP are counted apart, so a UDP
// socket's port may also be that of a closed TCP connection still waiting.
bool held_and_bound_to(const inet_diag_msg& m, const asio::ip::address& address, std::uint16_t port) {
  return m.idiag_inode != 0 && bound_to(m, address, port);
}

// What the kernel said about one socket.
struct DiagFound {
  std::uint64_t inode;
  std::uint32_t uid;
};
// Nothing inside: no such socket. Nothing at all: the kernel could not be asked.
using DiagAnswer = std::optional<std::optional<DiagFound>>;

linux_backend::Fd open_diag_socket() {
  return linux_backend::Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

bool send_diag_request(int fd, const inet_diag_req_v2& body, std::uint16_t flags) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = flags;
  request.header.nlmsg_seq = 1;
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// One exact query for the socket of `protocol` whose local end is `local`
// and whose peer is `remote`. The kernel looks the socket up as it would for
// an arriving packet, so a UDP socket that is not connected is found too.
DiagAnswer diag_exact(std::uint8_t protocol, const SocketEnd& local, const SocketEnd& remote) {
  auto fd = open_diag_socket();
  if (!fd.valid()) return std::nullopt;
  inet_diag_req_v2 req{};
  req.sdiag_family = local.address.is_v4() ? AF_INET : AF_INET6;
  req.sdiag_protocol = protocol;
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // For TCP the request names the socket's own end as the source; for UDP
  // the kernel takes the ends the other way round, as in an arriving packet.
  const SocketEnd& source = protocol == IPPROTO_UDP ? remote : local;
  const SocketEnd& destination = protocol == IPPROTO_UDP ? local : remote;
  put_address(source.address, req.id.idiag_src);
  put_address(destination.address, req.id.idiag_dst);
  req.id.idiag_sport = htons(source.port);
  req.id.idiag_dport = htons(destination.port);
  if (!send_diag_request(fd.get(), req, NLM_F_REQUEST)) return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  // The kernel answers while handling the request, so the reply is queued
  // by now: one datagram, either the socket or an error.
  ssize_t n = 0;
  do {
    n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto len = static_cast<unsigned int>(n);
  auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
  if (!NLMSG_OK(h, len)) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) return DiagAnswer(std::in_place);
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The lookup may settle on a socket bound to the wildcard address or a
  // listener; only the socket bound to exactly this end is the one asked for.
  if (!held_and_bound_to(*m, local.address, local.port)) return DiagAnswer(std::in_place);
  return DiagAnswer(std::in_place, DiagFound{m->idiag_inode, m->idiag_uid});
}

// The socket of `protocol` bound to address:port, from one netlink dump of
// the protocol's sockets of that family.
DiagAnswer diag_dump(std::uint8_t protocol, const asio::ip::address& address, std::uint16_t port) {
  auto fd = open_diag_socket();
  if (!fd.valid()) return std::nullopt;
  inet_diag_req_v2 req{};
  req.sdiag_family = address.is_v4() ? AF_INET : AF_INET6;
  req.sdiag_protocol = protocol;
  req.idiag_states = ~0u;
  if (!send_diag_request(fd.get(), req, NLM_F_REQUEST | NLM_F_DUMP)) return std::nullopt;

  std::optional<DiagFound> found;
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  // Each read brings at least one message; the dump ends with NLMSG_DONE.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type == NLMSG_DONE) return DiagAnswer(std::in_place, found);
      if (found) continue;  // found; the rest of the dump is read and dropped
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (held_and_bound_to(*m, address, port)) found = DiagFound{m->idiag_inode, m->idiag_uid};
    }
  }
}

class ProcOwnerTables final : public OwnerTables {
 public:
  base::Result<std::optional<std::uint32_t>, OwnerTableError> find_owner(const asio::ip::address& address,
                                                                         std::uint16_t port,
                                                                         const std::optional<SocketEnd>& remote) override {
    const SocketEnd local{unmapped(address), port};
    // Both ends must be of one family to be asked for together.
    std::optional<SocketEnd> peer;
    if (remote && unmapped(remote->address).is_v4() == local.address.is_v4())
      peer = SocketEnd{unmapped(remote->address), remote->port};
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
      auto answer = peer ? diag_exact(protocol, local, *peer) : diag_dump(protocol, local.address, local.port);
      if (!answer) return OwnerTables::find_owner(address, port, remote);  // no socket diagnostics here
      if (*answer) return std::optional<std::uint32_t>(owner_of_inode((*answer)->inode));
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
  static constexpr std::size_t kRecentOwners = 8;

  // The process holding the socket inode (0 when none that we may read
  // holds it). The index answers when it knows the inode; otherwise the
  // processes that owned the last sockets are read again, and only when
  // none of them holds it is every process read. Lookups that missed while
  // such a full rebuild ran wait for it and use it.
  std::uint32_t owner_of_inode(std::uint64_t inode) {
    const auto seen = rebuilds_started_.load();
    if (auto pid = indexed_owner(inode)) return *pid;
    for (const auto pid : recent_owners()) {
      if (rescan_process(pid, inode)) return pid;
    }
    {
      std::lock_guard rebuild(rebuild_mutex_);
      if (rebuilds_started_.load() == seen) {
        ++rebuilds_started_;
        auto fresh = socket_inode_owners();
        std::lock_guard lock(index_mutex_);
        index_ = std::move(fresh);
        by_pid_.clear();
        for (const auto& [ino, pid] : index_) by_pid_[pid].push_back(ino);
      }
    }
    return indexed_owner(inode).value_or(0);
  }

  // The indexed owner of the inode, which becomes the most recent owner.
  std::optional<std::uint32_t> indexed_owner(std::uint64_t inode) {
    std::lock_guard lock(index_mutex_);
    auto it = index_.find(inode);
    if (it == index_.end()) return std::nullopt;
    note_recent(it->second);
    return it->second;
  }

  std::vector<std::uint32_t> recent_owners() {
    std::lock_guard lock(index_mutex_);
    return recent_;
  }

  void note_recent(std::uint32_t pid) {
    auto it = std::find(recent_.begin(), recent_.end(), pid);
    if (it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecentOwners) recent_.pop_back();
  }

  // Reads the sockets of one process into the index in place of what it held
  // before; true when the process holds `inode`.
  bool rescan_process(std::uint32_t pid, std::uint64_t inode) {
    auto inodes = process_socket_inodes(pid);
    std::lock_guard lock(index_mutex_);
    if (auto old = by_pid_.find(pid); old != by_pid_.end()) {
      for (const auto ino : old->second) {
        if (auto it = index_.find(ino); it != index_.end() && it->second == pid) index_.erase(it);
      }
      by_pid_.erase(old);
    }
    if (!inodes) {
      std::erase(recent_, pid);  // gone, or no longer ours to read
      return false;
    }
    for (const auto ino : *inodes) index_[ino] = pid;
    const bool holds = std::find(inodes->begin(), inodes->end(), inode) != inodes->end();
    by_pid_[pid] = std::move(*inodes);
    if (holds) note_recent(pid);
    return holds;
  }

  std::mutex index_mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> index_;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> by_pid_;
  std::vector<std::uint32_t> recent_;  // most recent first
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

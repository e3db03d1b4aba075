// Linux backend of the owner tables: /proc/net/{tcp,tcp6,udp,udp6} list the
// sockets with their inode, /proc/<pid>/fd links name the inodes a process
// holds, and /proc/<pid>/exe gives the image.

#include "velt/platform/owner_tables.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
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

class ProcOwnerTables final : public OwnerTables {
 public:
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

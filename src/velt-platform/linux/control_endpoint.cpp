// Linux backend of the control endpoint: a Unix domain stream socket whose
// file has mode 0600, in a directory owned by the process's user (or root).
// A peer whose user id is neither the process's nor root's is dropped as
// soon as it is accepted. A leftover socket file is replaced only when
// nothing answers on it, so a second client cannot take over the endpoint
// of a running one; an endpoint removes only the file it made itself.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "velt/base/output.hpp"
#include "velt/platform/control_endpoint.hpp"

#include "unique_fd.hpp"

namespace velt::platform {
namespace {

using asio::local::stream_protocol;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

base::IoError os_error(int code) { return base::IoError::from_os(code); }

using linux_backend::Fd;

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The socket's directory: created with mode 0700 when missing, and it must
// belong to the process's user or to root.
base::Result<void, base::IoError> check_directory(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::err(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return base::err(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return base::err(os_error(EPERM));
  return {};
}

// Clears the way for a new socket at `path`: a socket file that nothing
// answers on is one a previous endpoint left behind, and is removed; a file
// where an endpoint still listens is left alone ("address in use"), so that
// a second client cannot take the control channel from a running one. A
// file that is not a socket is left alone too and reported.
base::Result<void, base::IoError> remove_stale_socket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::err(os_error(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::err(os_error(EEXIST));
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return base::err(os_error(errno));
  // A listener takes the connection or, with its queue full, says to try
  // again; only a socket without a listener refuses it.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return base::err(os_error(EADDRINUSE));
  }
  if (errno == ENOENT) return {};
  if (errno != ECONNREFUSED) return base::err(os_error(EADDRINUSE));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::err(os_error(errno));
  return {};
}

// The directory of the socket for a user without a runtime directory.
std::string fallback_control_directory(uid_t uid) { return "/tmp/velt-client-" + std::to_string(uid); }

// True when `dir` is a directory (not a link to one) of this user with mode
// 0700; fills `st` either way.
bool private_directory(const std::string& dir, struct stat& st) {
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

class SocketStream final : public ControlStream {
 public:
  explicit SocketStream(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), use_tuple);
    (void)n;
    co_return ec;
  }

 private:
  stream_protocol::socket socket_;
};

class SocketEndpoint final : public ControlEndpoint {
 public:
  SocketEndpoint(const asio::any_io_executor& ex, std::string path) : path_(std::move(path)), acceptor_(ex) {}

  ~SocketEndpoint() override {
    if (acceptor_.is_open()) {
      std::error_code ignored;
      acceptor_.close(ignored);
    }
    remove_own_file();
  }

  base::Result<void, base::IoError> create_instance() override {
    if (acceptor_.is_open()) return {};
    sockaddr_un addr{};
    if (!fill_address(path_, addr)) return base::err(os_error(ENAMETOOLONG));
    if (auto dir = check_directory(path_); !dir.ok()) return dir;
    if (auto removed = remove_stale_socket(path_, addr); !removed.ok()) return removed;

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return base::err(os_error(errno));
    // The file takes the socket's mode when it is bound; setting it first
    // leaves no moment in which the file is open to others.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return base::err(os_error(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return base::err(os_error(errno));
    }
    if (::chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      const int code = errno;
      ::unlink(path_.c_str());
      return base::err(os_error(code));
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      std::lock_guard lock(file_mu_);
      bound_file_ = std::make_pair(st.st_dev, st.st_ino);
    }
    std::error_code ec;
    acceptor_.assign(stream_protocol(), fd.get(), ec);
    if (ec) {
      ::unlink(path_.c_str());
      return base::err(base::IoError::from_error_code(ec));
    }
    fd.release();
    return {};
  }

  asio::awaitable<base::Result<std::unique_ptr<ControlStream>, base::IoError>> wait_for_client() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        co_return base::err(base::IoError::from_error_code(ec));
      }
      if (!peer_allowed(socket.native_handle())) continue;  // closed here, unanswered
      co_return std::unique_ptr<ControlStream>(std::make_unique<SocketStream>(std::move(socket)));
    }
  }

  // Removes the socket file unless a newer endpoint has replaced it; once.
  void remove_own_file() override {
    std::lock_guard lock(file_mu_);
    struct stat st {};
    if (bound_file_ && ::lstat(path_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == *bound_file_) {
      ::unlink(path_.c_str());
    }
    bound_file_.reset();
  }

 private:
  std::string path_;
  stream_protocol::acceptor acceptor_;
  std::mutex file_mu_;
  std::optional<std::pair<dev_t, ino_t>> bound_file_;  // guarded by file_mu_
};

}  // namespace

std::unique_ptr<ControlEndpoint> make_control_endpoint(const asio::any_io_executor& ex, std::string location) {
  return std::make_unique<SocketEndpoint>(ex, std::move(location));
}

std::string default_control_endpoint() {
  if (const char* set = std::getenv("VELT_CONTROL_SOCKET"); set != nullptr && *set != '\0') return set;
  const uid_t uid = ::geteuid();
  if (uid == 0 && ::access("/run", W_OK) == 0) return "/run/velt-client/control.sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/velt-client/control.sock";
  }
  return fallback_control_directory(uid) + "/control.sock";
}

std::string serving_control_endpoint() {
  const std::string nominal = default_control_endpoint();
  const std::string fallback = fallback_control_directory(::geteuid());
  const std::string dir = std::filesystem::path(nominal).parent_path().string();
  if (dir != fallback) return nominal;
  // Anyone can make a directory under /tmp: one this user did not make
  // private itself may be another user's, who could then keep the socket
  // from being made, or reach or replace it.
  (void)::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (private_directory(dir, st)) return nominal;
  std::string pattern = fallback + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    base::err_fmt("warn: control socket directory {} is not private to this user and no other could be made ({})",
                  dir, os_error(errno).display());
    return nominal;
  }
  base::err_fmt("warn: control socket directory {} is not private to this user (owner uid {}, mode {:o}); using {}",
                dir, st.st_uid, st.st_mode & 07777, pattern);
  return pattern + "/control.sock";
}

}  // namespace velt::platform

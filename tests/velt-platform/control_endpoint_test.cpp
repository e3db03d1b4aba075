#include "velt/platform/control_endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "velt_testing.hpp"

namespace velt::platform {
namespace {

using namespace std::chrono_literals;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Connects and returns the descriptor, or -1 with errno set.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

TEST(ControlEndpointLinux, SocketFileHasMode0600InAPrivateDirectory) {
  testing::TempDir dir;
  const auto path = dir / "sub" / "control.sock";
  asio::io_context ctx;
  auto endpoint = make_control_endpoint(ctx.get_executor(), path.string());
  ASSERT_TRUE(endpoint->create_instance().ok());
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 07777, static_cast<mode_t>(0600));
  EXPECT_EQ(mode_of(path.parent_path()) & 07777, static_cast<mode_t>(0700));
  EXPECT_TRUE(endpoint->create_instance().ok()) << "a second call keeps the same listener";
  endpoint.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes with the endpoint";
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A second endpoint at the path of one that listens leaves it alone: it
// fails with "address in use", and going away it removes nothing.
TEST(ControlEndpointLinux, ALiveEndpointKeepsItsPath) {
  testing::TempDir dir;
  const auto path = (dir / "control.sock").string();
  asio::io_context ctx;
  auto first = make_control_endpoint(ctx.get_executor(), path);
  ASSERT_TRUE(first->create_instance().ok());
  const ino_t before = inode_of(path);
  auto second = make_control_endpoint(ctx.get_executor(), path);
  auto created = second->create_instance();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), base::IoErrorKind::AddrInUse);
  second.reset();
  EXPECT_EQ(inode_of(path), before);
  const int fd = connect_to(path);
  EXPECT_GE(fd, 0) << "the first endpoint still answers";
  ::close(fd);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A socket file nothing listens on (left by a process that ended without
// removing it) is replaced; the file keeps its mode.
TEST(ControlEndpointLinux, AStaleSocketIsReplaced) {
  testing::TempDir dir;
  const auto path = (dir / "control.sock").string();
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(stale, 1), 0);
    ::close(stale);
  }
  ASSERT_LT(connect_to(path), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  asio::io_context ctx;
  auto endpoint = make_control_endpoint(ctx.get_executor(), path);
  ASSERT_TRUE(endpoint->create_instance().ok());
  EXPECT_EQ(mode_of(path) & 07777, static_cast<mode_t>(0600));
  const int fd = connect_to(path);
  EXPECT_GE(fd, 0) << "the new socket answers";
  ::close(fd);
}

// The exits that end the process without unwinding it remove the socket
// file through `remove_own_file` while the endpoint still listens; a file
// that is no longer the one it made stays.
TEST(ControlEndpointLinux, RemoveOwnFileTakesOnlyTheFileItMade) {
  testing::TempDir dir;
  const auto path = (dir / "control.sock").string();
  asio::io_context ctx;
  auto endpoint = make_control_endpoint(ctx.get_executor(), path);
  ASSERT_TRUE(endpoint->create_instance().ok());
  endpoint->remove_own_file();
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed while the endpoint lives";

  auto second = make_control_endpoint(ctx.get_executor(), path);
  ASSERT_TRUE(second->create_instance().ok());
  // Someone else's file at the path since: left alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  dir.write("control.sock", "other");
  second->remove_own_file();
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ControlEndpointLinux, AFileThatIsNotASocketIsLeftAlone) {
  testing::TempDir dir;
  const auto path = dir.write("control.sock", "data");
  asio::io_context ctx;
  auto endpoint = make_control_endpoint(ctx.get_executor(), path.string());
  auto created = endpoint->create_instance();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), base::IoErrorKind::AlreadyExists);
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "data");
}

TEST(ControlEndpointLinux, PathTooLongIsAnError) {
  asio::io_context ctx;
  auto endpoint = make_control_endpoint(ctx.get_executor(), "/tmp/" + std::string(200, 'x'));
  EXPECT_FALSE(endpoint->create_instance().ok());
}

TEST(ControlEndpointLinux, DefaultLocation) {
  ::setenv("VELT_CONTROL_SOCKET", "/some/where.sock", 1);
  EXPECT_EQ(default_control_endpoint(), "/some/where.sock");
  ::unsetenv("VELT_CONTROL_SOCKET");
  if (::geteuid() == 0 && ::access("/run", W_OK) == 0) {
    EXPECT_EQ(default_control_endpoint(), "/run/velt-client/control.sock");
  } else {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(default_control_endpoint(), "/run/user/1234/velt-client/control.sock");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(default_control_endpoint(), "/tmp/velt-client-" + std::to_string(::geteuid()) + "/control.sock");
  }
}

// A client of another user: refused by the file's mode, and, with the mode
// opened up, dropped unanswered by the peer check, while a same-user client
// that connected after it is served.
TEST(ControlEndpointLinux, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = (dir / "control.sock").string();

  // A child that connects as nobody. Exit status: 13 when the connect is
  // refused with EACCES, 0 when connected and then closed unanswered, 1
  // otherwise. It writes one byte to `ready` once connected.
  auto as_nobody = [&](int ready) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = connect_to(path);
      if (fd < 0) ::_exit(errno == EACCES ? 13 : 1);
      if (::write(ready, "r", 1) != 1) ::_exit(1);
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::send(fd, "\x0f\0\0\0", 4, MSG_NOSIGNAL);
      char c;
      const ssize_t n = ::recv(fd, &c, 1, 0);
      ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    return pid;
  };
  auto status_of = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  bool served_own = false;
  EXPECT_TRUE(testing::run_async_test(1, 30s, [&]() -> asio::awaitable<void> {
    auto endpoint = make_control_endpoint(co_await asio::this_coro::executor, path);
    EXPECT_TRUE(endpoint->create_instance().ok());
    EXPECT_EQ(status_of(as_nobody(ready[1])), 13);

    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    const pid_t child = as_nobody(ready[1]);
    char r;
    EXPECT_EQ(::read(ready[0], &r, 1), 1);  // the other user is connected first
    const int own = connect_to(path);
    EXPECT_GE(own, 0);
    auto client = co_await endpoint->wait_for_client();
    EXPECT_TRUE(client.ok());
    if (client.ok()) {
      std::array<std::uint8_t, 3> buf{};
      ::send(own, "abc", 3, MSG_NOSIGNAL);
      EXPECT_FALSE(co_await (*client)->read_exact(buf));
      served_own = buf == std::array<std::uint8_t, 3>{'a', 'b', 'c'};
    }
    EXPECT_EQ(status_of(child), 0);
    ::close(own);
  }));
  EXPECT_TRUE(served_own);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace velt::platform

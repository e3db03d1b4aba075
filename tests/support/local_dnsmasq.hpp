#pragma once
// dnsmasq on 127.0.0.1 with a few local names and no upstream servers, for
// tests of the DNS client against a real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace velt::testing {

class LocalDnsmasq {
 public:
  // Serves multi.test (127.0.0.7 and 127.0.0.8), v6only.test (::1 only) and
  // answers NXDOMAIN for every other name under test; `extra` adds options.
  explicit LocalDnsmasq(std::vector<std::string> extra = {}) {
    // The free port is only free when it is looked at: another process may
    // bind it before dnsmasq does, which then exits. A new port is tried then.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(extra);
  }
  ~LocalDnsmasq() { stop(); }
  LocalDnsmasq(const LocalDnsmasq&) = delete;
  LocalDnsmasq& operator=(const LocalDnsmasq&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::uint16_t port() const { return port_; }
  asio::ip::udp::endpoint endpoint() const {
    return asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  }
  bool running() const { return pid_ > 0 && port_taken(port_); }

  static std::uint16_t free_udp_port() {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  static bool port_taken(std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::v4());
    std::error_code ec;
    s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec == asio::error::address_in_use;
  }

 private:
  void start(const std::vector<std::string>& extra) {
    port_ = free_udp_port();
    std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port_), "--local=/test/",
                                     "--host-record=multi.test,127.0.0.7", "--host-record=multi.test,127.0.0.8",
                                     "--host-record=v6only.test,::1", "--user=root", "--pid-file=",
                                     "--conf-file=/dev/null", "--log-facility=/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
    if (!wait_until_answering()) stop();
  }

  // Up once it answers a query for one of its names; false if it exited
  // first (or, bounded, never answered). Each wait is for the reply itself,
  // at most 100 ms before the query is sent again.
  bool wait_until_answering() {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int fd = s.native_handle();
    // Query 0x5a5a: multi.test, type A, class IN, recursion desired.
    const std::array<std::uint8_t, 28> query = {0x5a, 0x5a, 0x01, 0x00, 0, 1,   0,   0,   0,   0, 0, 0, 5, 'm',
                                                'u',  'l',  't',  'i',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    const auto server = endpoint();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // exited (reaped here)
        return false;
      }
      (void)::sendto(fd, query.data(), query.size(), 0, server.data(), static_cast<socklen_t>(server.size()));
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      std::array<std::uint8_t, 512> reply{};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 2 && reply[0] == 0x5a && reply[1] == 0x5a && ntohs(from.sin_port) == port_) {
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velt::testing

#pragma once
// dnsmasq on 127.0.0.1 with a few local names and no upstream servers, for
// tests of the DNS client against a real server.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace velt::testing {

class LocalDnsmasq {
 public:
  // Serves multi.test (127.0.0.7 and 127.0.0.8), v6only.test (::1 only) and
  // answers NXDOMAIN for every other name under test; `extra` adds options.
  explicit LocalDnsmasq(std::vector<std::string> extra = {}) {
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
    // Up once its port is taken (bounded wait).
    for (int i = 0; i < 250 && !port_taken(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velt::testing

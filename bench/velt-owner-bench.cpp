// velt-owner-bench: the cost of finding the process that owns a new
// connection, as the mixed inbound asks for it, with many other processes
// running. Starts helper processes that each hold a few sockets, then opens
// loopback connections one at a time and times one owner lookup for each
// (both ends given, a fresh local port each time, so the flow cache never
// answers). Prints one JSON object: median and p90 per lookup.
//
//   velt-owner-bench [helpers=300] [connections=400]

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velt/base/clock.hpp"
#include "velt/client/routing/owner_process.hpp"

namespace {

// The bench's real clock.
velt::base::SystemClock bench_clock;

constexpr int kSocketsPerHelper = 4;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t port_of(int fd, bool peer = false) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return ntohs(a.sin_port);
}

// A helper: holds a few UDP sockets until its pipe closes.
[[noreturn]] void helper(int hold) {
  for (int i = 0; i < kSocketsPerHelper; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    if (fd >= 0) (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  char byte;
  while (::read(hold, &byte, 1) > 0) {
  }
  ::_exit(0);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int helpers = argc > 1 ? std::atoi(argv[1]) : 300;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 400;

  int hold[2];
  if (::pipe(hold) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < helpers; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(hold[1]);
      helper(hold[0]);
    }
    children.push_back(pid);
  }
  ::close(hold[0]);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = loopback(0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, 128) != 0) {
    return 1;
  }
  const std::uint16_t listen_port = port_of(listener);
  const auto address = asio::ip::make_address("127.0.0.1");

  auto resolver = velt::client::new_owner_process_resolver(bench_clock);
  std::vector<double> micros;
  int found = 0;
  for (int i = 0; i < connections; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(listen_port);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    const int accepted = ::accept(listener, nullptr, nullptr);
    const velt::client::SocketAddress key(address, port_of(accepted, true));
    const velt::client::SocketAddress ours(address, listen_port);
    const auto start = std::chrono::steady_clock::now();
    auto owner = resolver->lookup(key, ours);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (owner && owner->pid == static_cast<std::uint32_t>(::getpid())) ++found;
    ::close(accepted);
    ::close(client);
  }

  ::close(hold[1]);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::printf(
      "{\"helpers\": %zu, \"connections\": %d, \"found\": %d, \"median_us\": %.1f, \"p90_us\": %.1f, "
      "\"max_us\": %.1f}\n",
      children.size(), connections, found, percentile(micros, 0.5), percentile(micros, 0.9),
      *std::max_element(micros.begin(), micros.end()));
  return found == connections ? 0 : 1;
}

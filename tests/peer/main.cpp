// velt-test-upstream: runs the test upstream on loopback until its time is up
// (--run-seconds) or it is interrupted. See README.md beside this file.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <velt/base/bytes.hpp>
#include <velt/base/output.hpp>

#include "upstream_server.hpp"

namespace {

// Waits until `deadline` or until one of `signals` (blocked in every thread)
// is sent; the main thread takes it synchronously, so it does not matter
// which thread the system would have run a handler on.
void wait_for_stop(const sigset_t& signals, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) return;
    if (errno != EINTR && errno != EAGAIN) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velt;
  auto parsed = peer::parse_command_line(argc, argv);
  if (!parsed) {
    std::fputs(parsed.error().c_str(), stderr);
    std::fputc('\n', stderr);
    return 2;
  }
  base::ignore_sigpipe();
  // Blocked before the server's threads start, so that they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    peer::TestUpstream server(std::move(*parsed));
    if (server.options().cert_dir) peer::write_test_chain(server.chain(), *server.options().cert_dir);
    server.start();
    base::out_fmt("velt-test-upstream listening on {}:{} mode={} udp={}", server.options().listen_host,
                  server.port(), server.options().mode == peer::TlsMode::Reality ? "reality" : "standard",
                  server.udp_port());
    if (server.options().mode == peer::TlsMode::Reality)
      base::out_fmt("reality public key {}", base::to_hex(server.reality_public_key()));
    wait_for_stop(stop_signals, std::chrono::steady_clock::now() + std::chrono::seconds(server.options().run_seconds));
    server.stop();
  } catch (const std::exception& e) {
    base::err_fmt("velt-test-upstream: {}", e.what());
    return 1;
  }
  return 0;
}

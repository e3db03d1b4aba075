// velt-test-upstream: runs the test upstream on loopback until its time is up
// (--run-seconds) or it is interrupted. See README.md beside this file.

#include <csignal>
#include <cstdio>
#include <thread>

#include <velt/base/bytes.hpp>
#include <velt/base/output.hpp>

#include "upstream_server.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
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
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    peer::TestUpstream server(std::move(*parsed));
    if (server.options().cert_dir) peer::write_test_chain(server.chain(), *server.options().cert_dir);
    server.start();
    base::out_fmt("velt-test-upstream listening on {}:{} mode={} udp={}", server.options().listen_host,
                  server.port(), server.options().mode == peer::TlsMode::Reality ? "reality" : "standard",
                  server.udp_port());
    if (server.options().mode == peer::TlsMode::Reality)
      base::out_fmt("reality public key {}", base::to_hex(server.reality_public_key()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(server.options().run_seconds);
    while (!g_stop && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
  } catch (const std::exception& e) {
    base::err_fmt("velt-test-upstream: {}", e.what());
    return 1;
  }
  return 0;
}

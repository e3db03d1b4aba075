// velt-tls-probe --connect 127.0.0.1:PORT --sni NAME --profile N
//                [--trusted-der FILE | --verify-system | --no-verify]
//                [--reality-key HEX] [--exporter-label TEXT] [--keylog FILE]
//
// Runs the camouflaged client handshake against a server. On success prints
// "suite: 0x1301" (the negotiated suite) and "exporter: HEX" and exits 0; on
// failure prints the handshake error's display text and exits 1.
//
// The exporter is the one the auth record is masked with, unless
// --exporter-label names another label (then with no context, as
// `openssl s_server -keymatexport` computes it). --keylog appends the traffic
// secrets in the NSS key-log format, to compare with a server's key log.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/output.hpp"
#include "velt/veil/shade_tls_connect.hpp"
#include "velt/veil/protocol_labels.hpp"

namespace {

using namespace velt;

// With none of the three certificate flags, verify stays false. verify and trusted_der act as a
// pair: --verify-system leaves true with no file, --trusted-der true with a path, --no-verify
// false with no file. The flags overwrite each other, so the last one on the command line wins.
struct ProbeOptions {
  std::string host;
  std::string port;
  std::string sni;
  veil::HelloProfile profile = veil::HelloProfile::GreasedHybrid;
  bool verify = false;
  std::optional<std::string> trusted_der;
  std::optional<std::array<std::uint8_t, 32>> reality_key;
  std::optional<std::string> exporter_label;
  std::optional<std::string> keylog;
};

// Returns 2 so that callers can write `return usage(...)`. Files that cannot be opened take this
// path too, while connect and handshake failures exit with 1.
int usage(std::string_view why) {
  base::err_fmt("velt-tls-probe: {}", why);
  base::err_line(
      "usage: velt-tls-probe --connect HOST:PORT --sni NAME --profile N "
      "[--trusted-der FILE | --verify-system | --no-verify] [--reality-key HEX] "
      "[--exporter-label TEXT] [--keylog FILE]");
  return 2;
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty buffer. Stream
// buffer iterators read raw bytes, so bytes that look like whitespace are kept.
std::optional<base::Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  ProbeOptions opt;
  bool have_connect = false, have_sni = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Steps the loop's own index, so call it at most once per option. The next argument is taken
    // whatever it looks like: `--sni --keylog` makes "--keylog" the name.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--no-verify") {
      opt.verify = false;
      opt.trusted_der.reset();
      continue;
    }
    if (a == "--verify-system") {
      opt.verify = true;
      opt.trusted_der.reset();
      continue;
    }
    // From here on each option consumes a value, so a new flag without one must be handled above
    // and `continue`.
    auto v = value();
    if (!v) return usage(fmt::format("{} needs a value", a));
    if (a == "--connect") {
      // Splits at the last colon, so a host with colons of its own keeps them: "::1:443" gives
      // "::1" and "443".
      const auto colon = v->rfind(':');
      if (colon == std::string::npos) return usage("--connect needs HOST:PORT");
      opt.host = v->substr(0, colon);
      opt.port = v->substr(colon + 1);
      have_connect = true;
    } else if (a == "--sni") {
      opt.sni = *v;
      have_sni = true;
    } else if (a == "--profile") {
      if (v->size() != 1 || (*v)[0] < '0' || (*v)[0] > '9') return usage("--profile takes 0..4");
      auto p = veil::hello_profile_from_u8(static_cast<std::uint8_t>((*v)[0] - '0'));
      if (!p) return usage("--profile takes 0..4");
      opt.profile = *p;
    } else if (a == "--trusted-der") {
      opt.verify = true;
      opt.trusted_der = *v;
    } else if (a == "--reality-key") {
      auto key = base::from_hex(*v);
      // The length check has to come before the copy, since k has room for exactly 32 bytes.
      if (!key || key->size() != 32) return usage("--reality-key takes 64 hex digits");
      std::array<std::uint8_t, 32> k{};
      std::copy(key->begin(), key->end(), k.begin());
      opt.reality_key = k;
    } else if (a == "--exporter-label") {
      opt.exporter_label = *v;
    } else if (a == "--keylog") {
      opt.keylog = *v;
    } else {
      return usage(fmt::format("unknown option {}", a));
    }
  }
  if (!have_connect || !have_sni) return usage("--connect and --sni are required");

  // Stays empty under --verify-system, which sets verify without naming a certificate. A file
  // given by --trusted-der becomes a list of one.
  std::optional<std::vector<base::Bytes>> trusted;
  if (opt.trusted_der) {
    auto der = read_file(*opt.trusted_der);
    if (!der) return usage(fmt::format("cannot read {}", *opt.trusted_der));
    trusted = std::vector<base::Bytes>{std::move(*der)};
  }

  std::FILE* keylog = nullptr;
  if (opt.keylog) {
    // Opened before any connection is made, so a bad path ends the run without touching the
    // network.
    keylog = std::fopen(opt.keylog->c_str(), "a");
    if (!keylog) return usage(fmt::format("cannot open {}", *opt.keylog));
  }
  veil::ShadeTlsHooks hooks;
  // The hook is installed even without --keylog and then does nothing, because it holds a null
  // FILE pointer.
  hooks.key_log = [keylog](std::string_view label, base::ByteSpan random, base::ByteSpan secret) {
    if (!keylog) return;
    // The label is a string_view and need not end in a null byte, so its length is passed along.
    std::fprintf(keylog, "%.*s %s %s\n", static_cast<int>(label.size()), label.data(),
                 base::to_hex(random).c_str(), base::to_hex(secret).c_str());
    // Flushed line by line, so secrets already logged can be read even if the handshake fails
    // later.
    std::fflush(keylog);
  };

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(opt.host, opt.port, ec);
  // Skipped when the lookup failed, so ec still holds the lookup's error for the message below.
  if (!ec) asio::connect(socket, endpoints, ec);
  if (ec) {
    base::err_fmt("connect {}:{}: {}", opt.host, opt.port, ec.message());
    return 1;
  }

  veil::ShadeTlsConnectParams params(std::move(socket));
  params.server_name = opt.sni;
  params.trusted_certificates = std::move(trusted);
  params.verify_certificate = opt.verify;
  params.profile = opt.profile;
  // Passed by pointer, so hooks has to outlive io.run().
  params.hooks = &hooks;
  if (opt.reality_key) {
    params.reality = true;
    params.reality_public_key = *opt.reality_key;
  }
  if (opt.exporter_label) {
    params.exporter_label = base::Bytes(opt.exporter_label->begin(), opt.exporter_label->end());
  } else {
    params.exporter_label = base::Bytes(veil::kExporterLabel.begin(), veil::kExporterLabel.end());
    params.exporter_context = base::Bytes(veil::kExporterContext.begin(), veil::kExporterContext.end());
  }
  // In TLS 1.3 the length goes into the derivation itself, so another length gives different
  // bytes, not a longer or shorter form of the same ones.
  params.exporter_length = 32;

  std::optional<base::Result<veil::TlsHandshakeOutcome, veil::ShadeTlsError>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result.emplace(co_await veil::shade_tls_connect(std::move(params))); },
      asio::detached);
  // Returns once the handshake coroutine has finished. The coroutine refers to params and result
  // in this frame, and the key-log hook writes while it runs, so both the read of result and the
  // fclose must come after it.
  io.run();
  auto& outcome = *result;
  if (keylog) std::fclose(keylog);
  if (!outcome) {
    base::err_line(outcome.error().display());
    return 1;
  }
  base::out_fmt("suite: 0x{:04x}", outcome->cipher_suite);
  base::out_fmt("exporter: {}", base::to_hex(outcome->exporter->span()));
  return 0;
}

/*
 * Turns command-line flags or TOML text into one PeerOptions value, or into the message of the
 * first setting that fails. Both routes share the setters for listen address, mode, UUIDs, faults,
 * session answer and hosts, and both write into an options value that may already hold settings,
 * so a file and flags merge in the order they are read. Whether the listen host is allowed depends
 * on another option, so that check runs once, after the last setting; a file named on the command
 * line therefore goes through the unchecked parser.
 */
#include "peer_options.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <asio/ip/address.hpp>
#include <toml++/toml.h>

#include "uuid_text.hpp"

namespace velt::peer {
namespace {

using base::err;
using Parsed = base::Result<PeerOptions, std::string>;

// Decimal only, without sign or leading space. Empty text and values too large for T give nullopt:
// "65536" fails for a 16-bit T.
template <typename T>
std::optional<T> parse_uint(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so the end must be compared too: "80x" would
  // otherwise read as 80.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The length is checked before the copy because the target array holds exactly 32 bytes.
base::Result<std::array<std::uint8_t, 32>, std::string> parse_key(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  if (!bytes || bytes->size() != 32) return err(std::string("expected 64 hex digits for an X25519 key"));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:8443" gives
// host "::1" and port 8443. The options change only once the port has parsed. The host is taken as
// plain text here and judged later by check_listen.
base::Result<void, std::string> set_listen(PeerOptions& o, std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(std::string("--listen expects HOST:PORT"));
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_uint<std::uint16_t>(text.substr(colon + 1));
  if (!port) return err(std::string("invalid port in --listen"));
  o.listen_host = host;
  o.port = *port;
  return {};
}

base::Result<void, std::string> set_mode(PeerOptions& o, std::string_view text) {
  if (text == "standard") o.mode = TlsMode::Standard;
  else if (text == "reality") o.mode = TlsMode::Reality;
  else return err("unknown mode `" + std::string(text) + "` (standard or reality)");
  return {};
}

// Appends, so UUIDs from a config file and from repeated flags add up; duplicates are kept.
base::Result<void, std::string> add_uuid(PeerOptions& o, std::string_view text) {
  auto uuid = uuid_from_text(text);
  if (!uuid) return err("invalid uuid `" + std::string(text) + "`");
  o.uuids.push_back(*uuid);
  return {};
}

// Only switches faults on: names add up across the file and the flags, and a fault set earlier
// cannot be cleared by a later option.
base::Result<void, std::string> set_fault(PeerOptions& o, std::string_view name) {
  auto& f = o.faults;
  if (name == "silent-after-tls") f.silent_after_tls = true;
  else if (name == "padding") f.pad_frames = true;
  else if (name == "split-frames") f.split_frames = true;
  else if (name == "merge-frames") f.merge_frames = true;
  else if (name == "rst-on-open") f.rst_on_open = true;
  else if (name == "close-mid-frame") f.close_mid_frame = true;
  else if (name == "control-flood") f.control_flood = true;
  else if (name == "slow-reader") f.slow_reader = true;
  else if (name == "wrong-signal") f.wrong_signal = true;
  else if (name == "bad-certificate") f.bad_certificate = true;
  else return err("unknown fault `" + std::string(name) + "`");
  return {};
}

base::Result<void, std::string> set_session_answer(PeerOptions& o, std::string_view name) {
  if (name == "ready") o.session_answer = SessionAnswer::Ready;
  else if (name == "reject") o.session_answer = SessionAnswer::Reject;
  else if (name == "wrong-digest") o.session_answer = SessionAnswer::WrongDigest;
  else if (name == "wrong-generation") o.session_answer = SessionAnswer::WrongGeneration;
  else if (name == "version-2") o.session_answer = SessionAnswer::Version2;
  else if (name == "zero-epoch") o.session_answer = SessionAnswer::ZeroEpoch;
  else return err("unknown session answer `" + std::string(name) + "`");
  return {};
}

// Checked once every option is read: `--documentation-nets` may come after
// `--listen`.
base::Result<void, std::string> check_listen(const PeerOptions& o) {
  std::error_code ec;
  // make_address parses numeric addresses and resolves no names, so "localhost" is refused here as
  // well.
  const auto addr = asio::ip::make_address(o.listen_host, ec);
  if (ec || !may_use_address(addr, o)) return err("refusing to listen on " + o.listen_host + ": loopback only");
  return {};
}

base::Result<void, std::string> add_host(PeerOptions& o, std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return err(std::string("--host expects NAME=ADDR"));
  std::error_code ec;
  const auto addr = asio::ip::make_address(std::string(text.substr(eq + 1)), ec);
  if (ec) return err("invalid address in --host `" + std::string(text) + "`");
  o.hosts.emplace_back(std::string(text.substr(0, eq)), addr);
  return {};
}

// Leaves the enclosing function with the error when expr fails, so it fits only functions
// returning a Result with a string error. The do/while makes it one statement, which lets it serve
// as the body of a for loop without braces.
#define PEER_TRY_VOID(expr)                       \
  do {                                            \
    auto r_ = (expr);                             \
    if (!r_.ok()) return err(std::move(r_).error()); \
  } while (0)

}  // namespace

// Text that is not a numeric address counts as not loopback instead of throwing.
bool is_loopback_host(const std::string& host) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

bool is_documentation_address(const asio::ip::address& address) {
  // Must come first: to_v4 throws for an IPv6 address.
  if (!address.is_v4()) return false;
  const auto b = address.to_v4().to_bytes();
  return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
         (b[0] == 203 && b[1] == 0 && b[2] == 113);
}

bool may_use_address(const asio::ip::address& address, const PeerOptions& o) {
  return address.is_loopback() || (o.documentation_nets && is_documentation_address(address));
}

// Written by hand apart from the parsers, so a new flag, fault or session answer has to be added
// here too.
std::string usage_text() {
  return "usage: velt-test-upstream [--config FILE] [--listen 127.0.0.1:PORT]\n"
         "         [--mode standard|reality] [--uuid UUID]... [--reality-private-key HEX]\n"
         "         [--max-skew SECS] [--server-name NAME]... [--cert-dir DIR]\n"
         "         [--caps-flags N] [--udp-port PORT] [--run-seconds N] [--threads N] [--fault NAME]...\n"
         "         [--session-answer ready|reject|wrong-digest|wrong-generation|version-2|zero-epoch]\n"
         "         [--documentation-nets] [--host NAME=ADDR]... [--spread-streams]\n"
         "faults: silent-after-tls padding split-frames merge-frames rst-on-open\n"
         "        close-mid-frame control-flood slow-reader wrong-signal bad-certificate\n";
}

namespace {

// Applies the document's keys on top of o; settings without a key keep the value they came with.
// The listen host is left unchecked, since a flag after --config may still change it or allow more
// addresses.
Parsed parse_toml_unchecked(std::string_view text, PeerOptions o) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return err("config: " + std::string(e.description()));
  }
  for (auto&& [key, node] : doc) {
    const std::string k(key.str());
    // The readers below refer to the current key and node, so their errors can name the key.
    auto text = [&]() -> base::Result<std::string, std::string> {
      auto v = node.value<std::string>();
      if (!v) return err("config: " + k + " must be a string");
      return *v;
    };
    auto texts = [&]() -> base::Result<std::vector<std::string>, std::string> {
      std::vector<std::string> out;
      const auto* arr = node.as_array();
      // Stops at the first element that is not a string; the shorter result then fails the size
      // comparison. ["a", 3, "b"] collects one of three and is refused, while an empty array
      // passes.
      for (std::size_t i = 0; arr && i < arr->size(); ++i) {
        auto v = (*arr)[i].value<std::string>();
        if (!v) break;
        out.push_back(*v);
      }
      if (!arr || out.size() != arr->size()) return err("config: " + k + " must be an array of strings");
      return out;
    };
    // Both bounds are inclusive. Callers pass the limits of the field they cast to, because the
    // cast alone would wrap: a udp_port of 65536 would become 0, which is itself a valid setting.
    auto number = [&](std::int64_t lo, std::int64_t hi) -> base::Result<std::int64_t, std::string> {
      auto v = node.value<std::int64_t>();
      if (!v || *v < lo || *v > hi) return err("config: " + k + " out of range");
      return *v;
    };
    if (k == "listen") {
      PEER_TRY_VOID(set_listen(o, VELT_TRY(text())));
    } else if (k == "mode") {
      PEER_TRY_VOID(set_mode(o, VELT_TRY(text())));
    } else if (k == "uuids") {
      for (const auto& u : VELT_TRY(texts())) PEER_TRY_VOID(add_uuid(o, u));
    } else if (k == "reality_private_key") {
      o.reality_private_key = VELT_TRY(parse_key(VELT_TRY(text())));
    } else if (k == "max_skew_secs") {
      o.max_skew_secs = static_cast<std::uint64_t>(VELT_TRY(number(0, INT64_MAX)));
    } else if (k == "server_names") {
      // Replaces the whole list, built-in names included, whereas the --server-name flag appends
      // to it.
      o.server_names = VELT_TRY(texts());
    } else if (k == "cert_dir") {
      o.cert_dir = VELT_TRY(text());
    } else if (k == "caps_flags") {
      o.caps_flags = static_cast<std::uint32_t>(VELT_TRY(number(0, 0xFFFFFFFF)));
    } else if (k == "udp_port") {
      o.native_udp_port = static_cast<std::uint16_t>(VELT_TRY(number(0, 65535)));
    } else if (k == "run_seconds") {
      o.run_seconds = static_cast<std::uint64_t>(VELT_TRY(number(1, INT64_MAX)));
    } else if (k == "threads") {
      o.threads = static_cast<std::size_t>(VELT_TRY(number(1, kMaxThreads)));
    } else if (k == "session_answer") {
      PEER_TRY_VOID(set_session_answer(o, VELT_TRY(text())));
    } else if (k == "faults") {
      for (const auto& f : VELT_TRY(texts())) PEER_TRY_VOID(set_fault(o, f));
    } else if (k == "documentation_nets") {
      auto v = node.value<bool>();
      if (!v) return err("config: " + k + " must be a boolean");
      o.documentation_nets = *v;
    } else if (k == "spread_streams") {
      // Matches a real TOML boolean only, so an integer 1 is refused.
      const auto* v = node.as_boolean();
      if (!v) return err("config: " + k + " must be a boolean");
      o.spread_streams = v->get();
    } else if (k == "hosts") {
      for (const auto& h : VELT_TRY(texts())) PEER_TRY_VOID(add_host(o, h));
    } else {
      // Refusing unknown keys makes a misspelt setting fail instead of leaving its default in
      // force.
      return err("config: unknown key `" + k + "`");
    }
  }
  return o;
}

}  // namespace

Parsed parse_toml_options(std::string_view text, PeerOptions o) {
  o = VELT_TRY(parse_toml_unchecked(text, std::move(o)));
  PEER_TRY_VOID(check_listen(o));
  return o;
}

// Reads strictly left to right, and the word after a value-taking flag is consumed as its value
// even if it looks like a flag.
Parsed parse_command_line(int argc, const char* const* argv) {
  PeerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Help travels on the error path, so the caller receives the usage text as the error string.
    if (flag == "--help" || flag == "-h") return err(usage_text());
    // Flags without a value are handled before the check for a missing value; otherwise they would
    // fail as the last argument and swallow the next one elsewhere.
    if (flag == "--documentation-nets") {
      o.documentation_nets = true;
      continue;
    }
    if (flag == "--spread-streams") {
      o.spread_streams = true;
      continue;
    }
    if (i + 1 >= argc) return err("missing value after " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--config") {
      // The braces around the string keep this from being parsed as a function declaration.
      std::ifstream f{std::string(value)};
      if (!f) return err("cannot read " + std::string(value));
      std::stringstream ss;
      ss << f.rdbuf();
      // Merges at this point of the line: with threads = 4 in the file, "--threads 2 --config
      // FILE" ends with 4, and the reverse order with 2.
      o = VELT_TRY(parse_toml_unchecked(ss.str(), std::move(o)));
    } else if (flag == "--listen") {
      PEER_TRY_VOID(set_listen(o, value));
    } else if (flag == "--mode") {
      PEER_TRY_VOID(set_mode(o, value));
    } else if (flag == "--uuid") {
      PEER_TRY_VOID(add_uuid(o, value));
    } else if (flag == "--reality-private-key") {
      o.reality_private_key = VELT_TRY(parse_key(value));
    } else if (flag == "--max-skew") {
      auto v = parse_uint<std::uint64_t>(value);
      if (!v) return err(std::string("invalid --max-skew"));
      o.max_skew_secs = *v;
    } else if (flag == "--server-name") {
      o.server_names.emplace_back(value);
    } else if (flag == "--cert-dir") {
      o.cert_dir = std::string(value);
    } else if (flag == "--caps-flags") {
      // Decimal only, so the default flags 0x01, 0x20 and 0x80 together are written 161; "0xA1"
      // stops at the x and is refused.
      auto v = parse_uint<std::uint32_t>(value);
      if (!v) return err(std::string("invalid --caps-flags"));
      o.caps_flags = *v;
    } else if (flag == "--udp-port") {
      auto v = parse_uint<std::uint16_t>(value);
      if (!v) return err(std::string("invalid --udp-port"));
      o.native_udp_port = *v;
    } else if (flag == "--run-seconds") {
      auto v = parse_uint<std::uint64_t>(value);
      if (!v || *v == 0) return err(std::string("invalid --run-seconds"));
      o.run_seconds = *v;
    } else if (flag == "--threads") {
      auto v = parse_uint<std::size_t>(value);
      // Zero is refused although it is the field's default; one thread per core is had by leaving
      // the flag out.
      if (!v || *v == 0 || *v > kMaxThreads) return err(std::string("invalid --threads"));
      o.threads = *v;
    } else if (flag == "--session-answer") {
      PEER_TRY_VOID(set_session_answer(o, value));
    } else if (flag == "--fault") {
      PEER_TRY_VOID(set_fault(o, value));
    } else if (flag == "--host") {
      PEER_TRY_VOID(add_host(o, value));
    } else {
      return err("unknown flag " + std::string(flag) + "\n" + usage_text());
    }
  }
  // Covers the default host and one set by a config file as well, with the final value of
  // documentation_nets.
  PEER_TRY_VOID(check_listen(o));
  return o;
}

}  // namespace velt::peer

#pragma once
// Settings of the test upstream, shared by the library form and the
// command line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <velt/base/bytes.hpp>
#include <velt/base/result.hpp>

#include <velt/veil/derivations.hpp>

#include "tls_acceptor.hpp"

namespace velt::peer {

// Misbehaviours a test can switch on, one connection-wide behaviour each.
struct FaultSwitches {
  bool silent_after_tls = false;  // complete TLS and the auth record, then send nothing
  bool pad_frames = false;        // add padding to every transport frame sent
  bool split_frames = false;      // write each transport frame in small pieces
  bool merge_frames = false;      // gather several transport frames into one write
  bool rst_on_open = false;       // answer every stream OPEN with RST
  bool close_mid_frame = false;   // after the capabilities, write half a frame and close
  bool control_flood = false;     // send a burst of control messages after the capabilities
  bool slow_reader = false;       // stop reading the connection after the capabilities
  bool wrong_signal = false;      // reality mode: send a signal that does not verify
  bool bad_certificate = false;   // serve a leaf from an authority nobody trusts
};

// How the server answers a canonical session ClientHello.
enum class SessionAnswer {
  Ready,            // ServerHello echoing the offer, then SessionReady
  Reject,           // HandshakeReject with code 8 (operator policy)
  WrongDigest,      // ServerHello with another capability digest
  WrongGeneration,  // ServerHello with another configuration generation
  Version2,         // ServerHello selecting version 2
  ZeroEpoch,        // SessionReady whose key epoch is 0
};

// The most worker threads the options may ask for.
inline constexpr std::size_t kMaxThreads = 64;

struct PeerOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  TlsMode mode = TlsMode::Standard;
  // Accepted client identities; an empty list accepts none.
  std::vector<veil::Uuid> uuids;
  std::uint64_t max_skew_secs = 120;
  std::array<std::uint8_t, 32> reality_private_key{};
  // Names the test leaf is issued for.
  std::vector<std::string> server_names{"test.local", "localhost"};
  // Where the command line writes the generated chain (ca.der, ca.pem, ...).
  std::optional<std::string> cert_dir;
  // Caps flags the server announces (0x01 always; 0x20 TCP confirmation,
  // 0x80 canonical session).
  std::uint32_t caps_flags = 0x01 | 0x20 | 0x80;
  // Loopback UDP port of the native UDP endpoint (0: the TCP port's number).
  std::uint16_t native_udp_port = 0;
  // Worker threads, one scheduler each (0: one per core, up to a limit; at
  // most kMaxThreads when given).
  std::size_t threads = 0;
  // Serve the streams of one connection on the other schedulers in turn
  // (the connection's own keeps its multiplexer to itself) instead of all
  // on the connection's own. Off by
  // default: on loopback the hand-offs between a stream's task and its
  // multiplexer on another thread cost more than they relieve.
  bool spread_streams = false;
  // Longest run of the command-line form, in seconds.
  std::uint64_t run_seconds = 600;
  SessionAnswer session_answer = SessionAnswer::Ready;
  // What SessionReady announces.
  std::uint32_t session_lifetime_secs = 3600;
  std::uint32_t session_resume_window_secs = 600;
  FaultSwitches faults;
  // Test-only, for network namespaces: the documentation networks
  // (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24), which exist nowhere but
  // in a namespace a test builds, may be listened on and reached besides
  // loopback.
  bool documentation_nets = false;
  // Test-only: names a domain target stands for (`--host NAME=ADDR`); the
  // address must itself be one the peer may reach.
  std::vector<std::pair<std::string, asio::ip::address>> hosts;
};

// Reads the command line (argv[1..]). `--config FILE` reads a TOML file
// first; flags given after it override its values.
base::Result<PeerOptions, std::string> parse_command_line(int argc, const char* const* argv);
base::Result<PeerOptions, std::string> parse_toml_options(std::string_view text, PeerOptions base);

// True for 127.0.0.0/8 and ::1, the addresses the peer listens on.
bool is_loopback_host(const std::string& host);
// True for an IPv4 address of the three documentation networks.
bool is_documentation_address(const asio::ip::address& address);
// Loopback, or a documentation address when `documentation_nets` is set:
// what the peer may listen on and reach.
bool may_use_address(const asio::ip::address& address, const PeerOptions& o);

std::string usage_text();

}  // namespace velt::peer

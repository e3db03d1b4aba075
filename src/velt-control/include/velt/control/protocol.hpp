#pragma once
// The control channel's messages: a request or a reply is an unsigned 32-bit
// little-endian byte count followed by that many bytes of UTF-8 JSON. This
// file holds the request and reply types, their JSON forms and the framing;
// the transport and the server loop live elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velt/obs/degradation.hpp"
#include "velt/obs/transport_counters.hpp"

namespace velt::control {

// The largest request body; a longer one ends the connection before its
// body is read.
inline constexpr std::uint32_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kLengthPrefixBytes = 4;

inline constexpr std::string_view kModeSwitchRefused =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";
inline constexpr std::string_view kTurboplayWarning =
    "Turboplay UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";

enum class RequestedMode : std::uint8_t { Proxy, Tun };

struct Ping {};
struct Status {};
struct SetActive {
  bool active = true;
};
struct SetMode {
  RequestedMode mode = RequestedMode::Proxy;
};
struct Quit {};

using Request = std::variant<Ping, Status, SetActive, SetMode, Quit>;

// A request body: a JSON object told apart by "kind" (other members are
// ignored; a repeated member, a missing or mistyped required one make it
// invalid), or the same as an array of the kind followed by the further
// members' values in order (["set_active", true]). Only white space may
// follow the value. Nothing for an invalid body.
std::optional<Request> decode_request(std::string_view body);

struct UpstreamStatus {
  std::string id;
  std::string server;
  std::uint32_t warm_connections = 0;
  std::optional<std::string> last_error;
  std::string tls_mode;  // "reality" or "standard"
};

struct StatusDocument {
  bool active = true;
  std::string mode;  // "tun" or "proxy"
  std::string default_action;
  std::vector<UpstreamStatus> upstreams;
  std::optional<std::string> active_upstream_id;
  obs::CountersSnapshot transport_counters;
  std::optional<std::string> turboplay_warning;
  std::optional<obs::DegradationReport> peak_degradation;
  std::uint64_t degradation_samples = 0;
};

struct Pong {};
struct Ok {};
struct Err {
  std::string message;
};

using Reply = std::variant<Pong, Ok, Err, StatusDocument>;

// The reply as compact JSON, members in their fixed order, "kind" first.
std::string encode_reply(const Reply& reply);

// The 4-byte length prefix of a message and its value.
std::array<std::uint8_t, kLengthPrefixBytes> length_prefix(std::uint32_t length);
std::uint32_t read_length_prefix(std::span<const std::uint8_t, kLengthPrefixBytes> bytes);

// A whole framed message; nothing when the body is 2^32 bytes or more.
std::optional<std::string> frame_message(std::string_view body);

}  // namespace velt::control

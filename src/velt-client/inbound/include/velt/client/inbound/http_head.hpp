#pragma once
// Parsing of the one HTTP/1.x request head the proxy interprets per
// connection: the request line, CONNECT targets, plain-request targets with
// their Host header, and the bytes the target must receive first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velt/base/bytes.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client {

inline constexpr std::size_t kHttpHeadLimit = 8192;
inline constexpr std::size_t kHttpReadSize = 1024;
inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kPlainDefaultPort = 80;

inline constexpr std::string_view kHttp200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttp400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttp403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttp408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttp502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

struct HostPort {
  net::TargetAddr target;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// "host:port", "[v6]:port", "v4", "v6" or a name; user information before an
// "@" is dropped. Invalid: empty text or a malformed bracketed address.
std::optional<HostPort> parse_connect_target(std::string_view text, std::uint16_t default_port);

struct PlainTarget {
  HostPort host;
  std::string path;
  bool operator==(const PlainTarget&) const = default;
};

// The target of a plain request: absolute "http://" form, or origin form
// ("/..." or "*") with the address from the Host header.
std::optional<PlainTarget> parse_request_head(std::string_view target, std::string_view head);

// Incremental search for the end of the head. `Complete` carries the head
// (terminator included) and the leftover bytes read after it.
struct HeadProgress {
  enum class State : std::uint8_t { NeedMore, Complete, TooLarge };
  State state;
  std::size_t head_len = 0;
};
HeadProgress scan_head(std::string_view buffered);

struct HttpRequest {
  std::string method, target, version;
  bool is_connect = false;
  HostPort host;
  std::string path;  // plain requests
  // A plain request that asks for an upgrade (an Upgrade header and the
  // "upgrade" Connection token): the origin's connection stays open after
  // its answer and carries the upgraded protocol both ways.
  bool upgrade = false;
  // What the target must receive first: for CONNECT the leftover; for a
  // plain request the request line rewritten to origin form, the header
  // lines unchanged and in order except that the Connection lines give way
  // to one Connection line before the empty line (their tokens other than
  // keep-alive, plus "close" unless the request asks for an upgrade), then
  // the leftover.
  base::Bytes forwarded;
};

// Parses a complete head (with its leftover). Nothing means a 400 reply.
std::optional<HttpRequest> parse_http_request(std::string_view head, base::ByteSpan leftover);

}  // namespace velt::client

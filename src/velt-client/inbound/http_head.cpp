/*
 * Finds the end of a buffered HTTP proxy request head and turns the head into a destination plus
 * the bytes to send there. scan_head reports when the head is complete; parse_http_request then
 * takes it with the bytes that followed, using parse_connect_target for CONNECT and
 * parse_request_head for plain requests. A plain request is rebuilt with its own path and a
 * rewritten Connection line, while a CONNECT head is consumed and only the leftover is forwarded.
 * No state is kept between calls, and a rejected request yields nothing rather than a partial
 * result.
 */
#include "velt/client/inbound/http_head.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "velt/base/text.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::client {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number that fits in 16 bits.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // Checking the digits first rules out signs, spaces and empty text. 65535 passes, 65536 fails
  // the range test, and a number too long for 32 bits fails in from_chars.
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

net::TargetAddr host_target(std::string_view host) {
  if (auto v4 = net::parse_ipv4(host)) return net::TargetAddr::ipv4(*v4);
  return net::TargetAddr::from_domain(std::string(host));
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The character at the front of valid UTF-8 text: its length and whether
// it is white space.
std::pair<std::size_t, bool> front_char(std::string_view s) {
  // The lead byte gives the length, and the mask strips its length bits. For C2 A0, 0xC2 >> 5 is
  // 6, so the length is 2; 0xC2 & 0x1f is 2, and (2 << 6) | 0x20 gives U+00A0, the no-break space.
  // The text must not be empty, since s[0] is read at once.
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  len = std::min(len, s.size());
  char32_t cp = len == 1 ? c : (c & (0x7f >> len));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
  return {len, base::is_unicode_white_space(cp)};
}

// Splits valid UTF-8 text at runs of white space.
std::vector<std::string_view> split_white(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < line.size()) {
    auto [len, white] = front_char(line.substr(i));
    if (white) {
      if (in_word) parts.push_back(line.substr(word_start, i - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) parts.push_back(line.substr(word_start));
  return parts;
}

// The header name of a line ("Name: value\r\n"), or nothing for a line
// without a colon.
std::optional<std::string_view> header_name(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

std::string_view header_value(std::string_view line) {
  // Expects a line with a colon; callers check header_name first.
  auto value = line.substr(line.find(':') + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  return base::trim_white_space(value);
}

// The tokens of every Connection line, in order, except keep-alive and close:
// the proxy decides those itself.
std::vector<std::string_view> connection_tokens(std::string_view headers) {
  // The tokens are views into `headers`, so they are valid only as long as that text is.
  std::vector<std::string_view> tokens;
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    auto line = headers.substr(0, nl == std::string_view::npos ? headers.size() : nl + 1);
    headers.remove_prefix(line.size());
    auto name = header_name(line);
    if (!name || !base::ascii_iequals(*name, "connection")) continue;
    auto value = header_value(line);
    while (!value.empty()) {
      auto comma = value.find(',');
      auto token = base::trim_white_space(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (token.empty() || base::ascii_iequals(token, "keep-alive") || base::ascii_iequals(token, "close")) continue;
      tokens.push_back(token);
    }
  }
  return tokens;
}

bool has_header(std::string_view headers, std::string_view wanted) {
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    auto line = headers.substr(0, nl == std::string_view::npos ? headers.size() : nl + 1);
    headers.remove_prefix(line.size());
    auto name = header_name(line);
    if (name && base::ascii_iequals(*name, wanted) && !header_value(line).empty()) return true;
  }
  return false;
}

// Copies the header lines after the request line (`headers` ends with the
// empty line) with the request's Connection lines merged into one line just
// before the empty line: its tokens other than keep-alive, plus "close" unless
// the request asks for an upgrade. Only the first request of a connection is
// interpreted, so a kept-alive origin connection could otherwise receive a
// later request meant for another host; an upgraded connection carries no
// further requests. Returns whether the request asks for an upgrade.
bool write_headers_closing(std::string_view headers, base::ByteWriter& out) {
  const auto tokens = connection_tokens(headers);
  // Both signs are needed: a non-empty Upgrade header and an "upgrade" token in Connection. With
  // only one of them the request is treated as ordinary and gets "close".
  const bool upgrade =
      has_header(headers, "upgrade") &&
      std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) { return base::ascii_iequals(t, "upgrade"); });
  std::string connection;
  for (auto token : tokens) {
    if (!connection.empty()) connection += ", ";
    connection += token;
  }
  // "Connection: keep-alive, X-Foo" becomes "X-Foo, close". With an Upgrade header, "keep-alive,
  // Upgrade" becomes just "Upgrade".
  if (!upgrade) connection += connection.empty() ? "close" : ", close";
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    auto line = headers.substr(0, nl == std::string_view::npos ? headers.size() : nl + 1);
    headers.remove_prefix(line.size());
    // Nothing is left after this line, so it is the empty one, and the merged Connection line has
    // to go in before it to remain part of the head.
    if (headers.empty()) {
      // The empty line that ends the head.
      out.write_text("Connection: " + connection + "\r\n");
      out.write_text(line);
      break;
    }
    auto name = header_name(line);
    if (name && base::ascii_iequals(*name, "connection")) continue;
    out.write_text(line);
  }
  return upgrade;
}

}  // namespace

std::optional<HostPort> parse_connect_target(std::string_view text, std::uint16_t default_port) {
  if (auto at = text.find('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  text = base::trim_white_space(text);
  if (text.empty()) return std::nullopt;

  // Whole addresses are tried before any split at a colon, because a bare IPv6 address such as
  // "::1" would otherwise be cut at its first colon. They carry no port and get the default.
  if (auto v4 = net::parse_ipv4(text)) return HostPort{net::TargetAddr::ipv4(*v4), default_port};
  if (auto v6 = net::parse_ipv6(text)) return HostPort{net::TargetAddr::ipv6(*v6), default_port};

  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = net::parse_ipv6(text.substr(1, close - 1));
    if (!v6) return std::nullopt;
    auto after = text.substr(close + 1);
    std::uint16_t port = default_port;
    if (!after.empty() && after.front() == ':') {
      auto parsed = parse_u16(after.substr(1));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
    return HostPort{net::TargetAddr::ipv6(*v6), port};
  }

  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto port = parse_u16(text.substr(colon + 1));
    if (port && *port != 0) return HostPort{host_target(text.substr(0, colon)), *port};
  }
  return HostPort{net::TargetAddr::from_domain(std::string(text)), default_port};
}

std::optional<PlainTarget> parse_request_head(std::string_view target, std::string_view head) {
  constexpr std::string_view kScheme = "http://";
  if (starts_with_icase(target, kScheme)) {
    auto rest = target.substr(kScheme.size());
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto host = parse_connect_target(authority, kPlainDefaultPort);
    if (!host) return std::nullopt;
    std::string path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
    return PlainTarget{std::move(*host), std::move(path)};
  }
  // Without a scheme only a path or "*" is accepted, and the destination must then come from the
  // Host header.
  if (target.empty() || !(target.front() == '/' || target == "*")) return std::nullopt;

  auto first_line_end = head.find("\r\n");
  std::string_view lines = first_line_end == std::string_view::npos ? std::string_view() : head.substr(first_line_end + 2);
  while (!lines.empty()) {
    auto nl = lines.find('\n');
    auto line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !base::ascii_iequals(line.substr(0, colon), "host")) continue;
    auto value = base::trim_white_space(line.substr(colon + 1));
    // An empty Host line is skipped and the search goes on. The first one with a value decides,
    // and if that value cannot be parsed the request is refused.
    if (value.empty()) continue;
    auto host = parse_connect_target(value, kPlainDefaultPort);
    if (!host) return std::nullopt;
    return PlainTarget{std::move(*host), std::string(target)};
  }
  return std::nullopt;
}

HeadProgress scan_head(std::string_view buffered) {
  // The size limit applies to everything buffered, even when the terminator
  // arrived in the same read.
  if (buffered.size() > kHttpHeadLimit) return {HeadProgress::State::TooLarge};
  auto end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) return {HeadProgress::State::NeedMore};
  // The length includes the four terminator bytes: "GET / HTTP/1.1" is 14 characters, so with the
  // terminator head_len is 18 and anything after it is leftover.
  return {HeadProgress::State::Complete, end + 4};
}

std::optional<HttpRequest> parse_http_request(std::string_view head, base::ByteSpan leftover) {
  // A result here means invalid text. This must run before split_white, which decodes characters
  // on the assumption that the UTF-8 is valid.
  if (base::validate_utf8(head)) return std::nullopt;
  auto line_end = head.find("\r\n");
  auto request_line = head.substr(0, line_end);
  auto parts = split_white(request_line);
  if (parts.size() != 3 || parts[2].substr(0, 5) != "HTTP/") return std::nullopt;

  HttpRequest req;
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  req.version = std::string(parts[2]);
  req.is_connect = base::ascii_iequals(req.method, "CONNECT");
  // The writer fills req.forwarded. For CONNECT nothing is written before the leftover, so the
  // target sees none of the proxy request.
  base::ByteWriter out(req.forwarded);
  if (req.is_connect) {
    auto host = parse_connect_target(req.target, kConnectDefaultPort);
    if (!host) return std::nullopt;
    req.host = std::move(*host);
  } else {
    auto plain = parse_request_head(req.target, head);
    if (!plain) return std::nullopt;
    req.host = std::move(plain->host);
    req.path = std::move(plain->path);
    out.write_text(req.method);
    out.write_text(" ");
    out.write_text(req.path);
    out.write_text(" ");
    out.write_text(req.version);
    out.write_text("\r\n");
    req.upgrade = write_headers_closing(head.substr(line_end + 2), out);
  }
  // Bytes read past the head go last, so a request body that arrived with the head, or early data
  // after a CONNECT, keeps its place in the stream.
  out.write_bytes(leftover);
  return req;
}

}  // namespace velt::client

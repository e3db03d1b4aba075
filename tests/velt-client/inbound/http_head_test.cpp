/*
 * Pins down how a proxy request head is read and rewritten for the origin. scan_head tells whether
 * the buffered bytes hold a whole head, parse_connect_target and parse_request_head find the
 * destination, and parse_http_request yields the finished request with the bytes to forward. Most
 * cases are tables of input text and expected value. They also fix the default ports: 443 for
 * CONNECT, 80 for plain requests.
 */
#include "velt/client/inbound/http_head.hpp"

#include <gtest/gtest.h>

#include "velt/net/ip_text.hpp"

namespace velt::client {
namespace {

using net::TargetAddr;

HostPort name(const char* n, std::uint16_t port) { return {net::TargetAddr::from_domain(n), port}; }
// Takes valid literals only, because the parse result is dereferenced directly.
HostPort v4(const char* a, std::uint16_t port) { return {net::TargetAddr::ipv4(*net::parse_ipv4(a)), port}; }
HostPort v6(const char* a, std::uint16_t port) { return {net::TargetAddr::ipv6(*net::parse_ipv6(a)), port}; }

// User information before an `@` is dropped, and an empty rest is rejected. A bad port is treated
// differently by form: `[2001:db8::1]:70000` fails, while `example.com:65536` becomes a name of
// that whole spelling on port 443. Port 0 is kept after a bracketed address but not after a name.
TEST(ParseConnectTarget, Forms) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  } cases[] = {
      {"example.com:8443", name("example.com", 8443)},
      {"example.com", name("example.com", 443)},
      {"user:pw@example.com:444", name("example.com", 444)},
      {"  10.0.0.1:80 ", v4("10.0.0.1", 80)},
      {"10.0.0.1", v4("10.0.0.1", 443)},
      {"::1", v6("::1", 443)},
      {"[2001:db8::1]:8080", v6("2001:db8::1", 8080)},
      {"[2001:db8::1]", v6("2001:db8::1", 443)},
      {"[2001:db8::1]junk", v6("2001:db8::1", 443)},
      {"[2001:db8::1]:0", v6("2001:db8::1", 0)},
      {"[2001:db8::1]:x", std::nullopt},
      {"[2001:db8::1]:70000", std::nullopt},
      {"[not-v6]:1", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      // A port of 0, a non-number or one past 16 bits: the whole text is a name.
      {"example.com:0", name("example.com:0", 443)},
      {"example.com:http", name("example.com:http", 443)},
      {"example.com:65536", name("example.com:65536", 443)},
      {"example.com:", name("example.com:", 443)},
      {"", std::nullopt},
      {"user@", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_target(c.text, 443), c.want) << c.text;
}

// An absolute target names the host itself, so the first four cases ignore the origin.test in the
// Host header. The other accepted forms take the first Host value that is not empty, and the
// header name matches in any case. The path comes back as written: `?q=1` gains no slash here.
TEST(ParseRequestHead, AbsoluteAndOriginForms) {
  const std::string head = "GET / HTTP/1.1\r\nAccept: */*\r\nhOsT:  origin.test:81 \r\n\r\n";
  struct Case {
    const char* target;
    std::string_view head;
    std::optional<PlainTarget> want;
  } cases[] = {
      {"http://example.com", head, PlainTarget{name("example.com", 80), "/"}},
      {"HTTP://example.com:8080/a?b", head, PlainTarget{name("example.com", 8080), "/a?b"}},
      {"http://example.com?q=1", head, PlainTarget{name("example.com", 80), "?q=1"}},
      {"http://10.1.2.3#frag", head, PlainTarget{v4("10.1.2.3", 80), "#frag"}},
      {"/index.html", head, PlainTarget{name("origin.test", 81), "/index.html"}},
      {"*", head, PlainTarget{name("origin.test", 81), "*"}},
      {"/x", "GET /x HTTP/1.1\r\nHost:\r\nHost: second.test\r\n\r\n", PlainTarget{name("second.test", 80), "/x"}},
      {"/x", "GET /x HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"/x", "GET /x HTTP/1.1\r\nAccept: a\r\n\r\n", std::nullopt},
      {"/x", "GET /x HTTP/1.1\r\nHost: [bad\r\n\r\n", std::nullopt},
      {"https://example.com/", head, std::nullopt},
      {"example.com", head, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.target, c.head), c.want) << c.target;
}

TEST(ScanHead, LimitAppliesToEverythingBuffered) {
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n").state, HeadProgress::State::NeedMore);
  auto done = scan_head("GET / HTTP/1.1\r\n\r\nbody");
  EXPECT_EQ(done.state, HeadProgress::State::Complete);
  // The 14 bytes of the request line plus the 4 of the terminator; `body` is not part of the head.
  EXPECT_EQ(done.head_len, 18u);
  // The head is complete after 18 bytes, yet the result is TooLarge because the bytes behind it
  // count as well. A buffer of exactly the limit, as in the last check, may still grow.
  std::string big = "GET / HTTP/1.1\r\n\r\n" + std::string(kHttpHeadLimit, 'x');
  EXPECT_EQ(scan_head(big).state, HeadProgress::State::TooLarge);
  EXPECT_EQ(scan_head(std::string(kHttpHeadLimit, 'x')).state, HeadProgress::State::NeedMore);
}

TEST(ParseHttpRequest, PlainRequestIsRewrittenToOriginForm) {
  const std::string head = "POST http://example.com:8080/a?b HTTP/1.0\r\nHost: example.com:8080\r\nX: y\r\n\r\n";
  const base::Bytes body = {'h', 'i'};
  auto req = parse_http_request(head, body);
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->is_connect);
  EXPECT_EQ(req->host, name("example.com", 8080));
  EXPECT_EQ(base::as_text(req->forwarded),
            "POST /a?b HTTP/1.0\r\nHost: example.com:8080\r\nX: y\r\nConnection: close\r\n\r\nhi");
}

// The Connection headers are merged into one at the end of the head: keep-alive tokens go, other
// tokens keep their order and a single close comes last. So `Keep-Alive, TE,X-Hop` and a later
// `close` become `TE, X-Hop, close`. An empty Upgrade header does not make the request an upgrade,
// so it gets the close too.
TEST(ParseHttpRequest, PlainRequestAsksTheOriginToClose) {
  struct Case {
    const char* head;
    const char* forwarded;
  } cases[] = {
      {"GET http://a.test HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nconnection: keep-alive\r\nHost: a.test\r\nCONNECTION:Upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade, close\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nConnection: Keep-Alive, TE,X-Hop\r\nTE: trailers\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1\r\nTE: trailers\r\nConnection: TE, X-Hop, close\r\n\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nUpgrade:\r\nConnection: upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nUpgrade:\r\nConnection: upgrade, close\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\nX-Connection: 1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\nX-Connection: 1\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto req = parse_http_request(c.head, {});
    ASSERT_TRUE(req) << c.head;
    EXPECT_EQ(base::as_text(req->forwarded), c.forwarded) << c.head;
  }
}

// The close is left out only when the Connection tokens include upgrade and an Upgrade header has
// a value, since the connection must outlive the response to switch protocols. Keep-alive is still
// removed.
TEST(ParseHttpRequest, UpgradeRequestKeepsItsTokensWithoutTheClose) {
  struct Case {
    const char* head;
    const char* forwarded;
  } cases[] = {
      {"GET http://a.test/chat HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /chat HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      {"GET / HTTP/1.1\r\nhost: a.test\r\nconnection: keep-alive, upgrade\r\nupgrade: h2c\r\nHTTP2-Settings: x\r\n"
       "Connection: HTTP2-Settings\r\n\r\n",
       "GET / HTTP/1.1\r\nhost: a.test\r\nupgrade: h2c\r\nHTTP2-Settings: x\r\nConnection: upgrade, HTTP2-Settings\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto req = parse_http_request(c.head, {});
    ASSERT_TRUE(req) << c.head;
    EXPECT_TRUE(req->upgrade) << c.head;
    EXPECT_EQ(base::as_text(req->forwarded), c.forwarded) << c.head;
  }
  auto plain = parse_http_request("GET http://a.test/ HTTP/1.1\r\nConnection: upgrade\r\n\r\n", {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->upgrade) << "no Upgrade header";
}

// The CONNECT head is addressed to the proxy, so just the bytes that followed it are passed on.
// The method matches in lower case as well.
TEST(ParseHttpRequest, ConnectCarriesOnlyTheLeftover) {
  const base::Bytes early = {0x16, 0x03, 0x01};
  auto req = parse_http_request("connect a.test HTTP/1.1\r\n\r\n", early);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->is_connect);
  EXPECT_EQ(req->host, name("a.test", 443));
  EXPECT_EQ(req->forwarded, early);
}

TEST(ParseHttpRequest, MalformedRequestLines) {
  const char* bad[] = {
      "GET / HTTP/1.1 extra\r\n\r\n",   // four parts
      "GET /\r\n\r\n",                  // two parts
      "GET / http/1.1\r\n\r\n",         // version prefix is case-sensitive
      "GET / HTTP/1.1\r\nHost: \xff\r\n\r\n",  // not UTF-8
      "CONNECT [::1 HTTP/1.1\r\n\r\n",  // bad bracketed target
  };
  for (const char* h : bad) EXPECT_FALSE(parse_http_request(h, {})) << h;
  // A tab with two spaces separates the first parts, a plain space with a UTF-8 em space the last
  // ones. The version check below shows that none of the em space's bytes stay attached.
  auto spaced = parse_http_request("GET\t  http://a.test/ \xe2\x80\x83HTTP/1.1\r\n\r\n", {});
  ASSERT_TRUE(spaced) << "runs of white space, Unicode spaces included, separate the parts";
  EXPECT_EQ(spaced->version, "HTTP/1.1");
}

}  // namespace
}  // namespace velt::client

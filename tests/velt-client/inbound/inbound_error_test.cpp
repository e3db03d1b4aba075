/*
 * Builds InboundError values through their factory functions and compares kind, display text and
 * debug text with a table. The causes are made first, because the expected debug strings are
 * assembled from each cause's own debug(); the test thus pins how a cause is wrapped, not how it
 * prints itself. The last two checks cover typed access to the stored cause.
 */
#include "velt/client/inbound/inbound_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velt::client {
namespace {

using K = InboundError::Kind;

// Each kind prints the text the connection-end line has always shown, and
// keeps its cause for the debug form.
TEST(InboundError, EachKindKeepsItsText) {
  const base::IoError eof = base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "early eof");
  const base::IoError reset = base::IoError::from_os(ECONNRESET);
  const veil::TwxpError too_large(veil::TwxpError::Kind::InitialDataTooLarge, 70000);
  const TunnelOpenError no_pool = TunnelOpenError::no_pool("open SOCKS TCP stream", "up");
  // A closed mux error shows as "dispatcher closed" both through EgressError and directly, so the
  // Carry and Stream rows differ only in kind and debug text.
  const EgressError carried = EgressError::mux(veil::MuxError::closed());
  struct Case {
    InboundError error;
    K kind;
    std::string display;
    std::string debug;
  };
  // The same no_pool cause feeds open and open_udp: only open puts "open stream failed: " in front
  // of it. Kinds made from plain text print as Name { text: "..." }, while kinds that wrap an
  // error print as Name(cause).
  const std::vector<Case> cases = {
      {InboundError::client(eof), K::Client, "early eof", "Client(" + eof.debug() + ")"},
      {InboundError::client(reset), K::Client, reset.display(), "Client(" + reset.debug() + ")"},
      {InboundError::request("invalid SOCKS5 request"), K::Request, "invalid SOCKS5 request",
       "Request { text: \"invalid SOCKS5 request\" }"},
      {InboundError::codec(too_large), K::Codec, too_large.display(), "Codec(" + too_large.debug() + ")"},
      {InboundError::open(no_pool), K::Open, "open stream failed: open SOCKS TCP stream: no pool for upstream `up`",
       "Open(" + no_pool.debug() + ")"},
      {InboundError::open_udp(no_pool), K::OpenUdp, "open SOCKS TCP stream: no pool for upstream `up`",
       "OpenUdp(" + no_pool.debug() + ")"},
      {InboundError::carry(carried), K::Carry, "dispatcher closed", "Carry(" + carried.debug() + ")"},
      {InboundError::stream(veil::MuxError::closed()), K::Stream, "dispatcher closed",
       "Stream(" + veil::MuxError::closed().debug() + ")"},
      {InboundError::association("server closed UDP_ASSOCIATE stream before READY"), K::Association,
       "server closed UDP_ASSOCIATE stream before READY",
       "Association { text: \"server closed UDP_ASSOCIATE stream before READY\" }"},
      {InboundError::datagram("bad name"), K::Datagram, "bad name", "Datagram { text: \"bad name\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Asking for a payload type other than the one stored gives null, so callers must test the
  // pointer first.
  EXPECT_NE(InboundError::open(no_pool).payload<TunnelOpenError>(), nullptr);
  EXPECT_EQ(InboundError::client(eof).payload<TunnelOpenError>(), nullptr);
}

}  // namespace
}  // namespace velt::client
